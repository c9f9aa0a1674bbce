// Fuzz targets: Decode of each built-in plug-in, fed the pieces an
// unpacking stage would gather. The input is a sequence of pieces, each a
// 16-bit length and that many bytes (cut at the plug-in's buffer); a
// length of 0xFFFF instead asks the plug-in to ResetState. One plug-in
// decodes them all, so state carried between pieces is exercised.
#include "components/component.h"
#include "fuzz/fuzz_support.h"
#include "plugins/aead_cipher.h"
#include "plugins/key_store.h"

namespace qcfuzz {
namespace plugin_decode_target {

// A piece goes to Decode as it stands, but for one field: a cipher piece
// whose scrypt cost is one the cipher accepts yet dearer than the fuzz
// cost has its log2N lowered to the fuzz cost's. The cipher derives a key
// for every salt and cost it has not seen, and at N = 2^18 (256 MiB) one
// input would take seconds; the derivation is the same code at any N, so
// nothing of the cipher goes untested. Costs the cipher refuses (N, r or p
// out of range) are left alone, so the refusal is still reached.
void CheapenScrypt(unsigned char* piece, size_t n) {
  if (n <= qcpack::kPieceLog2N) return;
  unsigned char& log2N = piece[qcpack::kPieceLog2N];
  if (log2N > kFuzzScryptLog2N && log2N <= qcpack::kMaxScryptCost.log2N) log2N = kFuzzScryptLog2N;
}

using PiecePrepare = void (*)(unsigned char* piece, size_t n);

template <typename PlugIn>
void DecodePieces(PlugIn* p, const uint8_t* data, size_t size, PiecePrepare prepare = nullptr) {
  unsigned char* buffer = nullptr;
  uint32_t capacity = 0;
  if (p->GetInputBuffer(&buffer, &capacity) != 0 || buffer == nullptr) return;
  // plugin.h names 1 to 65,535 bytes; the built-in ciphers' unpacking
  // buffer holds a whole piece of 65,535 bytes and its overhead (65,584).
  QCFUZZ_CHECK(capacity >= 1);
  Reader in(data, size);
  while (!in.Empty()) {
    const uint16_t want = in.U16();
    if (want == 0xFFFF) {
      p->ResetState();
      continue;
    }
    size_t n = 0;
    const uint8_t* at = in.Take(want < capacity ? want : capacity, &n);
    std::memcpy(buffer, at, n);
    if (prepare != nullptr) prepare(buffer, n);
    QC_CODEC_DATA io = {0, nullptr, static_cast<uint32_t>(n), buffer};
    if (p->Decode(&io) != 0) continue;
    QCFUZZ_CHECK(io.plainLength == 0 || io.plainData != nullptr);
    volatile unsigned sum = 0;
    for (uint32_t i = 0; i < io.plainLength; ++i) sum += io.plainData[i];
    (void)sum;
  }
}

}  // namespace plugin_decode_target

int FuzzCodecDecode(const uint8_t* data, size_t size) {
  QCoDecComponent c;
  if (c.Initialize(QString("CMP"), FRAMED_STREAM_ALGORITHM) == 0) return 0;
  QCoDec* p = nullptr;
  if (c.AllocateCoDec(&p) != 0 || p == nullptr) return 0;
  p->Open(CODEC_MODE_UNPACK);
  if (p->IsOpen()) {
    plugin_decode_target::DecodePieces(p, data, size);
    p->Close();
  }
  c.FreeCoDec(p);
  return 0;
}

namespace plugin_decode_target {
int CipherDecode(uint16_t algorithm, const uint8_t* data, size_t size) {
  EnsureFuzzKey();
  QEnDecComponent c;
  if (c.Initialize(QString("ENC"), algorithm) == 0) return 0;
  QEnDec* p = nullptr;
  if (c.AllocateEnDec(&p) != 0 || p == nullptr) return 0;
  p->Open(CODEC_MODE_UNPACK, QString());
  if (p->IsOpen()) {
    DecodePieces(p, data, size, CheapenScrypt);
    p->Close();
  }
  c.FreeEnDec(p);
  return 0;
}
}  // namespace plugin_decode_target

int FuzzAesGcmDecode(const uint8_t* data, size_t size) {
  return plugin_decode_target::CipherDecode(1, data, size);
}
int FuzzChaChaDecode(const uint8_t* data, size_t size) {
  return plugin_decode_target::CipherDecode(2, data, size);
}

}  // namespace qcfuzz
