#include "plugins/recipient_keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <new>

#include "qcpack/settings.h"

namespace qcpack {
namespace {

constexpr size_t kChecksumSize = 4;

// The three kinds of line and the bytes each carries before its checksum.
struct LineKind {
  const char* prefix;
  size_t keyBytes;
};
const LineKind kRecipientLine{"qcpack-recipient-1:", kX25519Size};
const LineKind kIdentityLine{"QCPACK-IDENTITY-1:", kX25519Size};
// Cost (3), salt (16), the sealed private key (32) and its tag (16).
constexpr size_t kSealedOffset = 3 + kSaltSize;
constexpr size_t kProtectedBytes = kSealedOffset + kX25519Size + kAeadTagSize;  // 67
const LineKind kProtectedLine{"QCPACK-PROTECTED-IDENTITY-1:", kProtectedBytes};

constexpr size_t kMostLineBytes = kProtectedBytes + kChecksumSize;
constexpr size_t kMostPrefix = 28;
constexpr size_t kMostLineChars = kMostPrefix + (kMostLineBytes * 4 + 2) / 3;
constexpr char kPassphraseKeyInfo[] = "qcpack identity passphrase key";

const char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int Base64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

size_t Base64UrlLength(size_t bytes) { return (bytes * 4 + 2) / 3; }

// Without padding; out holds Base64UrlLength(n) characters.
void Base64UrlEncode(const unsigned char* in, size_t n, char* out) {
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = acc << 8 | in[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      *out++ = kBase64Url[(acc >> bits) & 63];
    }
  }
  if (bits > 0) *out++ = kBase64Url[(acc << (6 - bits)) & 63];
  acc = 0;
}

// Exactly n bytes from exactly Base64UrlLength(n) characters, the unused
// low bits of the last one zero: one spelling per key, so a changed
// character never reads as the same key.
bool Base64UrlDecode(const char* in, size_t chars, unsigned char* out, size_t n) {
  if (chars != Base64UrlLength(n)) return false;
  uint32_t acc = 0;
  int bits = 0;
  size_t at = 0;
  for (size_t i = 0; i < chars; ++i) {
    const int v = Base64UrlValue(in[i]);
    if (v < 0) return false;
    acc = (acc << 6 | uint32_t(v)) & 0xFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[at++] = static_cast<unsigned char>(acc >> bits);
    }
  }
  const bool canonical = at == n && (acc & ((1u << bits) - 1)) == 0;
  acc = 0;
  return canonical;
}

// The first 4 bytes of SHA-256(prefix, bytes).
bool Checksum(const LineKind& kind, const unsigned char* bytes, unsigned char out[kChecksumSize]) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool made = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, kind.prefix, std::strlen(kind.prefix)) == 1 &&
                    EVP_DigestUpdate(ctx, bytes, kind.keyBytes) == 1 &&
                    EVP_DigestFinal_ex(ctx, digest, &n) == 1;
  EVP_MD_CTX_free(ctx);
  if (made) std::memcpy(out, digest, kChecksumSize);
  OPENSSL_cleanse(digest, sizeof digest);
  return made;
}

// The line of kind for bytes (kind.keyBytes of them), appended to text.
bool EncodeLine(const LineKind& kind, const unsigned char* bytes, QString* text) {
  unsigned char raw[kMostLineBytes];
  char line[kMostLineChars + 2];
  const size_t prefix = std::strlen(kind.prefix);
  const size_t total = kind.keyBytes + kChecksumSize;
  std::memcpy(raw, bytes, kind.keyBytes);
  bool made = Checksum(kind, bytes, raw + kind.keyBytes);
  size_t length = 0;
  if (made) {
    std::memcpy(line, kind.prefix, prefix);
    Base64UrlEncode(raw, total, line + prefix);
    length = prefix + Base64UrlLength(total);
    try {
      if (text->IsEmpty()) {
        *text = QString(line, length);
      } else {
        // Joined in a buffer of our own, which is wiped as the rest is.
        const size_t old = text->Length();
        std::unique_ptr<char[]> joined(new char[old + 1 + length]);
        std::memcpy(joined.get(), text->Text(), old);
        joined[old] = '\n';
        std::memcpy(joined.get() + old + 1, line, length);
        *text = QString(joined.get(), old + 1 + length);
        OPENSSL_cleanse(joined.get(), old + 1 + length);
      }
    } catch (const std::bad_alloc&) {
      made = false;
    }
  }
  OPENSSL_cleanse(raw, sizeof raw);
  OPENSSL_cleanse(line, sizeof line);
  return made;
}

bool StartsWith(const char* line, size_t length, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return length >= n && std::memcmp(line, prefix, n) == 0;
}

// The bytes of a line of kind into out (kind.keyBytes): 0, or
// QC_KEY_TEXT_MISTYPED when the rest of the line does not decode or check.
int DecodeLine(const LineKind& kind, const char* line, size_t length, unsigned char* out) {
  const size_t prefix = std::strlen(kind.prefix);
  unsigned char raw[kMostLineBytes];
  unsigned char check[kChecksumSize];
  const size_t total = kind.keyBytes + kChecksumSize;
  int status = QC_KEY_TEXT_MISTYPED;
  if (Base64UrlDecode(line + prefix, length - prefix, raw, total)) {
    if (!Checksum(kind, raw, check)) {
      status = QC_KEY_TEXT_FAILED;
    } else if (CRYPTO_memcmp(check, raw + kind.keyBytes, kChecksumSize) == 0) {
      std::memcpy(out, raw, kind.keyBytes);
      status = QC_KEY_TEXT_OK;
    }
  }
  OPENSSL_cleanse(raw, sizeof raw);
  return status;
}

// Calls visit(line, length, number) for each line of text that is not
// blank or a comment, trimmed, until visit returns nonzero; returns that.
template <typename Visit>
int ForEachLine(const QString& text, Visit visit) {
  const char* at = text.Text();
  const char* const end = at + text.Length();
  unsigned number = 0;
  while (at < end) {
    const char* stop = static_cast<const char*>(std::memchr(at, '\n', size_t(end - at)));
    if (stop == nullptr) stop = end;
    ++number;
    const char* b = at;
    const char* e = stop;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (b < e && blank(*b)) ++b;
    while (e > b && blank(e[-1])) --e;
    at = stop + (stop < end ? 1 : 0);
    if (b == e || *b == '#') continue;
    if (const int r = visit(b, size_t(e - b), number)) return r;
  }
  return 0;
}

std::shared_ptr<const RecipientIdentity> IdentityOf(const unsigned char privateKey[kX25519Size]) {
  try {
    auto identity = std::make_shared<RecipientIdentity>();
    identity->key = X25519Key::FromPrivate(privateKey);
    if (identity->key == nullptr || !identity->key->PublicKey(identity->publicKey.data())) return nullptr;
    return identity;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The key that seals a protected identity's private key, from the
// passphrase and the line's cost and salt.
bool PassphraseKey(const QString& passphrase, const unsigned char* costAndSalt,
                   unsigned char key[kAeadKeySize]) {
  QCKeyParameters parameters;
  parameters.log2N = costAndSalt[0];
  parameters.r = costAndSalt[1];
  parameters.p = costAndSalt[2];
  std::memcpy(parameters.salt, costAndSalt + 3, kSaltSize);
  unsigned char derived[kKeySize];
  const bool made =
      QCDeriveUnpackKey(passphrase, parameters, derived) == 0 &&
      HkdfSha256(derived, sizeof derived, nullptr, 0,
                 reinterpret_cast<const unsigned char*>(kPassphraseKeyInfo),
                 sizeof kPassphraseKeyInfo - 1, key, kAeadKeySize);
  OPENSSL_cleanse(derived, sizeof derived);
  return made;
}

// What the seal of a protected identity authenticates besides the key:
// the prefix, the cost and the salt.
size_t ProtectedAad(const unsigned char* costAndSalt, unsigned char* aad) {
  const size_t prefix = std::strlen(kProtectedLine.prefix);
  std::memcpy(aad, kProtectedLine.prefix, prefix);
  std::memcpy(aad + prefix, costAndSalt, kSealedOffset);
  return prefix + kSealedOffset;
}

// The one identity line of the text, into privateKey.
int SingleIdentity(const QString& text, unsigned char privateKey[kX25519Size]) {
  int found = 0;
  const int status = ForEachLine(text, [&](const char* line, size_t length, unsigned) {
    if (!StartsWith(line, length, kIdentityLine.prefix)) {
      return StartsWith(line, length, kProtectedLine.prefix) ? int(QC_KEY_TEXT_LOCKED)
                                                              : int(QC_KEY_TEXT_UNKNOWN);
    }
    if (++found > 1) return int(QC_KEY_TEXT_TOO_MANY);
    return DecodeLine(kIdentityLine, line, length, privateKey);
  });
  if (status == 0 && found == 0) return QC_KEY_TEXT_EMPTY;
  if (status != 0) OPENSSL_cleanse(privateKey, kX25519Size);
  return status;
}

}  // namespace

int ParseRecipients(const QString& text, std::vector<PublicKey>* recipients, unsigned* badLine) {
  recipients->clear();
  if (badLine != nullptr) *badLine = 0;
  try {
    const int status = ForEachLine(text, [&](const char* line, size_t length, unsigned number) {
      int s = QC_KEY_TEXT_UNKNOWN;
      PublicKey key{};
      if (StartsWith(line, length, kRecipientLine.prefix)) {
        s = DecodeLine(kRecipientLine, line, length, key.data());
      } else if (StartsWith(line, length, kIdentityLine.prefix) ||
                 StartsWith(line, length, kProtectedLine.prefix)) {
        s = QC_KEY_TEXT_PRIVATE;
      }
      if (s == QC_KEY_TEXT_OK) {
        bool known = false;
        for (const PublicKey& r : *recipients) known |= r == key;
        if (!known && recipients->size() == QC_MAX_RECIPIENTS) s = QC_KEY_TEXT_TOO_MANY;
        if (!known && s == QC_KEY_TEXT_OK) recipients->push_back(key);
      }
      if (s != QC_KEY_TEXT_OK && badLine != nullptr) *badLine = number;
      return s;
    });
    if (status != 0) {
      recipients->clear();
      return status;
    }
  } catch (const std::bad_alloc&) {
    recipients->clear();
    return QC_KEY_TEXT_FAILED;
  }
  return recipients->empty() ? int(QC_KEY_TEXT_EMPTY) : int(QC_KEY_TEXT_OK);
}

int ParseIdentities(const QString& text,
                    std::vector<std::shared_ptr<const RecipientIdentity>>* identities) {
  identities->clear();
  try {
    const int status = ForEachLine(text, [&](const char* line, size_t length, unsigned) {
      if (StartsWith(line, length, kProtectedLine.prefix)) return int(QC_KEY_TEXT_LOCKED);
      if (!StartsWith(line, length, kIdentityLine.prefix)) return int(QC_KEY_TEXT_UNKNOWN);
      unsigned char secret[kX25519Size];
      int s = DecodeLine(kIdentityLine, line, length, secret);
      if (s == QC_KEY_TEXT_OK) {
        std::shared_ptr<const RecipientIdentity> identity = IdentityOf(secret);
        if (identity == nullptr) {
          s = QC_KEY_TEXT_FAILED;
        } else {
          identities->push_back(std::move(identity));
        }
      }
      OPENSSL_cleanse(secret, sizeof secret);
      return s;
    });
    if (status != 0) {
      identities->clear();
      return status;
    }
  } catch (const std::bad_alloc&) {
    identities->clear();
    return QC_KEY_TEXT_FAILED;
  }
  return identities->empty() ? int(QC_KEY_TEXT_EMPTY) : int(QC_KEY_TEXT_OK);
}

int ProtectIdentity(const QString& identity, const QString& passphrase, ScryptCost cost,
                    QString* protectedIdentity) {
  if (protectedIdentity == nullptr) return QC_KEY_TEXT_FAILED;
  if (passphrase.IsEmpty()) return QC_KEY_TEXT_EMPTY;
  unsigned char secret[kX25519Size];
  int status = SingleIdentity(identity, secret);
  if (status != QC_KEY_TEXT_OK) return status;
  unsigned char payload[kProtectedBytes];
  unsigned char key[kAeadKeySize];
  unsigned char aad[kMostPrefix + kSealedOffset];
  payload[0] = cost.log2N;
  payload[1] = cost.r;
  payload[2] = cost.p;
  status = QC_KEY_TEXT_FAILED;
  if (ScryptCostAllowed(cost) && RAND_bytes(payload + 3, kSaltSize) == 1 &&
      PassphraseKey(passphrase, payload, key)) {
    const size_t aadLength = ProtectedAad(payload, aad);
    QString line;
    if (SealOnce(EVP_chacha20_poly1305(), key, aad, aadLength, secret, kX25519Size,
                 payload + kSealedOffset) &&
        EncodeLine(kProtectedLine, payload, &line)) {
      *protectedIdentity = std::move(line);
      status = QC_KEY_TEXT_OK;
    }
  }
  OPENSSL_cleanse(secret, sizeof secret);
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(payload, sizeof payload);
  return status;
}

FileKeyCache::Entry::~Entry() {
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(ephemeral, sizeof ephemeral);
  OPENSSL_cleanse(wrapping, sizeof wrapping);
  OPENSSL_cleanse(digest, sizeof digest);
}

bool FileKeyCache::Find(const unsigned char digest[kKeyBlockDigestSize], unsigned char fileKey[32]) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& e : entries_) {
    if (std::memcmp(e->digest, digest, kKeyBlockDigestSize) == 0) {
      std::memcpy(fileKey, e->key, sizeof e->key);
      return true;
    }
  }
  return false;
}

void FileKeyCache::Keep(const unsigned char digest[kKeyBlockDigestSize], const unsigned char* block,
                        uint32_t wrapping, const unsigned char fileKey[32]) {
  std::unique_ptr<Entry> e(new (std::nothrow) Entry());
  if (e == nullptr) return;
  std::memcpy(e->digest, digest, kKeyBlockDigestSize);
  std::memcpy(e->ephemeral, block + 1, kX25519Size);
  std::memcpy(e->wrapping, block + 1 + kX25519Size + wrapping * sizeof e->wrapping, sizeof e->wrapping);
  std::memcpy(e->key, fileKey, sizeof e->key);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& held : entries_) {
    if (std::memcmp(held->digest, digest, kKeyBlockDigestSize) == 0) return;
  }
  try {
    entries_.push_back(std::move(e));
  } catch (const std::bad_alloc&) {
    return;
  }
  if (entries_.size() > kMaxCachedFileKeys) entries_.pop_front();
}

bool FileKeyCache::KnowsPartOf(const unsigned char* block, uint32_t length) {
  constexpr size_t kWrapping = sizeof(Entry::wrapping);
  const size_t wrappings = (length - 1 - kX25519Size) / kWrapping;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& e : entries_) {
    if (std::memcmp(e->ephemeral, block + 1, kX25519Size) == 0) return true;
    for (size_t i = 0; i < wrappings; ++i) {
      if (std::memcmp(e->wrapping, block + 1 + kX25519Size + i * kWrapping, kWrapping) == 0) return true;
    }
  }
  return false;
}

size_t FileKeyCache::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace qcpack

const char* QCKeyTextStatusText(int status) {
  switch (status) {
    case QC_KEY_TEXT_OK: return "the key text is good";
    case QC_KEY_TEXT_UNKNOWN: return "not a line of the kind asked for";
    case QC_KEY_TEXT_MISTYPED: return "a typing error: the line does not match its checksum";
    case QC_KEY_TEXT_PRIVATE: return "a private identity where a recipient belongs; give the recipient line";
    case QC_KEY_TEXT_LOCKED: return "a protected identity: it needs its passphrase";
    case QC_KEY_TEXT_WRONG_PASSPHRASE: return "the passphrase does not open the identity";
    case QC_KEY_TEXT_EMPTY: return "no key line, or an empty passphrase";
    case QC_KEY_TEXT_TOO_MANY: return "more lines than allowed";
    case QC_KEY_TEXT_FAILED: return "the key could not be made or read";
    case QC_KEY_TEXT_NOT_OPENED: return "none of the identities opens the key block";
    case QC_KEY_TEXT_BAD_BLOCK: return "not a key block";
    default: return "unknown status";
  }
}

int QCGenerateIdentity(QString* identity) {
  if (identity == nullptr) return QC_KEY_TEXT_FAILED;
  std::unique_ptr<qcpack::X25519Key> key = qcpack::X25519Key::Generate();
  unsigned char secret[qcpack::kX25519Size];
  QString line;
  const bool made = key != nullptr && key->PrivateKey(secret) &&
                    qcpack::EncodeLine(qcpack::kIdentityLine, secret, &line);
  OPENSSL_cleanse(secret, sizeof secret);
  if (!made) return QC_KEY_TEXT_FAILED;
  *identity = std::move(line);
  return QC_KEY_TEXT_OK;
}

int QCRecipientOfIdentity(const QString& identities, QString* recipients) {
  if (recipients == nullptr) return QC_KEY_TEXT_FAILED;
  std::vector<std::shared_ptr<const qcpack::RecipientIdentity>> parsed;
  const int status = qcpack::ParseIdentities(identities, &parsed);
  if (status != QC_KEY_TEXT_OK) return status;
  QString lines;
  for (const auto& identity : parsed) {
    if (!qcpack::EncodeLine(qcpack::kRecipientLine, identity->publicKey.data(), &lines)) {
      return QC_KEY_TEXT_FAILED;
    }
  }
  *recipients = std::move(lines);
  return QC_KEY_TEXT_OK;
}

int QCCheckRecipients(const QString& recipients, unsigned* count, unsigned* badLine) {
  std::vector<qcpack::PublicKey> parsed;
  const int status = qcpack::ParseRecipients(recipients, &parsed, badLine);
  if (count != nullptr) *count = unsigned(parsed.size());
  return status;
}

int QCProtectIdentity(const QString& identity, const QString& passphrase,
                      QString* protectedIdentity) {
  return qcpack::ProtectIdentity(identity, passphrase, qcpack::kIdentityScryptCost,
                                 protectedIdentity);
}

int QCUnlockIdentity(const QString& protectedIdentity, const QString& passphrase,
                     QString* identity) {
  using namespace qcpack;
  if (identity == nullptr) return QC_KEY_TEXT_FAILED;
  unsigned char payload[kProtectedBytes];
  int found = 0;
  int status = ForEachLine(protectedIdentity, [&](const char* line, size_t length, unsigned) {
    if (!StartsWith(line, length, kProtectedLine.prefix)) return int(QC_KEY_TEXT_UNKNOWN);
    if (++found > 1) return int(QC_KEY_TEXT_TOO_MANY);
    return DecodeLine(kProtectedLine, line, length, payload);
  });
  if (status == QC_KEY_TEXT_OK && found == 0) status = QC_KEY_TEXT_EMPTY;
  if (status == QC_KEY_TEXT_OK && passphrase.IsEmpty()) status = QC_KEY_TEXT_EMPTY;
  // A cost unpacking refuses is refused before anything is derived.
  if (status == QC_KEY_TEXT_OK && !ScryptCostAllowed(ScryptCost{payload[0], payload[1], payload[2]})) {
    status = QC_KEY_TEXT_FAILED;
  }
  unsigned char key[kAeadKeySize];
  unsigned char secret[kX25519Size];
  unsigned char aad[kMostPrefix + kSealedOffset];
  if (status == QC_KEY_TEXT_OK) {
    status = QC_KEY_TEXT_FAILED;
    if (PassphraseKey(passphrase, payload, key)) {
      const size_t aadLength = ProtectedAad(payload, aad);
      QString line;
      if (!OpenOnce(EVP_chacha20_poly1305(), key, aad, aadLength, payload + kSealedOffset,
                    kX25519Size, secret)) {
        status = QC_KEY_TEXT_WRONG_PASSPHRASE;
      } else if (EncodeLine(kIdentityLine, secret, &line)) {
        *identity = std::move(line);
        status = QC_KEY_TEXT_OK;
      }
    }
  }
  OPENSSL_cleanse(payload, sizeof payload);
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(secret, sizeof secret);
  return status;
}

int QCAddUnpackIdentity(const QString& identities) {
  std::vector<std::shared_ptr<const qcpack::RecipientIdentity>> parsed;
  const int status = qcpack::ParseIdentities(identities, &parsed);
  if (status != QC_KEY_TEXT_OK) return status;
  qcpack::AddIdentities(*qcpack::ProcessKeyRing(), parsed);
  return QC_KEY_TEXT_OK;
}

int QCUnpackKeyRing::AddIdentity(const QString& identities) {
  std::shared_ptr<qcpack::KeyRing> ring = qcpack::FindKeyRing(handle_);
  if (ring == nullptr) return QC_KEY_TEXT_FAILED;
  std::vector<std::shared_ptr<const qcpack::RecipientIdentity>> parsed;
  const int status = qcpack::ParseIdentities(identities, &parsed);
  if (status != QC_KEY_TEXT_OK) return status;
  qcpack::AddIdentities(*ring, parsed);
  return QC_KEY_TEXT_OK;
}
