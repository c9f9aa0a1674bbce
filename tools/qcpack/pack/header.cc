#include "tools/qcpack/pack/header.h"

#include <cstring>
#include <vector>

#include <qcpack/qcpack.h>

#include "tools/qcpack/crypto/archive_key.h"
#include "tools/qcpack/crypto/crypto.h"
#include "tools/qcpack/pack/recipient_header.h"

namespace qcpack_cli {
namespace {

// The library's salt and cost for this key text in this process: packed
// once into a throwaway stream and read from its first piece, so that the
// archive header can name them and unpacking derives that key alone.
class SaltProbe : public QCStreamPacker {
 public:
  void PackedHeader(QC_STREAM* header) override {
    encrypted_ = (header->mediaAttributes & MEDIA_ENCRYPTED) != 0;
  }
  void PackedBytes(unsigned char* data, unsigned long length) override {
    if (encrypted_ && bytes_.size() < 64) bytes_.insert(bytes_.end(), data, data + length);
  }
  bool Probe(uint16_t cipher, const SecretBytes& key, format::Header* header) {
    if (InitQCStreamPacker(0, cipher, QString(key.chars(), key.size()), nullptr) != 0) return false;
    QC_STREAM h;
    h.streamId = QCStreamIdOf("SALT");
    h.streamLength = 1;
    h.firstPiece = 1;
    Start(&h);
    unsigned char one = 0;
    Add(&one, 1);
    // A 4-byte length, then the piece: version, cipher, log2N, r, p, salt.
    if (bytes_.size() < 4 + 21 || bytes_[4] < 2) return false;
    header->libLog2N = bytes_[6];
    header->libR = bytes_[7];
    header->libP = bytes_[8];
    std::memcpy(header->libSalt, bytes_.data() + 9, 16);
    return true;
  }

 private:
  bool encrypted_ = false;
  std::vector<unsigned char> bytes_;
};

}  // namespace

bool MakeHeader(const PackOptions& options, SecretBytes* key, bool typed, format::Header* header,
                SecretBytes* macKey, std::vector<unsigned char>* keyBlock, std::string* error) {
  header->flags |= format::kFlagEntryExtras | format::kFlagSparseMaps | format::kFlagCompactIndex |
                   format::kFlagShortItemDigests | format::kFlagContentRefs | format::kFlagLevels;
  header->namesBases = !options.base.empty();
  if (options.compress) {
    header->flags |= format::kFlagCompressed;
    header->compression = FRAMED_STREAM_ALGORITHM;
    header->method = static_cast<uint8_t>(format::StreamMethod(options.method));
    header->level = static_cast<int8_t>(options.level);
    if (options.longGroups) {
      header->flags |= format::kFlagLongGroups;
      header->method = QC_METHOD_ZSTD_LONG;
      header->runBytes = uint32_t(format::kLongGroupBytes);
    }
  }
  if (!options.encrypt) return true;
  if (!options.recipients.empty()) {
    return MakeRecipientHeader(options.recipients, options.cipher, header, keyBlock, macKey, error);
  }
  header->flags |= format::kFlagEncrypted;
  header->cipher = options.cipher;
  header->macKdf = KdfParams{};
  if (!RandomBytes(header->macSalt, sizeof header->macSalt)) {
    *error = "no random bytes for the archive's salt";
    return false;
  }
  if (typed) {
    // A person's key is weak: every derivation from it pays for the stretch.
    header->flags |= format::kFlagStretchedKey;
    header->stretchLog2N = format::kTypedKeyLog2N;
    SecretBytes stretched;
    if (!StretchTypedKey(*key, header->macSalt, header->stretchLog2N, &stretched, error)) return false;
    *key = std::move(stretched);
  }
  SaltProbe probe;
  if (!probe.Probe(options.cipher, *key, header)) {
    *error = "the cipher is not available in this build";
    return false;
  }
  if (!DeriveMacKeyHashed(*key, header->macSalt, header->macKdf, macKey, error)) return false;
  header->keyCheck = KeyCheck(format::KeyHeaderOf(*header), *macKey);
  return true;
}

}  // namespace qcpack_cli
