// The keys of the recipient ciphers: recipient and identity lines, the
// identities an unpacking key ring holds, and the file keys it has
// unwrapped.
//
// A line is a prefix, then base64url (no padding) of the key and a 4-byte
// checksum: the first 4 bytes of SHA-256(prefix, key bytes).
//   recipient            "qcpack-recipient-1:"            public key (32)
//   identity             "QCPACK-IDENTITY-1:"             private key (32)
//   protected identity   "QCPACK-PROTECTED-IDENTITY-1:"   log2N r p (3), salt (16),
//                        the private key sealed (32) and its tag (16)
// The private key of a protected identity is sealed with ChaCha20-Poly1305
// under HKDF-SHA-256(scrypt(SHA-256(passphrase), salt, N, r, p), info
// "qcpack identity passphrase key"), with a zero nonce and the prefix and
// the cost and salt bytes as additional data.
#ifndef QCPACK_PLUGINS_RECIPIENT_KEYS_H_
#define QCPACK_PLUGINS_RECIPIENT_KEYS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "plugins/key_store.h"
#include "plugins/recipient_crypto.h"
#include "qcpack/qstring.h"
#include "qcpack/recipients.h"

namespace qcpack {

using PublicKey = std::array<unsigned char, kX25519Size>;

// One identity of a ring: its private key and the public key made of it.
struct RecipientIdentity {
  std::unique_ptr<X25519Key> key;
  PublicKey publicKey{};
};

// The scrypt cost of a new protected identity: that of a typed key.
constexpr ScryptCost kIdentityScryptCost{17, 8, 1};

// The distinct recipients of a text of recipient lines, in order. Returns a
// QCKeyTextStatus; on 0 there is at least one and at most QC_MAX_RECIPIENTS.
int ParseRecipients(const QString& text, std::vector<PublicKey>* recipients, unsigned* badLine);
// The identities of a text of identity lines, in order.
int ParseIdentities(const QString& text,
                    std::vector<std::shared_ptr<const RecipientIdentity>>* identities);
// QCProtectIdentity at a given cost (tests take a cheap one).
int ProtectIdentity(const QString& identity, const QString& passphrase, ScryptCost cost,
                    QString* protectedIdentity);

// The file keys a ring has unwrapped, found by the digest of the key block
// they came in, each with the block's ephemeral key and the wrapping that
// opened; the oldest goes first beyond kMaxCachedFileKeys. Any thread may
// use it.
constexpr size_t kMaxCachedFileKeys = 256;
constexpr size_t kKeyBlockDigestSize = 32;

class FileKeyCache {
 public:
  FileKeyCache() = default;
  FileKeyCache(const FileKeyCache&) = delete;
  FileKeyCache& operator=(const FileKeyCache&) = delete;

  // Copies the key of the block into fileKey; false when none is kept.
  bool Find(const unsigned char digest[kKeyBlockDigestSize], unsigned char fileKey[32]);
  // block is the key block (KeyBlockLength bytes) whose wrapping at
  // `wrapping` opened to fileKey.
  void Keep(const unsigned char digest[kKeyBlockDigestSize], const unsigned char* block,
            uint32_t wrapping, const unsigned char fileKey[32]);
  // Whether the key block (length bytes) shares its ephemeral key or a
  // wrapping with a block whose file key is kept: a block that no identity
  // opens is then a known one changed, not one made for others.
  bool KnowsPartOf(const unsigned char* block, uint32_t length);
  size_t Size();

 private:
  struct Entry {
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();
    unsigned char digest[kKeyBlockDigestSize] = {};
    unsigned char ephemeral[kX25519Size] = {};
    unsigned char wrapping[kX25519Size + kAeadTagSize] = {};
    unsigned char key[32] = {};
  };
  std::mutex mutex_;
  std::deque<std::unique_ptr<Entry>> entries_;  // oldest first
};

}  // namespace qcpack

#endif  // QCPACK_PLUGINS_RECIPIENT_KEYS_H_
