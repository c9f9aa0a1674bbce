// QCPieceFilter: the shared body of the decompression and decryption
// stages. Both read length-prefixed pieces (a 4-byte little-endian count
// L, then L packed bytes), gather each piece into their plug-in's input
// buffer, decode it when complete and hand the result on as one block,
// after rewriting the header they were given for it.
//
// Every piece carries its own count: bytes that follow a decoded piece
// under the same header begin a new count. A piece that announces more
// than the plug-in's buffer holds is damage, and so is one that does not
// decode; after damage the rest of the stream is swallowed here.
#ifndef QCPACK_UNPACK_PIECE_FILTER_H_
#define QCPACK_UNPACK_PIECE_FILTER_H_

#include <cstdint>
#include <cstring>

#include "components/component.h"
#include "records/byte_gather.h"
#include "records/endian.h"
#include "qcpack/settings.h"
#include "qcpack/unpacker.h"
#include "unpack/unpack_filter.h"

// What differs between the two stages.
struct QCDecompressTraits {
  using Component = QCoDecComponent;
  using PlugIn = QCoDec;
  static constexpr const char* kName = "CMP";
  static constexpr uint16_t kStageBit = MEDIA_COMPRESSED;
  static uint16_t& Algorithm(QC_STREAM& h) { return h.compressionAlgorithm; }
  static int Allocate(Component& c, PlugIn** p) { return c.AllocateCoDec(p); }
  static void Free(Component& c, PlugIn* p) { c.FreeCoDec(p); }
  static void Open(PlugIn* p) { p->Open(CODEC_MODE_UNPACK); }
  // Reset hands the plug-in nothing of a half-gathered piece.
  static uint32_t ResetLength(uint32_t) { return 0; }
  static constexpr bool kTakesKeyRing = false;
  static constexpr bool kMayLackKey = false;
  // A codec's window may run across the stored frames between its pieces.
  static constexpr bool kSeesStoredFrames = true;
};

struct QCDecryptTraits {
  using Component = QEnDecComponent;
  using PlugIn = QEnDec;
  static constexpr const char* kName = "ENC";
  static constexpr uint16_t kStageBit = MEDIA_ENCRYPTED;
  static uint16_t& Algorithm(QC_STREAM& h) { return h.encryptionAlgorithm; }
  static int Allocate(Component& c, PlugIn** p) { return c.AllocateEnDec(p); }
  static void Free(Component& c, PlugIn* p) { c.FreeEnDec(p); }
  // The unpacker has no key to give; the cipher finds its own.
  static void Open(PlugIn* p) { p->Open(CODEC_MODE_UNPACK, QString()); }
  // Reset hands the plug-in the part of a piece gathered so far.
  static uint32_t ResetLength(uint32_t gathered) { return gathered; }
  // An unpacker with keys of its own hands its ring to the cipher.
  static constexpr bool kTakesKeyRing = true;
  // A piece may fail for want of its key; the cipher tells.
  static constexpr bool kMayLackKey = true;
  static constexpr bool kSeesStoredFrames = false;
};

template <typename Traits>
class QCPieceFilter : public QCUnpackFilter {
 public:
  using PlugIn = typename Traits::PlugIn;

  explicit QCPieceFilter(QCUnpackEngine* owner) : QCUnpackFilter(owner) {}
  ~QCPieceFilter() override { ReleasePlugIn(); }

  void Reset() override;
  // Passes the header on first, then sets the plug-in up for the header's
  // algorithm; a failed set-up is damage. A stream's first header tells the
  // plug-in that a stream begins (ResetState).
  // REQUIRES: header stays valid until the next Header or Reset: decoded
  // pieces rewrite its length and clear the stage's bit in it.
  void Header(QC_STREAM* header) override;
  // Reads counts and packed bytes off the list's blocks (advancing them),
  // gathering into the plug-in's buffer only a piece that straddles blocks;
  // each decoded piece goes on as one block of the plug-in's memory, valid
  // until the plug-in's next call. Empties the list.
  // REQUIRES: Header() came first; after damage the rest is swallowed.
  void Data(QCDataBlockList* list) override;
  // A piece still half read stays so: the engine decides what that means.
  void EndOfData() override { NextStage()->EndOfData(); }
  void Corrupt(QC_STREAM* marker) override { NextStage()->Corrupt(marker); }

  // Set-up for an algorithm; a plug-in of the same number stays held.
  // Nonzero when ready. The stage owns the plug-in until ReleasePlugIn or
  // its destruction.
  int SetUp(uint16_t algorithm);
  void ReleasePlugIn();

  // A frame stored unchanged: its header and bytes pass on untouched.
  // REQUIRES: h stays valid until the next Header or BeginStoredPiece.
  void BeginStoredPiece(QC_STREAM* h) {
    if (h->firstPiece != 0) streamBegins = true;
    header = h;
    ready = false;
    damaged = false;
    storedLeft = 0;
    // The plug-in of the stream's frames so far sees the stored frame's
    // bytes when it asks for them (QC_OPTION_STORED_FRAME).
    if (Traits::kSeesStoredFrames && plugIn != nullptr && !streamBegins && plugIn->IsOpen() &&
        plugIn->SetOption(QC_OPTION_STORED_FRAME, long(h->streamLength)) == 0 && h->streamLength != 0 &&
        h->streamLength <= frameCapacity) {
      storedLeft = uint32_t(h->streamLength);
      gathered = 0;
    }
    NextStage()->Header(h);
  }
  // The next piece must restore exactly this many bytes (a frame's plain
  // size); 0 lets it restore any number. Holds for one piece.
  void ExpectPlainLength(uint32_t length) { expectedPlain = length; }
  // The unpacker's own key ring (QCUnpackKeyRing::Handle), 0 for the
  // process-wide one; handed to the plug-in where the next stream begins.
  void UseKeyRing(long handle) { keyRing = handle; }
  // The plug-in marks its pieces, and the last one decoded of this stream
  // was not marked as the stream's last: the stream cannot end here whole.
  bool EndedWithoutFinalPiece() const { return lastPiece == LastPiece::kNotFinal; }
  // ... and the last one decoded was marked as the stream's last.
  bool EndedWithFinalPiece() const { return lastPiece == LastPiece::kFinal; }
  // Part of a piece has been read and the rest has not come.
  bool HoldsPartialPiece() const override {
    return ready && !damaged && (!count.Empty() || gathered != 0);
  }

 private:
  void StartPiece() { gathered = 0, frameLength = 0, storedLeft = 0, count.Clear(); }
  // A stored frame's bytes, copied as they pass into the plug-in's buffer,
  // then handed to it whole.
  void GatherStored(const QCDataBlockList& list);
  // Reads count bytes off the front of the block. True once the count is whole.
  bool ReadCount(QCDataBlock* block);
  // Decodes the gathered piece, or frameLength bytes in place at packed.
  void DecodeFrame(unsigned char* packed = nullptr);
  // A marker for the stream, standing for cause (QCMarkerCause).
  void ReportDamage(int cause = 0);
  void BeginStreamInPlugIn();

  typename Traits::Component component;
  PlugIn* plugIn = nullptr;
  bool ready = false;    // set up for the current header's algorithm
  bool damaged = false;  // the stream is damaged: swallow the rest of it
  QC_STREAM* header = nullptr;  // the record rewritten for the next stage
  unsigned char* frameBuffer = nullptr;
  uint32_t frameCapacity = 0;
  uint32_t gathered = 0;
  uint32_t frameLength = 0;
  QCByteGather<4> count;  // the piece's count, little-endian
  bool inPlace = false;  // the plug-in has QC_CAPABILITY_INPUT_IN_PLACE
  uint32_t expectedPlain = 0;
  uint32_t storedLeft = 0;  // of the stored frame the plug-in asked for
  bool streamBegins = true;  // the plug-in is told at the next set-up
  // What the plug-in said of the last piece it decoded in this stream.
  enum class LastPiece { kNone, kUnknown, kNotFinal, kFinal } lastPiece = LastPiece::kNone;
  long keyRing = 0;
  long keyRingGiven = 0;  // the ring the held plug-in was given
};

template <typename Traits>
int QCPieceFilter<Traits>::SetUp(uint16_t algorithm) {
  if (plugIn != nullptr && plugIn->GetAlgorithm() != algorithm) ReleasePlugIn();
  if (plugIn == nullptr) {
    if (component.Initialize(QString(Traits::kName), algorithm) == 0) return 0;
    if (Traits::Allocate(component, &plugIn) != 0) {
      plugIn = nullptr;
      return 0;
    }
    Traits::Open(plugIn);
    frameBuffer = nullptr;
    frameCapacity = 0;
    plugIn->GetInputBuffer(&frameBuffer, &frameCapacity);
    if (frameBuffer == nullptr) frameCapacity = 0;
    inPlace = (plugIn->GetCapabilities() & QC_CAPABILITY_INPUT_IN_PLACE) != 0;
  }
  return plugIn->IsOpen();
}

template <typename Traits>
void QCPieceFilter<Traits>::BeginStreamInPlugIn() {
  if (Traits::kTakesKeyRing && keyRing != keyRingGiven) {
    plugIn->SetOption(QC_OPTION_UNPACK_KEY_RING, keyRing);
    keyRingGiven = keyRing;
  }
  plugIn->ResetState();
  lastPiece = LastPiece::kNone;
}

template <typename Traits>
void QCPieceFilter<Traits>::ReleasePlugIn() {
  if (plugIn == nullptr) return;
  if (plugIn->IsOpen()) plugIn->Close();
  Traits::Free(component, plugIn);
  plugIn = nullptr;
  frameBuffer = nullptr;
  frameCapacity = 0;
  keyRingGiven = 0;
}

template <typename Traits>
void QCPieceFilter<Traits>::Header(QC_STREAM* h) {
  header = h;
  NextStage()->Header(h);
  damaged = false;
  if (h->firstPiece != 0) streamBegins = true;
  ready = SetUp(Traits::Algorithm(*h)) != 0;
  if (ready) {
    if (streamBegins) BeginStreamInPlugIn();
    streamBegins = false;
    StartPiece();
  } else {
    ReportDamage();
  }
}

template <typename Traits>
bool QCPieceFilter<Traits>::ReadCount(QCDataBlock* block) {
  uint64_t n = block->length;
  const bool whole = count.Take(&block->data, &n);
  block->length = static_cast<uint32_t>(n);
  if (whole) frameLength = qcpack::Load32(count.Bytes());
  return whole;
}

template <typename Traits>
void QCPieceFilter<Traits>::Data(QCDataBlockList* list) {
  if (damaged) {
    list->Empty();
    return;
  }
  if (!ready) {
    if (storedLeft != 0) GatherStored(*list);
    NextStage()->Data(list);
    return;
  }
  for (QCDataBlock* b = list->First(); b != nullptr; b = QCDataBlockList::Next(b)) {
    for (;;) {
      if (!count.Whole()) {
        if (!ReadCount(b)) break;  // the count goes on in the next block
        if (frameLength > frameCapacity) {
          // The piece cannot fit the plug-in's buffer: it was not written
          // by a packer with this plug-in.
          ReportDamage();
          list->Empty();
          return;
        }
      }
      if (inPlace && gathered == 0 && b->length >= frameLength) {
        // The whole piece is in this block: decode it where it lies.
        unsigned char* packed = b->data;
        b->data += frameLength;
        b->length -= frameLength;
        DecodeFrame(packed);
      } else {
        uint32_t k = frameLength - gathered;
        if (k > b->length) k = b->length;
        std::memcpy(frameBuffer + gathered, b->data, k);
        gathered += k;
        b->data += k;
        b->length -= k;
        if (gathered != frameLength) break;  // the block is used up
        DecodeFrame();
      }
      if (damaged) {
        list->Empty();
        return;
      }
      StartPiece();
      if (b->length == 0) break;
    }
  }
  list->Empty();
}

template <typename Traits>
void QCPieceFilter<Traits>::GatherStored(const QCDataBlockList& list) {
  for (const QCDataBlock* b = list.First(); b != nullptr && storedLeft != 0; b = QCDataBlockList::Next(b)) {
    const uint32_t k = b->length < storedLeft ? b->length : storedLeft;
    std::memcpy(frameBuffer + gathered, b->data, k);
    gathered += k;
    storedLeft -= k;
  }
  if (storedLeft != 0) return;
  QC_CODEC_DATA io = {0, nullptr, gathered, frameBuffer};
  plugIn->Decode(&io);  // its output is the bytes passed on already
  gathered = 0;
}

template <typename Traits>
void QCPieceFilter<Traits>::DecodeFrame(unsigned char* packed) {
  QC_CODEC_DATA io = {0, nullptr, packed != nullptr ? frameLength : gathered,
                      packed != nullptr ? packed : frameBuffer};
  int failed = plugIn->Decode(&io);
  gathered = 0;
  // A frame of a framed stream must restore exactly the size its frame
  // header names.
  const uint32_t expected = expectedPlain;
  expectedPlain = 0;
  if (failed != 0 || (io.plainData == nullptr && io.plainLength != 0) ||
      (expected != 0 && io.plainLength != expected)) {
    long noKey = 0;
    const bool keyLacking = Traits::kMayLackKey && failed != 0 &&
                            plugIn->GetOption(QC_OPTION_NO_KEY, &noKey) == 0 && noKey == 1;
    ReportDamage(keyLacking ? QC_MARKER_NO_KEY : QC_MARKER_DAMAGE);
    return;
  }
  long final = 0;
  lastPiece = plugIn->GetOption(QC_OPTION_FINAL_PIECE, &final) != 0 ? LastPiece::kUnknown
              : final != 0                                           ? LastPiece::kFinal
                                                                     : LastPiece::kNotFinal;
  header->mediaAttributes &= ~Traits::kStageBit;
  header->streamLength = io.plainLength;
  QCLocalBlockList<1> decoded;
  decoded.AppendLocal(io.plainData, io.plainLength);
  NextStage()->Data(&decoded);
}

template <typename Traits>
void QCPieceFilter<Traits>::ReportDamage(int cause) {
  damaged = true;
  QC_STREAM marker = MakeDamageMarker(Traits::kStageBit);
  if (plugIn == nullptr && header != nullptr) Traits::Algorithm(marker) = Traits::Algorithm(*header);
  if (cause != QC_MARKER_DAMAGE) NextMarkerCause(cause);
  NextStage()->Corrupt(&marker);
}

template <typename Traits>
void QCPieceFilter<Traits>::Reset() {
  if (plugIn != nullptr) {
    QC_CODEC_DATA io = {0, nullptr, Traits::ResetLength(gathered), frameBuffer};
    plugIn->Decode(&io);
  }
  streamBegins = true;
  ready = false;
  damaged = false;
  expectedPlain = 0;
  StartPiece();
}

class QCDecompressFilter : public QCPieceFilter<QCDecompressTraits> {
 public:
  using QCPieceFilter::QCPieceFilter;
};

class QCDecryptFilter : public QCPieceFilter<QCDecryptTraits> {
 public:
  using QCPieceFilter::QCPieceFilter;
};

#endif  // QCPACK_UNPACK_PIECE_FILTER_H_
