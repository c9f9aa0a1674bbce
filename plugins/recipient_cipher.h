// Encryption 3 (AES-256-GCM) and 4 (ChaCha20-Poly1305) to recipients: a
// packer holds public keys only. Each packer instance draws one random
// file key, wraps it once for every recipient (plugins/key_block.h), and
// the first piece of every stream carries the wrappings, so that each
// stream opens on its own; the pieces are bound to their stream and place
// as those of encryption 1 and 2 are.
//
// A piece (the packed pair), version 1:
//   version (1)     1
//   cipher (1)      the encryption number, 3 or 4
//   nonce (12)      a counter, little-endian, then 4 zero bytes
//   stream (16)     random, drawn where the stream begins (ResetState)
//   index (8)       the piece's place in its stream, from 0, little-endian
//   flags (1)       bit 0: the last piece of its stream; bit 1: a key block
//                   follows (set on the first piece, index 0, alone)
//   key block       first piece only: 33 + 48 bytes per recipient
//   ciphertext      as long as the plain bytes
//   tag (16)
// Everything before the ciphertext is authenticated with it, under the
// piece key HKDF-SHA-256(file key, no salt, info "qcpack recipient piece
// key", a zero byte, the version, the cipher number).
//
// Unpacking opens a key block with the identities of its key ring. A file
// key, once unwrapped, is kept in the ring by the digest of its key block,
// so that the streams of one packer instance cost one key agreement per
// ring, and the cipher keeps the key block it last opened, so that a
// stream of the same instance costs no lookup. Bounds, whatever the input:
// a key block names at most kMaxRecipients wrappings (more is refused
// before any agreement); one cipher instance makes at most
// kMaxKeyAgreementsPerCipher key agreements in its life (each identity
// tried on a key block counts one) and keeps the last kMaxRefusedKeyBlocks
// key blocks that no identity opened, which cost nothing when met again;
// the ring keeps at most kMaxCachedFileKeys file keys.
//
// The protocol with the stages is that of encryption 1 and 2 (see
// plugins/aead_cipher.h). GetOption(QC_OPTION_NO_KEY) after a Decode that
// failed: 1 when no identity was tried, or none opened a key block that
// shares neither its ephemeral key nor a wrapping with one the ring holds
// the file key of; 0 for damage.
#ifndef QCPACK_PLUGINS_RECIPIENT_CIPHER_H_
#define QCPACK_PLUGINS_RECIPIENT_CIPHER_H_

#include <cstdint>

#include <openssl/types.h>

#include "plugins/cipher_plugin.h"
#include "plugins/key_block.h"
#include "qcpack/plugin.h"

namespace qcpack {

enum RecipientPieceOffset : uint32_t {
  kRecipientPieceVersion = 0,
  kRecipientPieceCipher = 1,
  kRecipientPieceNonce = 2,    // 12 bytes
  kRecipientPieceStream = 14,  // 16 bytes
  kRecipientPieceIndex = 30,   // 8 bytes
  kRecipientPieceFlags = 38,
  kRecipientPieceHeaderSize = 39,  // the key block or the ciphertext follows
};
constexpr uint8_t kRecipientPieceFormatVersion = 1;
constexpr uint8_t kRecipientPieceFinal = 0x01;
constexpr uint8_t kRecipientPieceKeyBlock = 0x02;
constexpr uint32_t kRecipientPieceOverhead = kRecipientPieceHeaderSize + kTagSize;  // 55

// Plain bytes per piece, as for encryption 1 and 2; unpacking gathers the
// largest first piece whole.
constexpr uint32_t kRecipientMaxPlain = kCipherMaxPlain;
constexpr uint32_t kRecipientUnpackCapacity =
    kRecipientMaxPlain + kRecipientPieceOverhead + kMaxKeyBlockSize;  // 68,695

constexpr uint32_t kMaxKeyAgreementsPerCipher = 256;
constexpr uint32_t kMaxRefusedKeyBlocks = 16;

constexpr uint16_t kRecipientsAesCipher = QC_CIPHER_RECIPIENTS_AES256_GCM;
constexpr uint16_t kRecipientsChaChaCipher = QC_CIPHER_RECIPIENTS_CHACHA20_POLY1305;

// A recipient cipher of this layout around an AEAD of OpenSSL with a
// 32-byte key, a 12-byte nonce and a 16-byte tag; null when out of memory.
QEnDec* NewRecipientCipher(uint16_t number, const char* name, const EVP_CIPHER* (*aead)());

// The factories registered under 3 and 4.
QEnDec* NewRecipientsAesCipher();
QEnDec* NewRecipientsChaChaCipher();

}  // namespace qcpack

#endif  // QCPACK_PLUGINS_RECIPIENT_CIPHER_H_
