// QCEncryptFilter: encrypts the bytes that reach it as length-prefixed
// pieces: a 4-byte little-endian count N, then N encrypted bytes, each
// piece made from at most one buffer of plain bytes of one list.
//
// A buffer that the cipher fails to encrypt is never sent in the clear: a
// "CRPT" header with MEDIA_ENCRYPTED and no bytes stands in its place.
//
// The cipher is told, before each piece, whether the piece is its
// stream's last (QC_OPTION_FINAL_PIECE): the last piece of the list that
// completes the stream's announced length. A flushed stream has no such
// piece.
#ifndef QCPACK_PACK_ENCRYPT_FILTER_H_
#define QCPACK_PACK_ENCRYPT_FILTER_H_

#include <cstdint>

#include "pack/codec_stage.h"

class QCEncryptFilter : public QCCodecStage<QCEncryptTraits> {
 public:
  explicit QCEncryptFilter(QCPackEngine* owner) : QCCodecStage(owner) {}

  // Sends every piece of the list at once and empties the list. Each piece
  // is reported to the engine before it goes on (EncryptedPiece, or
  // WithheldPiece ahead of a marker), which sets the piece header for it.
  // The lists handed on are this stage's and live for the call.
  // REQUIRES: BeginStream() for the current stream; the list's blocks stay
  // valid during the call; the next stage is done with each list when its
  // Data returns.
  void Data(QCDataBlockList* list) override;

 private:
  // Encodes n plain bytes at plain (our gathered buffer, or the caller's
  // bytes in place) and sends the piece. finalPiece: the piece ends the
  // stream. Sets gathered to 0.
  void SendBuffer(unsigned char* plain, uint32_t n, bool finalPiece);
};

#endif  // QCPACK_PACK_ENCRYPT_FILTER_H_
