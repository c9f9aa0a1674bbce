#include "tools/qcpack/crypto/archive_key.h"

#include <array>
#include <cstring>
#include <map>
#include <mutex>

#include <qcpack/qcpack.h>

#include "tools/qcpack/base/console.h"
#include "tools/qcpack/base/signals.h"

namespace qcpack_cli {

Digest KeyCheck(const KeyHeader& header, const SecretBytes& macKey) {
  Hasher check(macKey.data(), header.checkLabel);
  check.Update(header.covered.data(), header.covered.size());
  return check.Finish();
}

bool DeriveArchiveMacKey(const KeyHeader& header, const SecretBytes& key, SecretBytes* macKey,
                         std::string* error) {
  switch (header.derivation) {
    case KeyHeader::Derivation::kText: return DeriveMacKey(key, header.salt, header.kdf, macKey, error);
    case KeyHeader::Derivation::kHashed: return DeriveMacKeyHashed(key, header.salt, header.kdf, macKey, error);
    case KeyHeader::Derivation::kStretched: return true;
  }
  return false;
}

std::string WrongKeyMessage(const Console& console) {
  const std::string undone = console.NothingDone();
  return "wrong key: the key does not open this archive" + (undone.empty() ? std::string() : "; " + undone);
}

int CheckArchiveKey(const KeyHeader& header, const SecretBytes& macKey, Console& console) {
  // A typed key's MAC key comes from the stretched text, checked once derived.
  if (header.derivation == KeyHeader::Derivation::kStretched && macKey.empty()) return 0;
  if (!SameDigest(KeyCheck(header, macKey), header.keyCheck)) {
    // The header passed its own check (in one copy or the other): the key
    // is what differs.
    console.Error(WrongKeyMessage(console));
    return kExitError;
  }
  return 0;
}

int RefuseUnencrypted(const KeySource& key, bool allowed, Console& console) {
  if (allowed || !key.Given()) return 0;
  console.Error("a key is given but the archive is not encrypted; refused (--allow-unencrypted accepts it)");
  return kExitError;
}

int RefuseIdentities(bool encrypted, bool identitiesGiven, const KeySource& key, bool allowUnencrypted,
                     Console& console) {
  if (!identitiesGiven || key.Given() || (!encrypted && allowUnencrypted)) return 0;
  console.Error(encrypted ? "the archive is encrypted under a key, not to recipients: -i does not open it "
                            "(give --key-file or --key-fd)"
                          : "an identity is given but the archive is not encrypted; refused "
                            "(--allow-unencrypted accepts it)");
  return kExitError;
}

int OpenArchiveKey(const KeyHeader& header, const KeySource& source, Console& console, SecretBytes* key,
                   SecretBytes* macKey) {
  std::string error;
  if (!ObtainKey(source, false, key, &error)) {
    console.Error("the archive is encrypted: " + error);
    return Interrupted() ? kExitInterrupted : kExitError;
  }
  if (!DeriveArchiveMacKey(header, *key, macKey, &error)) {
    console.Error(error);
    return kExitError;
  }
  return CheckArchiveKey(header, *macKey, console);
}

bool LibraryKey(const SecretBytes& keyText, const QCKeyParameters& params, unsigned char out[32]) {
  static std::mutex mutex;
  static std::map<std::string, std::array<unsigned char, 32>> cache;
  Hasher id(nullptr, "qcpack library key cache");
  id.Update(keyText.data(), keyText.size());
  id.Update(&params, sizeof params);
  const Digest d = id.Finish();
  const std::string name(d.begin(), d.end());
  std::lock_guard<std::mutex> lock(mutex);
  auto it = cache.find(name);
  if (it == cache.end()) {
    std::array<unsigned char, 32> key;
    if (QCDeriveUnpackKey(QString(keyText.chars(), keyText.size()), params, key.data()) != 0) return false;
    if (cache.size() >= 4) {
      for (auto& k : cache) QCSecureWipe(k.second.data(), k.second.size());
      cache.clear();
    }
    it = cache.emplace(name, key).first;
    QCSecureWipe(key.data(), key.size());
  }
  std::memcpy(out, it->second.data(), 32);
  return true;
}

int OpenArchiveKeys(const KeyHeader& header, const QCKeyParameters& library, const KeySource& given,
                    bool allowUnencrypted, const ArchiveKeyOpener& openKey, Console& console, SecretBytes* key,
                    SecretBytes* macKey, unsigned char libKey[32]) {
  if (!header.encrypted) return RefuseUnencrypted(given, allowUnencrypted, console);
  if (int rc = openKey(header, key, macKey)) return rc;
  if (header.derivation == KeyHeader::Derivation::kStretched) {
    // Typed when packed: every key comes from the stretched text.
    std::string error;
    SecretBytes stretched;
    if (!StretchTypedKey(*key, header.salt, header.stretchLog2N, &stretched, &error) ||
        !DeriveMacKeyHashed(stretched, header.salt, header.kdf, macKey, &error)) {
      console.Error(error);
      return kExitError;
    }
    *key = std::move(stretched);
    if (int rc = CheckArchiveKey(header, *macKey, console)) return rc;
  }
  // One derivation of the library's key, before any piece; every worker's
  // ring gets it, pinned to the header's salt and cost.
  if (!LibraryKey(*key, library, libKey)) {
    console.Error("the key for the archive's pieces cannot be derived");
    return kExitError;
  }
  return 0;
}

}  // namespace qcpack_cli
