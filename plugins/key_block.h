// The key block of the recipient ciphers: the file key of one packer
// instance, wrapped once for each recipient, carried by the first piece of
// every stream the instance packs.
//
//   count (1)       n, the number of wrappings: 1 to kMaxRecipients
//   ephemeral (32)  E, the public half of an X25519 key drawn for the block
//   n times:
//     wrapped (32)  the file key sealed for one recipient
//     tag (16)
//
// For recipient R the wrapping key is HKDF-SHA-256(X25519(e, R), salt E || R,
// info "qcpack recipient wrap", a zero byte, the piece version, the cipher
// number; for a host's key, info "qcpack key wrap", a zero byte, the
// version, the cipher number and the host's purpose); the file key is sealed under it with the cipher's AEAD, a zero
// nonce (the key seals nothing else) and the block's first 33 bytes as
// additional data. An identity s opens its wrapping with X25519(s, E): one
// key agreement per identity, however many wrappings the block holds.
#ifndef QCPACK_PLUGINS_KEY_BLOCK_H_
#define QCPACK_PLUGINS_KEY_BLOCK_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include <openssl/types.h>

#include "plugins/recipient_keys.h"

namespace qcpack {

constexpr uint32_t kMaxRecipients = QC_MAX_RECIPIENTS;
constexpr uint32_t kFileKeySize = 32;
constexpr uint32_t kKeyBlockFixed = 1 + kX25519Size;                   // 33
constexpr uint32_t kWrappingSize = kFileKeySize + kAeadTagSize;         // 48
constexpr uint32_t KeyBlockSize(uint32_t n) { return kKeyBlockFixed + n * kWrappingSize; }
constexpr uint32_t kMaxKeyBlockSize = KeyBlockSize(kMaxRecipients);   // 3,105

// The length of the key block that begins at block, of which available
// bytes are there; 0 when its count is 0 or above kMaxRecipients, or the
// block is cut. Reads nothing beyond available.
uint32_t KeyBlockLength(const unsigned char* block, size_t available);

// Where a key block is used: the piece version and the cipher number go
// into every wrapping key, the AEAD seals the wrappings. A block that
// wraps a key of the host's own (QCWrapKey) names the host's purpose: its
// wrapping keys are then made under another label, with the purpose after
// the cipher number, so it never opens as a piece's block, nor as one of
// another purpose.
constexpr size_t kMaxPurposeLength = 64;
struct KeyBlockUse {
  uint8_t version;
  uint16_t cipher;
  const EVP_CIPHER* aead;
  const char* purpose = nullptr;  // 1 to kMaxPurposeLength bytes, or null for a piece's
};

// A key block for fileKey and the recipients (1 to kMaxRecipients), under
// a fresh ephemeral key that is wiped at once. False when a recipient is
// a point of small order or OpenSSL fails.
bool WrapFileKey(const KeyBlockUse& use, const unsigned char fileKey[kFileKeySize],
                 const std::vector<PublicKey>& recipients, std::vector<unsigned char>* block);

// Opens the wrapping of the block (KeyBlockLength(block) bytes) that is
// the identity's, into fileKey (and its place, from 0, into *wrapping when
// given): one key agreement, then each wrapping tried in turn. False when
// none opens.
bool UnwrapFileKey(const KeyBlockUse& use, const unsigned char* block, uint32_t length,
                   const RecipientIdentity& identity, unsigned char fileKey[kFileKeySize],
                   uint32_t* wrapping = nullptr);

}  // namespace qcpack

#endif  // QCPACK_PLUGINS_KEY_BLOCK_H_
