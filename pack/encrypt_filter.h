// QCEncryptFilter: encrypts the bytes that reach it as length-prefixed
// pieces: a 4-byte little-endian count N, then N encrypted bytes, each
// piece made from at most one buffer of plain bytes of one list.
//
// A buffer that the cipher fails to encrypt is never sent in the clear: a
// "CRPT" header with MEDIA_ENCRYPTED and no bytes stands in its place.
#ifndef QCPACK_PACK_ENCRYPT_FILTER_H_
#define QCPACK_PACK_ENCRYPT_FILTER_H_

#include <cstdint>

#include "components/component.h"
#include "pack/pack_filter.h"

class QCEncryptFilter : public QCPackFilter {
 public:
  explicit QCEncryptFilter(QCPackEngine* owner) : QCPackFilter(owner) {}
  ~QCEncryptFilter() override;

  // Obtains the plug-in for the engine's encryptionId and opens it with the
  // engine's key text, the only use of the key. Nonzero when ready.
  int SetUp();

  // Stamps encryptionAlgorithm into the engine's current header.
  void BeginStream() override;
  void Data(QCDataBlockList* list) override;
  void EndOfData() override;

 private:
  void SendBuffer() { SendBuffer(frameBuffer, gathered); }
  // Encodes n plain bytes at plain: our gathered buffer, or the caller's
  // bytes in place when the plug-in reads them there.
  void SendBuffer(unsigned char* plain, uint32_t n);

  QEnDecComponent component;
  QEnDec* endec = nullptr;
  unsigned char* frameBuffer = nullptr;
  uint32_t frameCapacity = 0;
  uint32_t gathered = 0;
  bool inPlace = false;  // the plug-in has QC_CAPABILITY_INPUT_IN_PLACE
};

#endif  // QCPACK_PACK_ENCRYPT_FILTER_H_
