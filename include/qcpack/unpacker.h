// QCStreamUnpacker: the class a host derives from to restore streams.
//
// The host replays what a packer handed out, in the same order: every
// header through PackedData(QC_STREAM*), every run of bytes through
// PackedData(unsigned char*, unsigned long). Restored streams come back
// through UnpackedHeader and UnpackedData, from inside PackedData. Damage
// is reported in-band: a header whose streamId is "CRPT" says that the
// stream delivered just before it is damaged; the one bit set in its
// mediaAttributes names what failed (MEDIA_CHECKSUMMED, MEDIA_COMPRESSED
// or MEDIA_ENCRYPTED), and LastMarkerCause() whether it is damage or the
// want of a key.
#ifndef QCPACK_UNPACKER_H_
#define QCPACK_UNPACKER_H_

#include "qcpack/export.h"
#include "qcpack/stream.h"

class QCUnpackEngine;
class QCUnpackKeyRing;

// What a "CRPT" marker stands for (QCStreamUnpacker::LastMarkerCause).
enum QCMarkerCause : int {
  // The stream is damaged: its stored bytes or headers were changed, cut,
  // moved or lost; the packer recorded a piece it could not encrypt; or its
  // codec or cipher is not registered.
  QC_MARKER_DAMAGE = 0,
  // A MEDIA_ENCRYPTED marker: the stream's pieces were not deciphered for
  // want of a key. No key of the unpacker's ring opens them, and none of
  // those tried has opened a piece made with the same key before: the key
  // is wrong or missing. The stored bytes may be whole: unpack them again
  // with the right key. (A piece changed in storage that is the first the
  // unpacker meets of its key looks the same; once a key has opened a
  // piece of that key, or of that stream, a piece that fails is damage.)
  QC_MARKER_NO_KEY = 1,
};

class QCPACK_EXPORT QCStreamUnpacker {
 public:
  QCStreamUnpacker();
  virtual ~QCStreamUnpacker();

  QCStreamUnpacker(const QCStreamUnpacker&) = delete;
  QCStreamUnpacker& operator=(const QCStreamUnpacker&) = delete;

  // A restored header, a length-carrying header, an identifier-only header
  // (just before a damage marker) or a damage marker ("CRPT"). Valid only
  // during the call.
  virtual void UnpackedHeader(QC_STREAM* header) = 0;
  // Restored bytes of the stream whose header came last; never empty.
  virtual void UnpackedData(unsigned char* data, unsigned long length) = 0;

  // Creates the engine; returns 0. A second call starts afresh.
  int InitQCStreamUnpacker();
  // Abandons whatever is under way (a framed stream too) and returns to the
  // state between streams; nothing is reported for what was abandoned, and
  // bytes that come before the next header are dropped.
  void ResetQCStreamUnpacker();
  // REQUIRES: InitQCStreamUnpacker() has been called.
  void PackedData(QC_STREAM* header);
  void PackedData(unsigned char* data, unsigned long length);
  // The packed input has ended (the last record of a replay, or a cut
  // one): a stream left open, a variable stream without its end piece, a
  // length record still pending or a checksum still expected is reported
  // with the usual marker. Afterwards the unpacker is between streams.
  // Hosts call it at the end of every replay.
  void EndOfPackedData();
  // Keys of this unpacker's own for the built-in ciphers, from the next
  // stream on; null goes back to the process-wide ring. Clearing the
  // process-wide ring then leaves this unpacker's streams alone.
  // REQUIRES: InitQCStreamUnpacker() has been called; ring stays alive
  // while this unpacker uses it.
  void UseKeyRing(const QCUnpackKeyRing* ring);
  // The cause of the last "CRPT" marker this unpacker gave: ask it from
  // UnpackedHeader when the marker comes, or later, until the next marker.
  // QC_MARKER_DAMAGE before any marker.
  QCMarkerCause LastMarkerCause() const;

 protected:
  QCUnpackEngine* engine;
};

#endif  // QCPACK_UNPACKER_H_
