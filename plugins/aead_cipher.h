// Encryption 1 (AES-256-GCM) and 2 (ChaCha20-Poly1305): one piece of
// ciphertext per buffer, bound to its stream and its place in it.
//
// A piece (the packed pair) of version 2, which packing writes:
//   version (1)     2
//   cipher (1)      the encryption number, 1 or 2
//   log2N (1) r (1) p (1)   the scrypt cost of the key
//   salt (16)       the scrypt salt
//   nonce (12)      a counter, little-endian, unique under the key
//   stream (16)     random, drawn where the stream begins (ResetState)
//   index (8)       the piece's place in its stream, from 0, little-endian
//   flags (1)       bit 0: the last piece of its stream; the others 0
//   ciphertext      as long as the plain bytes
//   tag (16)
// The 58 bytes before the ciphertext are authenticated with it, under a key
// made for the cipher's number from the derived one. Version 1, still read,
// ends its header after the nonce (33 bytes) and uses the derived key as is.
//
// The protocol with the stages:
//   packing    ResetState where a stream begins (Open does it once);
//              SetOption(QC_OPTION_FINAL_PIECE, 1) before the stream's last
//              Encode, which may encode 0 bytes; Encode fails after the last
//              piece until the next ResetState.
//   unpacking  SetOption(QC_OPTION_UNPACK_KEY_RING, handle) to use a ring of
//              the unpacker's own; ResetState where a stream begins; after
//              it, the first piece must have index 0 and fixes the stream,
//              each next one must have the next index and the same stream,
//              and nothing may follow the last piece, or Decode fails.
//              GetOption(QC_OPTION_FINAL_PIECE) after a Decode that
//              succeeded: 0 with the piece's flag (version 2), nonzero for a
//              piece of version 1, which does not know.
//              GetOption(QC_OPTION_NO_KEY) after a Decode that failed: 1
//              when no key was at hand, or none of the keys tried had opened
//              a piece of the same salt and cost and no piece of the stream
//              had opened; 0 for a piece that is damaged. Until the first
//              ResetState of an instance (a stage unaware of the protocol)
//              pieces are not checked for their stream and place.
#ifndef QCPACK_PLUGINS_AEAD_CIPHER_H_
#define QCPACK_PLUGINS_AEAD_CIPHER_H_

#include <cstdint>

#include <openssl/types.h>

#include "plugins/cipher_plugin.h"
#include "qcpack/plugin.h"
#include "qcpack/stream.h"

namespace qcpack {

enum PieceOffset : uint32_t {
  kPieceVersion = 0,  // 1 byte: 1 or 2
  kPieceCipher = 1,   // 1 byte: the encryption number
  kPieceLog2N = 2,    // 1 byte each: log2N, r, p of the scrypt cost
  kPieceR = 3,
  kPieceP = 4,
  kPieceSalt = 5,     // 16 bytes: the scrypt salt
  kPieceNonce = 21,   // 12 bytes: a 64-bit counter, then 4 zero bytes
  kPieceV1HeaderSize = 33,  // version 1: the ciphertext follows the nonce
  kPieceStream = 33,  // 16 bytes: the stream's random identifier
  kPieceIndex = 49,   // 8 bytes: the piece's index in its stream
  kPieceFlags = 57,   // 1 byte: kPieceFinal, the other bits zero
  kPieceHeaderSize = 58,
};
constexpr uint8_t kPieceFormatVersion = 2;
constexpr uint8_t kPieceFormatVersion1 = 1;
constexpr uint8_t kPieceFinal = 0x01;
constexpr uint32_t kPieceOverhead = kPieceHeaderSize + kTagSize;      // 74
constexpr uint32_t kPieceV1Overhead = kPieceV1HeaderSize + kTagSize;  // 49

// A piece holds at most kCipherMaxPlain plain bytes; unpacking gathers a
// whole piece, 74 bytes more, in its buffer.
constexpr uint32_t kCipherPackCapacity = kCipherMaxPlain;
constexpr uint32_t kCipherUnpackCapacity = kCipherMaxPlain + kPieceOverhead;  // 65,609

// Bounds of key derivation when unpacking, whatever the input: one cipher
// instance derives at most kMaxDerivationsPerCipher keys in its life (keys
// a ring already holds cost nothing), and tries at most
// kMaxKeyParametersPerStream (salt, cost) pairs between two ResetStates.
constexpr uint32_t kMaxDerivationsPerCipher = 8;
constexpr uint32_t kMaxKeyParametersPerStream = 2;

constexpr uint16_t kAes256GcmCipher = QC_CIPHER_AES256_GCM;
constexpr uint16_t kChaCha20Poly1305Cipher = QC_CIPHER_CHACHA20_POLY1305;

// A cipher of this layout around an AEAD of OpenSSL with a 32-byte key, a
// 12-byte nonce and a 16-byte tag; null when out of memory.
QEnDec* NewAeadCipher(uint16_t number, const char* name, const EVP_CIPHER* (*aead)());

// The factories registered under 1 and 2.
QEnDec* NewAes256GcmCipher();
QEnDec* NewChaCha20Poly1305Cipher();

}  // namespace qcpack

#endif  // QCPACK_PLUGINS_AEAD_CIPHER_H_
