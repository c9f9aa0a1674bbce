#include "plugins/key_block.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <new>

namespace qcpack {
namespace {

constexpr char kWrapLabel[] = "qcpack recipient wrap";
constexpr char kHostWrapLabel[] = "qcpack key wrap";

// The key that seals the file key for recipient, from the shared secret.
bool WrappingKey(const KeyBlockUse& use, const unsigned char shared[kX25519Size],
                 const unsigned char ephemeral[kX25519Size], const unsigned char recipient[kX25519Size],
                 unsigned char key[kAeadKeySize]) {
  unsigned char salt[2 * kX25519Size];
  std::memcpy(salt, ephemeral, kX25519Size);
  std::memcpy(salt + kX25519Size, recipient, kX25519Size);
  unsigned char info[sizeof kWrapLabel + 2 + kMaxPurposeLength];
  const size_t purpose = use.purpose != nullptr ? std::strlen(use.purpose) : 0;
  if (use.purpose != nullptr && (purpose == 0 || purpose > kMaxPurposeLength)) return false;
  const char* label = use.purpose != nullptr ? kHostWrapLabel : kWrapLabel;
  const size_t labelSize = use.purpose != nullptr ? sizeof kHostWrapLabel : sizeof kWrapLabel;
  std::memcpy(info, label, labelSize);  // with its zero byte
  info[labelSize] = use.version;
  info[labelSize + 1] = static_cast<unsigned char>(use.cipher);
  if (purpose != 0) std::memcpy(info + labelSize + 2, use.purpose, purpose);
  return HkdfSha256(shared, kX25519Size, salt, sizeof salt, info, labelSize + 2 + purpose, key, kAeadKeySize);
}

}  // namespace

uint32_t KeyBlockLength(const unsigned char* block, size_t available) {
  if (available < kKeyBlockFixed) return 0;
  const uint32_t n = block[0];
  if (n == 0 || n > kMaxRecipients) return 0;
  const uint32_t length = KeyBlockSize(n);
  return length <= available ? length : 0;
}

bool WrapFileKey(const KeyBlockUse& use, const unsigned char fileKey[kFileKeySize],
                 const std::vector<PublicKey>& recipients, std::vector<unsigned char>* block) {
  const size_t n = recipients.size();
  if (n == 0 || n > kMaxRecipients) return false;
  std::unique_ptr<X25519Key> ephemeral = X25519Key::Generate();
  if (ephemeral == nullptr) return false;
  std::vector<unsigned char> out;
  try {
    out.resize(KeyBlockSize(uint32_t(n)));
  } catch (const std::bad_alloc&) {
    return false;
  }
  out[0] = static_cast<unsigned char>(n);
  if (!ephemeral->PublicKey(out.data() + 1)) return false;
  bool wrapped = true;
  unsigned char shared[kX25519Size];
  unsigned char key[kAeadKeySize];
  for (size_t i = 0; i < n && wrapped; ++i) {
    unsigned char* at = out.data() + kKeyBlockFixed + i * kWrappingSize;
    wrapped = ephemeral->Agree(recipients[i].data(), shared) &&
              WrappingKey(use, shared, out.data() + 1, recipients[i].data(), key) &&
              SealOnce(use.aead, key, out.data(), kKeyBlockFixed, fileKey, kFileKeySize, at);
  }
  OPENSSL_cleanse(shared, sizeof shared);
  OPENSSL_cleanse(key, sizeof key);
  if (!wrapped) return false;
  *block = std::move(out);
  return true;
}

bool UnwrapFileKey(const KeyBlockUse& use, const unsigned char* block, uint32_t length,
                   const RecipientIdentity& identity, unsigned char fileKey[kFileKeySize],
                   uint32_t* wrapping) {
  if (length < kKeyBlockFixed || KeyBlockLength(block, length) != length) return false;
  const uint32_t n = block[0];
  unsigned char shared[kX25519Size];
  unsigned char key[kAeadKeySize];
  bool opened = false;
  if (identity.key->Agree(block + 1, shared) &&
      WrappingKey(use, shared, block + 1, identity.publicKey.data(), key)) {
    for (uint32_t i = 0; i < n && !opened; ++i) {
      opened = OpenOnce(use.aead, key, block, kKeyBlockFixed, block + kKeyBlockFixed + i * kWrappingSize,
                        kFileKeySize, fileKey);
      if (opened && wrapping != nullptr) *wrapping = i;
    }
  }
  OPENSSL_cleanse(shared, sizeof shared);
  OPENSSL_cleanse(key, sizeof key);
  return opened;
}

}  // namespace qcpack
