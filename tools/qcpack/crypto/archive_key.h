// Opening an archive's key, in either format: what the header says of it
// (the salt and cost the MAC key is derived at, and the check that tells
// the right key from a wrong one), the key check itself, and for format 2
// the library's key of the pieces.
#ifndef QCPACK_TOOLS_CRYPTO_ARCHIVE_KEY_H_
#define QCPACK_TOOLS_CRYPTO_ARCHIVE_KEY_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <qcpack/settings.h>

#include "tools/qcpack/crypto/crypto.h"
#include "tools/qcpack/crypto/keys.h"
#include "tools/qcpack/crypto/secret.h"

namespace qcpack_cli {

class Console;

// What an archive header of either format says of its key.
struct KeyHeader {
  // How the MAC key comes from the key text.
  enum class Derivation : uint8_t {
    kText,       // scrypt of the text (format 1)
    kHashed,     // scrypt of SHA-256 of the text (format 2)
    kStretched,  // format 2, a key typed when packed: the text is stretched
                 // first (StretchTypedKey at stretchLog2N), then hashed
  };
  bool encrypted = false;
  Derivation derivation = Derivation::kText;
  unsigned char salt[16] = {};
  KdfParams kdf{};
  uint8_t stretchLog2N = 0;  // kStretched only
  // The check: HMAC under the MAC key of the header's bytes it covers,
  // with a label of its format.
  const char* checkLabel = "";
  std::vector<unsigned char> covered;
  Digest keyCheck{};
};

// The key check of a header under a MAC key: what packing stores and what
// opening compares.
Digest KeyCheck(const KeyHeader& header, const SecretBytes& macKey);

// The MAC key of an archive. Left empty for kStretched: it is derived
// from the stretched text (one of the text as given would only double
// the cost of opening). False with a reason when the derivation fails.
bool DeriveArchiveMacKey(const KeyHeader& header, const SecretBytes& key, SecretBytes* macKey,
                         std::string* error);
// "wrong key: ...", and what the command has therefore not done.
std::string WrongKeyMessage(const Console& console);
// Checks the header's key check against the MAC key: 0, or the exit
// status after saying the key does not open the archive. The empty MAC
// key of kStretched (not derived yet) is not checked here.
int CheckArchiveKey(const KeyHeader& header, const SecretBytes& macKey, Console& console);
// With a key given and the archive not encrypted, says so and returns the
// exit status unless allowed: an archive stripped of its encryption must
// not pass for the one the key was meant for.
int RefuseUnencrypted(const KeySource& key, bool allowed, Console& console);
// With identities given (-i) and no key, for an archive that is not packed
// to recipients: says that nothing in it is for an identity and returns
// the exit status, unless it is not encrypted and that is allowed. Asks
// for no key: the user meant an identity.
int RefuseIdentities(bool encrypted, bool identitiesGiven, const KeySource& key, bool allowUnencrypted,
                     Console& console);

// Opens an encrypted archive: sets its key text and MAC key (empty for
// kStretched), the MAC key checked, or says why not and returns the exit
// status.
using ArchiveKeyOpener = std::function<int(const KeyHeader& header, SecretBytes* key, SecretBytes* macKey)>;
// The opener of the command line: reads the key from its source, derives
// the MAC key and checks it.
int OpenArchiveKey(const KeyHeader& header, const KeySource& source, Console& console, SecretBytes* key,
                   SecretBytes* macKey);

// The library's key for the pieces, derived once per key text, salt and
// cost (a long-lived process reading many archives keeps a few).
bool LibraryKey(const SecretBytes& keyText, const QCKeyParameters& params, unsigned char out[32]);
// The keys of an archive of format 2. Encrypted: the key text (the
// stretched one when it was typed), the MAC key checked against the header,
// and the library's key of the pieces at `library`'s salt and cost,
// derived once before any piece. Not encrypted: none, when the user gave
// no key or allowed an unencrypted archive. 0, or the exit status after
// saying why not.
int OpenArchiveKeys(const KeyHeader& header, const QCKeyParameters& library, const KeySource& given,
                    bool allowUnencrypted, const ArchiveKeyOpener& openKey, Console& console, SecretBytes* key,
                    SecretBytes* macKey, unsigned char libKey[32]);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_CRYPTO_ARCHIVE_KEY_H_
