#include "unpack/verify_filter.h"

#include "unpack/unpack_engine.h"

void QCChecksumVerifyFilter::Reset() {
  checksum.Clear();
  verifying = 0;
  inChecksumStream = 0;
  storedChecksum = 0;
  storedBytesLeft = 0;
  lastVerifying = 0;
  checksumStreamEnded = 0;
}

void QCChecksumVerifyFilter::Header(QC_STREAM* header) {
  // A checksum stream that lost bytes never saw its end: it is compared
  // with what did arrive, as a short one is.
  if (inChecksumStream) FinishChecksumStream();
  checksumStreamEnded = 0;
  inChecksumStream = header->streamId == QC_STREAM_ID_CSUM;
  if (inChecksumStream) {
    verifying = 0;
    storedChecksum = 0;
    storedBytesLeft = 4;
    // The checksum stream is consumed here: nothing of it goes on, so the
    // host never sees it, whatever length it announces.
    if (header->streamLength == 0) FinishChecksumStream();
    return;
  }
  verifying = (header->mediaAttributes & MEDIA_CHECKSUMMED) != 0;
  header->mediaAttributes &= ~MEDIA_CHECKSUMMED;
  // Checksummed streams are verified together only when they follow one
  // another: a stream that was not checksummed in between means the
  // checksum stream of those before it never came (its header was
  // damaged), and holding their bytes against this one would report it.
  if (verifying && !lastVerifying) checksum.Clear();
  lastVerifying = verifying;
  // The closing header of a flushed variable stream: no "CSUM" stream
  // follows, so the next stream is checked on its own.
  if ((header->mediaAttributes & MEDIA_VARIABLE_END) && header->streamLength == 0) checksum.Clear();
  NextStage()->Header(header);
}

void QCChecksumVerifyFilter::Data(QCDataBlockList* list) {
  // Bytes beyond a checksum stream's end belong to no stream the host has.
  if (inChecksumStream || checksumStreamEnded) {
    if (inChecksumStream) ReadStoredChecksum(list);
    list->Empty();
    return;
  }
  if (!verifying) {
    NextStage()->Data(list);
    return;
  }
  // The bytes are folded after the stages below have read them (the host's
  // bytes stay valid for the whole call): a decryption stage then brings
  // them into the cache once, and the checksum reads them there instead of
  // making a pass of its own over memory first.
  constexpr size_t kHeld = 4;
  if (list->Count() > kHeld) {  // rare: fold in order first, as before
    for (QCDataBlock* b = list->First(); b != nullptr; b = QCDataBlockList::Next(b)) {
      checksum.Update(b->data, b->length);
    }
    NextStage()->Data(list);
    return;
  }
  const unsigned char* data[kHeld];
  unsigned long length[kHeld];
  size_t held = 0;
  for (QCDataBlock* b = list->First(); b != nullptr; b = QCDataBlockList::Next(b)) {
    data[held] = b->data, length[held] = b->length, ++held;
  }
  NextStage()->Data(list);
  for (size_t i = 0; i < held; ++i) checksum.Update(data[i], length[i]);
}

void QCChecksumVerifyFilter::ReadStoredChecksum(QCDataBlockList* list) {
  for (QCDataBlock* b = list->First(); b != nullptr && storedBytesLeft != 0;
       b = QCDataBlockList::Next(b)) {
    while (storedBytesLeft != 0 && b->length != 0) {
      storedChecksum ^= uint32_t(*b->data) << (8 * (4 - storedBytesLeft));
      --storedBytesLeft;
      ++b->data;
      --b->length;
    }
  }
}

void QCChecksumVerifyFilter::EndOfData() {
  if (!inChecksumStream) {
    // Bytes of the stream may still follow under its header (pieces after
    // the first of a stream whose end marking dropped its piece headers),
    // so verifying lasts until the next header.
    NextStage()->EndOfData();
    return;
  }
  FinishChecksumStream();
}

void QCChecksumVerifyFilter::FinishChecksumStream() {
  if (checksum.used && checksum.value != storedChecksum) {
    QC_STREAM marker = MakeDamageMarker(MEDIA_CHECKSUMMED);
    owner->ShowCheckedStream();
    owner->DeliverHeader(&marker);
  }
  checksum.Clear();
  inChecksumStream = 0;
  checksumStreamEnded = 1;
  verifying = 0;
}
