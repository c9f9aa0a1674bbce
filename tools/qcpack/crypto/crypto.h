// Hashes, MACs and key derivation of the archive layer (OpenSSL libcrypto).
#ifndef QCPACK_TOOLS_CRYPTO_H_
#define QCPACK_TOOLS_CRYPTO_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tools/qcpack/crypto/secret.h"

namespace qcpack_cli {

using Digest = std::array<unsigned char, 32>;

// SHA-256, or HMAC-SHA256 when built with a key. A digest starts with a
// label, so digests of one kind never stand in for another kind. Owns its
// digest state (the key is copied into it); one thread at a time.
class Hasher {
 public:
  // key: null for SHA-256, or 32 bytes for HMAC-SHA256; label: the
  // message's first bytes, read at once.
  Hasher(const unsigned char* key, const char* label);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  // REQUIRES: Finish was not called.
  void Update(const void* data, size_t length);
  // Ends the message; the hasher is spent afterwards.
  // REQUIRES: called once.
  Digest Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Compares in time independent of where the digests differ.
bool SameDigest(const Digest& a, const Digest& b);

// The cost of the key derivation, stored in the archive header.
struct KdfParams {
  uint8_t log2N = 15;
  uint8_t r = 8;
  uint8_t p = 1;
};
// The most scrypt work (r * p * N) a reader spends on one derivation:
// twice what packing asks for (log2N 15, r 8, p 1), 64 MiB and about a
// tenth of a second, so that a hostile header or piece cannot ask for more.
constexpr uint64_t kMostKdfWork = uint64_t(8) << 16;
// Bounds a reader accepts: log2N 10..20, r 1..32, p 1..4 and at most
// kMostKdfWork.
bool KdfParamsAcceptable(const KdfParams& params);
// The same for the library's key of the pieces: the library's own bounds
// (1 <= log2N <= 18, 1 <= r <= 8, p = 1) and at most kMostKdfWork.
bool LibraryCostAcceptable(uint8_t log2N, uint8_t r, uint8_t p);

// The archive's MAC key: scrypt of the key text over the archive's salt.
// Returns false (with a reason) when the derivation fails.
bool DeriveMacKey(const SecretBytes& keyText, const unsigned char salt[16], const KdfParams& params,
                  SecretBytes* macKey, std::string* error);

// Format 2: the same derivation over SHA-256 of the key text, so that key
// texts that differ only by trailing zero bytes give different keys.
bool DeriveMacKeyHashed(const SecretBytes& keyText, const unsigned char salt[16],
                        const KdfParams& params, SecretBytes* macKey, std::string* error);

// A key typed at a prompt is stretched before anything else is derived
// from it: scrypt (N = 2^log2N, r 8, p 1) over SHA-256 of the text and the
// archive's salt, given on as 64 hexadecimal digits. Guessing such a key
// then costs that derivation per guess, whichever key is attacked.
// log2N is 10 to kMostStretchLog2N: one more than packing stretches at
// (17), 256 MiB and about half a second.
constexpr uint8_t kMostStretchLog2N = 18;
bool StretchTypedKey(const SecretBytes& keyText, const unsigned char salt[16], uint8_t log2N,
                     SecretBytes* stretched, std::string* error);

// Cryptographically random bytes; false when none can be had.
bool RandomBytes(unsigned char* out, size_t length);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_CRYPTO_H_
