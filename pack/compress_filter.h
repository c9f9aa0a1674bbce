// QCCompressFilter: cuts each stream into frames and compresses them.
//
// Each frame goes on as one list: the engine's 24-byte frame header, then
// the frame's data (compressed bytes, or the plain bytes of a stored
// frame). A stream that fits in its first buffer and does not shrink by
// more than a frame header goes on unframed, as it came. While the host's
// throttle is on, every block becomes a stored frame without a copy.
#ifndef QCPACK_PACK_COMPRESS_FILTER_H_
#define QCPACK_PACK_COMPRESS_FILTER_H_

#include <cstdint>

#include "components/component.h"
#include "pack/pack_filter.h"
#include "qcpack/throttle.h"

class QCCompressFilter : public QCPackFilter {
 public:
  explicit QCCompressFilter(QCPackEngine* owner);
  ~QCCompressFilter() override;

  // Obtains and opens the plug-in for the engine's compressionId. Nonzero
  // when ready.
  int SetUp();

  // Stamps compressionAlgorithm into the engine's current header.
  void BeginStream() override;
  // Sends every frame of the list at once; nothing waits between calls.
  void Data(QCDataBlockList* list) override;
  void EndOfData() override;

 private:
  void GatherAndSend(QCDataBlockList* list);
  void SendThrottled(QCDataBlockList* list);
  void SendBuffer() { SendBuffer(frameBuffer, gathered); }
  // Encodes n plain bytes at plain: our gathered buffer, or the caller's
  // bytes in place when the plug-in reads them there.
  void SendBuffer(unsigned char* plain, uint32_t n);
  void SendFrame(unsigned char* data, uint32_t length);
  void SendUnframed(QCDataBlockList* blocks);
  // Nothing of the current stream has gone out yet and n bytes are all of it.
  bool IsWholeStream(uint64_t n) const;

  QCoDecComponent component;
  QCoDec* codec = nullptr;
  unsigned char* frameBuffer = nullptr;
  uint32_t frameCapacity = 0;
  uint32_t gathered = 0;
  bool inPlace = false;  // the plug-in has QC_CAPABILITY_INPUT_IN_PLACE
  const QDataThrottle* throttle = nullptr;
};

#endif  // QCPACK_PACK_COMPRESS_FILTER_H_
