// Where a cipher's pieces stand in their stream, for the ciphers that bind
// each piece to its stream and its place in it (encryption 1 to 4).
//
// Packing: every stream gets a random identifier, its pieces are counted
// from 0, the stage says which one is the last (QC_OPTION_FINAL_PIECE),
// and nothing is sealed after it. Unpacking: once a stage has begun a
// stream (ResetState), the first piece must have index 0 and fixes the
// identifier, each next one must have the next index and the same
// identifier, and nothing may follow the last; before that (a stage
// unaware of the protocol) pieces are not held to a place.
#ifndef QCPACK_PLUGINS_PIECE_STREAM_H_
#define QCPACK_PLUGINS_PIECE_STREAM_H_

#include <cstdint>

namespace qcpack {

constexpr uint32_t kStreamIdSize = 16;

class PieceStream {
 public:
  // Packing.
  // A new stream: a new identifier, the index back to 0.
  void BeginPacking();
  // An identifier was drawn, the last piece is not out, and the index is
  // not spent.
  bool CanSeal() const { return ready_ && !ended_ && next_ != UINT64_MAX; }
  void SetFinalNext(bool final) { finalNext_ = final; }
  bool finalNext() const { return finalNext_; }
  const unsigned char* id() const { return id_; }
  uint64_t nextIndex() const { return next_; }
  // The piece of nextIndex() is out; after the last one, the stream ends.
  void Sealed();

  // Unpacking.
  // A stage began a stream: from now on pieces are held to their place.
  void CheckOrder() { checkOrder_ = true; }
  bool checksOrder() const { return checkOrder_; }
  // A new stream: no piece of it opened yet.
  void BeginUnpacking();
  // Whether a piece of this identifier and index may come next.
  bool Fits(const unsigned char* id, uint64_t index) const;
  // A piece that fits opened: the stream goes on after it.
  void Opened(const unsigned char* id, uint64_t index, bool final);
  // Whether a piece of this stream opened since it began (order checked).
  bool started() const { return started_; }
  // The final flag of the piece last opened: 0, 1, or -1 when none.
  int lastFinal() const { return lastFinal_; }
  void ForgetLastFinal() { lastFinal_ = -1; }

  // What QC_OPTION_FINAL_PIECE reads in the given mode: whether the next
  // piece is the last (packing), or whether the last piece opened was
  // (unpacking). False when there is nothing to say.
  bool FinalOption(int mode, long* value) const;
  // Closed: nothing is sealed until the next BeginPacking.
  void Close();

 private:
  unsigned char id_[kStreamIdSize] = {};
  uint64_t next_ = 0;
  bool ready_ = false;      // packing: an identifier was drawn
  bool finalNext_ = false;  // packing: the next piece is the last
  bool ended_ = false;      // the last piece is out, or was opened
  bool checkOrder_ = false;
  bool started_ = false;
  int lastFinal_ = -1;
};

}  // namespace qcpack

#endif  // QCPACK_PLUGINS_PIECE_STREAM_H_
