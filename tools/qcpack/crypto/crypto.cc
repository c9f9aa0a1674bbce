#include "tools/qcpack/crypto/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

#include <qcpack/qcpack.h>

namespace qcpack_cli {

namespace {
constexpr size_t kBlock = 64;  // SHA-256 block size

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

MdCtx NewSha256() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  return ctx;
}
}  // namespace

// HMAC as H((K ^ opad) || H((K ^ ipad) || m)); the key is shorter than a block.
struct Hasher::State {
  MdCtx inner;
  unsigned char outerPad[kBlock] = {};
  bool keyed = false;
  ~State() { QCSecureWipe(outerPad, sizeof outerPad); }
};

Hasher::Hasher(const unsigned char* key, const char* label) : state_(new State) {
  state_->inner = NewSha256();
  if (key != nullptr) {
    state_->keyed = true;
    unsigned char innerPad[kBlock] = {};
    std::memcpy(innerPad, key, 32);
    std::memcpy(state_->outerPad, key, 32);
    for (size_t i = 0; i < kBlock; ++i) {
      innerPad[i] ^= 0x36;
      state_->outerPad[i] ^= 0x5c;
    }
    Update(innerPad, kBlock);
    QCSecureWipe(innerPad, sizeof innerPad);
  }
  Update(label, std::strlen(label) + 1);
}

Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::Update(const void* data, size_t length) {
  if (length != 0) EVP_DigestUpdate(state_->inner.get(), data, length);
}

Digest Hasher::Finish() {
  Digest out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(state_->inner.get(), out.data(), &n);
  if (state_->keyed) {
    MdCtx outer = NewSha256();
    EVP_DigestUpdate(outer.get(), state_->outerPad, kBlock);
    EVP_DigestUpdate(outer.get(), out.data(), out.size());
    EVP_DigestFinal_ex(outer.get(), out.data(), &n);
  }
  return out;
}

bool SameDigest(const Digest& a, const Digest& b) {
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

bool KdfParamsAcceptable(const KdfParams& params) {
  if (params.log2N < 10 || params.log2N > 20 || params.r < 1 || params.r > 32 || params.p < 1 ||
      params.p > 4) {
    return false;
  }
  return (uint64_t(params.r) * params.p << params.log2N) <= kMostKdfWork;
}

bool LibraryCostAcceptable(uint8_t log2N, uint8_t r, uint8_t p) {
  if (log2N < 1 || log2N > 18 || r < 1 || r > 8 || p != 1) return false;
  return (uint64_t(r) << log2N) <= kMostKdfWork;
}

bool DeriveMacKey(const SecretBytes& keyText, const unsigned char salt[16], const KdfParams& params,
                  SecretBytes* macKey, std::string* error) {
  if (!KdfParamsAcceptable(params)) {
    *error = "key derivation parameters out of range";
    return false;
  }
  // The label keeps this derivation apart from any other use of the key text.
  static const char kLabel[] = "qcpack archive authentication key";
  unsigned char saltInput[sizeof kLabel + 16];
  std::memcpy(saltInput, kLabel, sizeof kLabel);
  std::memcpy(saltInput + sizeof kLabel, salt, 16);
  SecretBytes out(32);
  const uint64_t maxMem = (uint64_t(128) * params.r << params.log2N) + (uint64_t(1) << 20);
  if (EVP_PBE_scrypt(keyText.chars(), keyText.size(), saltInput, sizeof saltInput,
                     uint64_t(1) << params.log2N, params.r, params.p, maxMem, out.data(), 32) != 1) {
    *error = "key derivation failed";
    ERR_clear_error();
    return false;
  }
  out.resize(32);
  *macKey = std::move(out);
  return true;
}

bool DeriveMacKeyHashed(const SecretBytes& keyText, const unsigned char salt[16],
                        const KdfParams& params, SecretBytes* macKey, std::string* error) {
  SecretBytes hashed(32);
  unsigned int n = 0;
  if (EVP_Digest(keyText.data(), keyText.size(), hashed.data(), &n, EVP_sha256(), nullptr) != 1) {
    *error = "key derivation failed";
    return false;
  }
  hashed.resize(32);
  return DeriveMacKey(hashed, salt, params, macKey, error);
}

bool StretchTypedKey(const SecretBytes& keyText, const unsigned char salt[16], uint8_t log2N,
                     SecretBytes* stretched, std::string* error) {
  const KdfParams params{log2N, 8, 1};
  if (log2N < 10 || log2N > kMostStretchLog2N) {
    *error = "key derivation parameters out of range";
    return false;
  }
  SecretBytes hashed(32);
  unsigned int n = 0;
  if (EVP_Digest(keyText.data(), keyText.size(), hashed.data(), &n, EVP_sha256(), nullptr) != 1) {
    *error = "key derivation failed";
    return false;
  }
  static const char kLabel[] = "qcpack typed key";
  unsigned char saltInput[sizeof kLabel + 16];
  std::memcpy(saltInput, kLabel, sizeof kLabel);
  std::memcpy(saltInput + sizeof kLabel, salt, 16);
  SecretBytes out(32);
  const uint64_t maxMem = (uint64_t(128) * params.r << params.log2N) + (uint64_t(1) << 20);
  if (EVP_PBE_scrypt(hashed.chars(), 32, saltInput, sizeof saltInput, uint64_t(1) << params.log2N, params.r,
                     params.p, maxMem, out.data(), 32) != 1) {
    *error = "key derivation failed";
    ERR_clear_error();
    return false;
  }
  static const char digits[] = "0123456789abcdef";
  SecretBytes text(64);
  for (size_t i = 0; i < 32; ++i) {
    text.data()[2 * i] = static_cast<unsigned char>(digits[out.data()[i] >> 4]);
    text.data()[2 * i + 1] = static_cast<unsigned char>(digits[out.data()[i] & 15]);
  }
  text.resize(64);
  *stretched = std::move(text);
  return true;
}

bool RandomBytes(unsigned char* out, size_t length) {
  return RAND_bytes(out, static_cast<int>(length)) == 1;
}

}  // namespace qcpack_cli
