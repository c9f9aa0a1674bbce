#include "unpack/unpack_engine.h"

#include <algorithm>
#include <cassert>

#include "records/data_block.h"
#include "records/endian.h"
#include "unpack/frame_reader.h"
#include "unpack/output_filter.h"
#include "unpack/piece_filter.h"
#include "unpack/stored_checksum_filter.h"
#include "unpack/verify_filter.h"

namespace {
bool IsClosingHeader(const QC_STREAM* h) {
  return h->streamLength == 0 && (h->mediaAttributes & MEDIA_VARIABLE_END) != 0;
}
}  // namespace

QCUnpackEngine::QCUnpackEngine()
    : verifyFilter(new QCChecksumVerifyFilter(this, &verifyGroup)),
      decryptFilter(new QCDecryptFilter(this)),
      frameReader(new QCFrameReader(this)),
      decompressFilter(new QCDecompressFilter(this)),
      storedChecksumFilter(new QCStoredChecksumFilter(this)),
      outputFilter(new QCUnpackOutputFilter(this)) {
  filters.ownsItems = false;
  frameReader->SetDecoder(decompressFilter.get());
}

QCUnpackEngine::~QCUnpackEngine() { filters.Empty(); }

int QCUnpackEngine::Init(QCStreamUnpacker* unpacker) {
  owner = unpacker;
  return 0;
}

// ---- The host's inputs: each is one transition -------------------------

void QCUnpackEngine::Header(const QC_STREAM* header) {
  if ((header->mediaAttributes & MEDIA_SEALED) && header->ComputeHeaderChecksum() != header->headerChecksum) {
    BadSealedHeader(header);
    return;
  }
  if (header->streamId == QC_STREAM_ID_CRPT) {
    StoredMarker(header);
    return;
  }
  if (header->streamId == QC_STREAM_ID_CSUM) {
    if (phase == QCStreamPhase::kChecksumStream && header->firstPiece == 0 && variableOpen &&
        (header->mediaAttributes & MEDIA_VARIABLE)) {
      ContinueStream(header);  // a host's "CSUM" stream in pieces
      return;
    }
    if (phase == QCStreamPhase::kInStream) LeaveStream(Ending::kChecksumFollows);
    // A damaged stream's "CSUM" stream goes with it.
    if (phase == QCStreamPhase::kDiscarding && discardTakesChecksum) {
      discardTakesChecksum = false;
      return;
    }
    if (phase == QCStreamPhase::kChecksumStream) LeaveStream(Ending::kChecksumFollows);
    OpenChecksumStream(header);
    return;
  }
  // A later piece continues only the stream under way, while its pieces
  // still come with headers.
  const bool ofStreamUnderWay = header->streamId == streamId;
  const bool continues = header->firstPiece == 0 && phase == QCStreamPhase::kInStream &&
                         ofStreamUnderWay && variableOpen;
  // The closing header of a framed stream opens nothing, even marked as a
  // first piece: it flushes the stream under way when it is that stream's,
  // and otherwise ends whatever is under way and leaves the unpacker
  // between streams. Opened, it would be a framed stream whose frames never
  // come, reported at the next header.
  if (header->firstPiece != 0 && header->compressionAlgorithm == FRAMED_STREAM_ALGORITHM &&
      IsClosingHeader(header)) {
    const bool flushesStreamUnderWay = phase == QCStreamPhase::kInStream && ofStreamUnderWay;
    LeaveStream(flushesStreamUnderWay ? Ending::kFlushed : Ending::kNextStream);
    return;
  }
  // A header of a whole stream opens it, marked as first or not: a stream
  // that is not in pieces has only one.
  if (!continues && (header->firstPiece != 0 || !(header->mediaAttributes & MEDIA_VARIABLE))) {
    LeaveStream(Ending::kNextStream);
    OpenStream(header);
    return;
  }
  // A whole stream that its host flushed after some of its bytes is closed
  // by the same header as a stream of pieces.
  if (header->firstPiece == 0 && phase == QCStreamPhase::kInStream && ofStreamUnderWay &&
      IsClosingHeader(header)) {
    LeaveStream(Ending::kFlushed);
    return;
  }
  if (continues) {
    if (IsClosingHeader(header)) {
      LeaveStream(Ending::kFlushed);
    } else {
      ContinueStream(header);
    }
    return;
  }
  if (phase == QCStreamPhase::kDiscarding && ofStreamUnderWay) return;
  // A header that announces nothing carries nothing to lose (the closing
  // header of a flush after the stream had ended).
  if (header->streamLength == 0) return;
  if (phase == QCStreamPhase::kInStream) {
    // A piece out of place inside the stream under way: that stream is
    // broken here, and the piece goes with its rest.
    QC_STREAM marker = MakeDamageMarker(framed ? MEDIA_COMPRESSED : MEDIA_CHECKSUMMED);
    Damage(&marker);
    return;
  }
  // A piece whose stream is not under way is never a stream of its own.
  LeaveStream(Ending::kNextStream);
  ReportStray(header->streamId);
}

void QCUnpackEngine::Data(unsigned char* data, unsigned long length) {
  uint64_t n = length;
  while (n != 0) {
    switch (phase) {
      case QCStreamPhase::kIdle:  // nothing under way (after a reset): dropped
      case QCStreamPhase::kDiscarding:
      case QCStreamPhase::kStray:
        return;
      case QCStreamPhase::kBetweenStreams:
        ReportStray(0);
        return;
      case QCStreamPhase::kChecksumStream:
      case QCStreamPhase::kInStream: {
        // A whole stream without pieces ends with the bytes its header
        // announced; anything after them belongs to no stream.
        const bool bounded = !tails && !piecewise;
        // Invariant: a bounded stream with nothing left has already ended.
        assert(!bounded || bytesLeft != 0);
        if (bounded && bytesLeft == 0) {
          LeaveStream(Ending::kNextStream);
          continue;
        }
        const uint64_t k = bounded ? std::min(n, bytesLeft) : n;
        const QCStreamPhase feeding = phase;
        Feed(data, k);
        const uint64_t counted = std::min(k, bytesLeft);
        bytesLeft -= counted;
        data += k;
        n -= k;
        if (phase != feeding) return;
        if (counted != 0 && bytesLeft == 0) FirstStage()->EndOfData();
        if (framed && frameReader->BytesBeyondEnd()) {
          LeaveStream(Ending::kNextStream);
          ReportStray(0);
          return;
        }
        if (bounded && bytesLeft == 0) LeaveStream(Ending::kNextStream);
        break;
      }
    }
  }
}

void QCUnpackEngine::Reset() {
  verifyGroup.Abandon();
  filters.Empty();
  verifyFilter->Reset();
  decryptFilter->Reset();
  frameReader->Reset();
  decompressFilter->Reset();
  storedChecksumFilter->Reset();
  outputFilter->Reset();
  phase = QCStreamPhase::kIdle;
  bytesLeft = 0;
  variableOpen = false;
  lengthPending = false;
  discardTakesChecksum = false;
  nextMarkerCause = QC_MARKER_DAMAGE;
}

void QCUnpackEngine::EndOfInput() {
  LeaveStream(Ending::kEndOfInput);
  // A checksummed stream whose "CSUM" stream never came.
  if (verifyGroup.HoldsBytes()) {
    QC_STREAM marker = MakeDamageMarker(MEDIA_CHECKSUMMED);
    MarkLastStream(&marker);
  }
  Reset();
}

// ---- Transitions ---------------------------------------------------------

void QCUnpackEngine::OpenStream(const QC_STREAM* header) {
  phase = QCStreamPhase::kInStream;
  currentHeader.CopyFrom(header);
  currentHeader.firstPiece = 1;
  const uint16_t media = header->mediaAttributes;
  streamId = header->streamId;
  framed = header->compressionAlgorithm == FRAMED_STREAM_ALGORITHM;
  piecewise = (media & MEDIA_VARIABLE) != 0;
  tails = framed || (media & (MEDIA_ENCRYPTED | MEDIA_COMPRESSED)) != 0;
  variableOpen = piecewise;
  endMarked = !piecewise || (media & MEDIA_VARIABLE_END) != 0;
  bytesLeft = header->streamLength;
  discardTakesChecksum = false;

  headerShown = false;
  lengthPending = framed || (media & MEDIA_EMBEDDED_LENGTH) != 0;
  ownHeaderFirst = !framed && lengthPending && !piecewise;
  presetLength = 0;
  lengthRecord.Clear();
  lengthHeader.InitQC_STREAM();
  lengthHeader.streamId = header->streamId;
  lengthHeader.fsAttributes = header->fsAttributes;
  lengthHeader.firstPiece = 1;

  // Checksummed streams are verified together only when they follow one
  // another: one that is not checksummed means the "CSUM" stream of those
  // before it never came.
  if (media & MEDIA_CHECKSUMMED) {
    verifyGroup.BeginStream();
  } else {
    verifyGroup.Abandon();
  }
  BuildChain(currentHeader, /*checksumStream=*/false);
  FirstStage()->Header(&currentHeader);
  if (phase != QCStreamPhase::kInStream) return;
  // A stream that announces nothing and no pieces to come is whole now.
  if (bytesLeft == 0 && !variableOpen) {
    ShowStreamHeader();
    phase = QCStreamPhase::kBetweenStreams;
  }
}

void QCUnpackEngine::ContinueStream(const QC_STREAM* header) {
  // Each piece header announces the piece after it: the stage that reads
  // the host's pieces must stand between two of them.
  if (ChainHoldsPartialPiece(/*framesToo=*/false)) {
    QC_STREAM marker = MakeDamageMarker(decryptFilter->HoldsPartialPiece() ? MEDIA_ENCRYPTED
                                                                           : MEDIA_COMPRESSED);
    Damage(&marker);
    return;
  }
  currentHeader.CopyFrom(header);
  // The pieces of a stream's last Add carry MEDIA_VARIABLE_END; a piece
  // without MEDIA_VARIABLE is the last to have a header.
  variableOpen = (header->mediaAttributes & MEDIA_VARIABLE) != 0;
  if (!variableOpen || (header->mediaAttributes & MEDIA_VARIABLE_END)) endMarked = true;
  bytesLeft = header->streamLength;
  FirstStage()->Header(&currentHeader);
}

void QCUnpackEngine::OpenChecksumStream(const QC_STREAM* header) {
  phase = QCStreamPhase::kChecksumStream;
  currentHeader.CopyFrom(header);
  currentHeader.firstPiece = 1;
  // A host's own "CSUM" stream may have gone through the codecs like any
  // other: its value is read from what they restore.
  const uint16_t media = header->mediaAttributes;
  framed = header->compressionAlgorithm == FRAMED_STREAM_ALGORITHM;
  piecewise = (media & MEDIA_VARIABLE) != 0;
  tails = framed || (media & (MEDIA_ENCRYPTED | MEDIA_COMPRESSED)) != 0;
  variableOpen = piecewise;
  bytesLeft = header->streamLength;
  BuildChain(currentHeader, /*checksumStream=*/true);
  FirstStage()->Header(&currentHeader);
  if (phase == QCStreamPhase::kChecksumStream && bytesLeft == 0 && !variableOpen) FinishChecksumStream();
}

void QCUnpackEngine::FinishChecksumStream() {
  assert(phase == QCStreamPhase::kChecksumStream);
  phase = QCStreamPhase::kBetweenStreams;
  const bool whole = storedChecksumFilter->Whole() && !ChainHoldsPartialPiece(true) &&
                     !(DecryptsInChain() && decryptFilter->EndedWithoutFinalPiece());
  if (!verifyGroup.HoldsBytes()) return;  // nothing checksummed to compare
  // A stored value that did not arrive whole cannot vouch for the stream.
  bool matches = false;
  if (whole) {
    matches = verifyGroup.CompareAndEnd(storedChecksumFilter->Value());
  } else {
    verifyGroup.Abandon();
  }
  if (!matches) {
    QC_STREAM marker = MakeDamageMarker(MEDIA_CHECKSUMMED);
    MarkLastStream(&marker);
  }
}

uint16_t QCUnpackEngine::CutShortBit(Ending how) const {
  if (ChainHoldsPartialPiece(/*framesToo=*/false)) {
    return decryptFilter->HoldsPartialPiece() ? MEDIA_ENCRYPTED : MEDIA_COMPRESSED;
  }
  // A cipher that marks its pieces tells where its stream ends: pieces cut
  // off after one that is not the last are lost. Only a flush ends a stream
  // of such pieces before its last.
  if (how != Ending::kFlushed && DecryptsInChain() && decryptFilter->EndedWithoutFinalPiece()) {
    return MEDIA_ENCRYPTED;
  }
  // A framed stream ends with its final frame; a flushed one between two
  // frames.
  if (framed && (how == Ending::kFlushed ? frameReader->InsideFrame() : !frameReader->Ended())) {
    return MEDIA_COMPRESSED;
  }
  if (lengthPending && !lengthRecord.Empty()) return MEDIA_CHECKSUMMED;  // a record half come
  if (how == Ending::kFlushed) return 0;
  const uint16_t stageBit = (currentHeader.mediaAttributes & MEDIA_ENCRYPTED) ? MEDIA_ENCRYPTED
                                                                             : MEDIA_CHECKSUMMED;
  // A stream of pieces whose end never came was abandoned or cut. A cipher
  // that marks its pieces says where the end is, whatever the headers say
  // (a stream of cipher pieces alone has no end marking on its headers).
  const bool lastPieceSeen = DecryptsInChain() && decryptFilter->EndedWithFinalPiece();
  if (!framed && !endMarked && !lastPieceSeen && how != Ending::kChecksumFollows) return stageBit;
  // The bytes a header announced did not all come. The piece headers of a
  // stream of plain pieces repeat the whole stream's length, so they count
  // nothing; and a whole plain stream that its host abandoned for the next
  // one keeps what it had, as a flushed one does.
  const bool countsItsBytes = tails || !piecewise;
  const bool abandonedByHost = !tails && how == Ending::kNextStream;
  if (bytesLeft != 0 && countsItsBytes && !abandonedByHost) return stageBit;
  return 0;
}

void QCUnpackEngine::LeaveStream(Ending how) {
  switch (phase) {
    case QCStreamPhase::kIdle:
    case QCStreamPhase::kBetweenStreams:
      return;
    case QCStreamPhase::kDiscarding:
    case QCStreamPhase::kStray:
      // What a damaged stream folded in the call that found the damage is
      // never held against the next one.
      verifyGroup.Abandon();
      phase = QCStreamPhase::kBetweenStreams;
      return;
    case QCStreamPhase::kChecksumStream:
      FinishChecksumStream();
      return;
    case QCStreamPhase::kInStream:
      break;
  }
  if (const uint16_t bit = CutShortBit(how)) {
    QC_STREAM marker = MakeDamageMarker(bit);
    Damage(&marker);
    if (how != Ending::kChecksumFollows) phase = QCStreamPhase::kBetweenStreams;
    return;
  }
  // The stream ended whole: the host sees it even when nothing came.
  ShowStreamHeader();
  // No "CSUM" stream follows a stream cut short by its host or flushed:
  // the next stream is verified on its own.
  const bool short_ = !piecewise && !tails && bytesLeft != 0;
  if (how == Ending::kFlushed || short_) verifyGroup.Abandon();
  phase = QCStreamPhase::kBetweenStreams;
}

void QCUnpackEngine::BadSealedHeader(const QC_STREAM* header) {
  // The record changed after it was sealed: nothing in it can be trusted
  // but what sits beside it, firstPiece. A header of the stream under way
  // breaks that stream; any other is a stream of its own, lost.
  const bool ofStreamUnderWay =
      header->firstPiece == 0 && header->streamId != QC_STREAM_ID_CSUM &&
      (phase == QCStreamPhase::kInStream || phase == QCStreamPhase::kDiscarding);
  if (ofStreamUnderWay) {
    QC_STREAM marker = MakeDamageMarker(MEDIA_CHECKSUMMED);
    Damage(&marker);
    return;
  }
  if (header->streamId == QC_STREAM_ID_CSUM && phase != QCStreamPhase::kDiscarding) {
    // The "CSUM" stream of the stream before: its value cannot vouch.
    if (phase == QCStreamPhase::kInStream) LeaveStream(Ending::kChecksumFollows);
    if (phase == QCStreamPhase::kDiscarding) return;
    const bool checked = verifyGroup.HoldsBytes();
    LeaveStream(Ending::kNextStream);
    verifyGroup.Abandon();
    if (checked) {
      QC_STREAM marker = MakeDamageMarker(MEDIA_CHECKSUMMED);
      MarkLastStream(&marker);
    }
    phase = QCStreamPhase::kStray;
    return;
  }
  if (phase == QCStreamPhase::kDiscarding && discardTakesChecksum && header->streamId == QC_STREAM_ID_CSUM) {
    discardTakesChecksum = false;
    return;
  }
  LeaveStream(Ending::kNextStream);
  ReportStray(header->streamId);
}

void QCUnpackEngine::StoredMarker(const QC_STREAM* header) {
  // The packer stores a "CRPT" header where it could not encrypt a piece.
  QC_STREAM marker =
      MakeDamageMarker(header->mediaAttributes & MEDIA_ENCRYPTED ? MEDIA_ENCRYPTED : MEDIA_CHECKSUMMED);
  switch (phase) {
    case QCStreamPhase::kInStream:
      Damage(&marker);
      return;
    case QCStreamPhase::kBetweenStreams:
      verifyGroup.Abandon();
      MarkLastStream(&marker);
      phase = QCStreamPhase::kStray;
      return;
    case QCStreamPhase::kDiscarding:
    case QCStreamPhase::kStray:
      return;
    case QCStreamPhase::kIdle:
    case QCStreamPhase::kChecksumStream:
      LeaveStream(Ending::kNextStream);
      ReportStray(0);
      return;
  }
}

void QCUnpackEngine::ReportStray(uint32_t id) {
  verifyGroup.Abandon();
  QC_STREAM identifierOnly;
  identifierOnly.streamId = id;
  owner->UnpackedHeader(&identifierOnly);
  QC_STREAM marker = MakeDamageMarker(MEDIA_CHECKSUMMED);
  lastMarkerCause = QC_MARKER_DAMAGE;
  owner->UnpackedHeader(&marker);
  phase = QCStreamPhase::kStray;
}

void QCUnpackEngine::Damage(const QC_STREAM* marker) {
  const QCMarkerCause cause = nextMarkerCause;
  nextMarkerCause = QC_MARKER_DAMAGE;
  switch (phase) {
    case QCStreamPhase::kInStream:
      MarkLastStream(marker, cause);
      verifyGroup.Abandon();
      phase = QCStreamPhase::kDiscarding;
      discardTakesChecksum = true;
      return;
    case QCStreamPhase::kChecksumStream:
      // The stored value is lost: the checked stream cannot be vouched for.
      if (verifyGroup.HoldsBytes()) MarkLastStream(marker, cause);
      verifyGroup.Abandon();
      phase = QCStreamPhase::kStray;
      return;
    default:
      return;  // one marker per stream
  }
}

void QCUnpackEngine::MarkLastStream(const QC_STREAM* marker, QCMarkerCause cause) {
  if (!headerShown) {
    QC_STREAM identifierOnly;
    identifierOnly.streamId = streamId;
    owner->UnpackedHeader(&identifierOnly);
    headerShown = true;
  }
  lengthPending = false;
  QC_STREAM copy;
  copy.CopyFrom(marker);
  lastMarkerCause = cause;
  owner->UnpackedHeader(&copy);
}

void QCUnpackFilter::NextMarkerCause(int cause) {
  owner->NextMarkerCause(static_cast<QCMarkerCause>(cause));
}

// ---- Delivery --------------------------------------------------------------

void QCUnpackEngine::PresetStreamLength(uint64_t length) { presetLength = length; }

void QCUnpackEngine::ShowOwnHeader() {
  QC_STREAM shown;
  shown.CopyFrom(&currentHeader);
  shown.firstPiece = 1;
  shown.mediaAttributes &= ~(MEDIA_CHECKSUMMED | MEDIA_SEALED);
  owner->UnpackedHeader(&shown);
  headerShown = true;
}

void QCUnpackEngine::ShowStreamHeader() {
  if (!headerShown && (!lengthPending || ownHeaderFirst)) ShowOwnHeader();
  // A stream that ends before any bytes came: its length is what the frames
  // announced, or none.
  if (lengthPending && !headerShown) {
    lengthHeader.streamLength = presetLength;
    owner->UnpackedHeader(&lengthHeader);
    headerShown = true;
  }
  lengthPending = false;
}

void QCUnpackEngine::DeliverData(unsigned char* data, unsigned long length) {
  if (phase != QCStreamPhase::kInStream || length == 0) return;
  if (!headerShown && (!lengthPending || ownHeaderFirst)) ShowOwnHeader();
  if (lengthPending) {
    if (presetLength != 0) {
      lengthHeader.streamLength = presetLength;
    } else {
      // The record may arrive in any portions; it is whole before it counts.
      uint64_t n = length;
      if (!lengthRecord.Take(&data, &n)) return;
      length = static_cast<unsigned long>(n);
      QCLengthRecord record;
      std::copy(lengthRecord.Bytes(), lengthRecord.Bytes() + QCLengthRecord::kSize, record.Bytes());
      if (qcpack::Load16(record.Bytes() + 8) != record.ComputeCheckWord()) {
        QC_STREAM marker = MakeDamageMarker(MEDIA_CHECKSUMMED);
        Damage(&marker);
        return;
      }
      lengthHeader.streamLength = record.ValidLength();
    }
    lengthPending = false;
    headerShown = true;
    owner->UnpackedHeader(&lengthHeader);
  }
  if (length != 0) owner->UnpackedData(data, length);
}

// ---- The chain -------------------------------------------------------------

void QCUnpackEngine::BuildChain(const QC_STREAM& header, bool checksumStream) {
  filters.Empty();
  const bool isFramed = header.compressionAlgorithm == FRAMED_STREAM_ALGORITHM;
  const bool encrypted = (header.mediaAttributes & MEDIA_ENCRYPTED) != 0;
  const bool compressed = (header.mediaAttributes & MEDIA_COMPRESSED) != 0;
  // The packer checksums what leaves its codecs: framed and encrypted
  // streams are folded as they are stored, the others as restored.
  const bool foldFirst = isFramed || encrypted;
  if (!checksumStream && foldFirst) filters.AddItem(verifyFilter.get());
  if (encrypted) filters.AddItem(decryptFilter.get());
  if (isFramed) filters.AddItem(frameReader.get());
  if (isFramed || compressed) filters.AddItem(decompressFilter.get());
  if (checksumStream) {
    filters.AddItem(storedChecksumFilter.get());
    return;
  }
  if (!foldFirst) filters.AddItem(verifyFilter.get());
  filters.AddItem(outputFilter.get());
}

QCUnpackFilter* QCUnpackEngine::FirstStage() const {
  assert(filters.first != nullptr);
  return static_cast<QCUnpackFilter*>(filters.first);
}

bool QCUnpackEngine::DecryptsInChain() const {
  for (QListElement* s = filters.first; s != nullptr; s = s->next) {
    if (s == decryptFilter.get()) return true;
  }
  return false;
}

void QCUnpackEngine::UseKeyRing(long handle) { decryptFilter->UseKeyRing(handle); }

bool QCUnpackEngine::ChainHoldsPartialPiece(bool framesToo) const {
  for (QListElement* s = filters.first; s != nullptr; s = s->next) {
    if (s == frameReader.get() && !framesToo) continue;
    // Inside a framed stream the decoder's pieces are the frames.
    if (s == decompressFilter.get() && framed && !framesToo) continue;
    if (static_cast<const QCUnpackFilter*>(s)->HoldsPartialPiece()) return true;
  }
  return false;
}

void QCUnpackEngine::Feed(unsigned char* data, uint64_t length) {
  if (length == 0) return;
  HandOnRange(data, length, [this](QCDataBlockList* list) { FirstStage()->Data(list); });
}
