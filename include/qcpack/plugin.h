// The codec and cipher plug-ins, and how hosts register their own.
//
// Stages obtain plug-ins by kind ("CMP" for compression, "ENC" for
// encryption) and number. The built-in plug-ins are registered on first
// use: compression 2750 (zstd or LZ4 frames), encryption 1 (AES-256-GCM)
// and 2 (ChaCha20-Poly1305), and 3 and 4, the same two to public-key
// recipients (qcpack/recipients.h). A host may add plug-ins under other
// numbers.
#ifndef QCPACK_PLUGIN_H_
#define QCPACK_PLUGIN_H_

#include <cstdint>

#include "qcpack/export.h"
#include "qcpack/qstring.h"

// The record handed to Encode and Decode. On entry one pair is filled in
// and the other is zero; on return the other pair names the result, which
// belongs to the plug-in and stays valid until its next call.
struct QC_CODEC_DATA {
  uint32_t plainLength;
  unsigned char* plainData;
  uint32_t packedLength;
  unsigned char* packedData;
};

// Capability bits of GetCapabilities.
enum : uint32_t {
  // Encode and Decode read their input wherever plainData / packedData
  // point, not only in the plug-in's own input buffer; the stages then hand
  // over a piece that lies whole in one block without copying it.
  QC_CAPABILITY_INPUT_IN_PLACE = 0x0001,
};

// Options the stages set before Encode and read after Decode. SetOption and
// GetOption return 0 for an option the plug-in knows, nonzero otherwise; a
// plug-in that knows none keeps the defaults and works as before.
enum : int {
  // SetOption(QC_OPTION_FINAL_PIECE, 1) before Encode: the piece about to
  // be encoded is the last of its stream (0: it is not). GetOption after
  // Decode: 1 when the piece just decoded was written as its stream's last,
  // 0 when it was not.
  QC_OPTION_FINAL_PIECE = 1,
  // GetOption after a Decode of a cipher that failed: 1 when the piece was
  // not opened for want of a key (none at hand for it, or none of those
  // tried opens it while none of them is known to be the piece's: a wrong
  // or missing key), 0 when the piece is damaged. The decryption stage
  // asks it to tell the host which of the two its marker stands for
  // (QCStreamUnpacker::LastMarkerCause); a cipher that does not know it
  // has every failure taken for damage.
  QC_OPTION_NO_KEY = 2,
  // Frames a compression stage stores as they are (their packed pair was
  // not smaller, or the stage was throttled), for a codec whose window runs
  // across them. Packing: SetOption(QC_OPTION_STORED_FRAME, n) after the
  // stage stored n bytes it did not hand to Encode (throttled). Unpacking:
  // SetOption(QC_OPTION_STORED_FRAME, n) where a stored frame of n bytes
  // begins; when it returns 0 and n fits the plug-in's input buffer, the
  // stage then hands the frame's n plain bytes to one Decode, whose output
  // it drops. A codec that does not know the option never sees them.
  QC_OPTION_STORED_FRAME = 3,
};

// Operations common to codecs and ciphers, in table order. GetName,
// GetVersion and GetMaxPackedLength describe the plug-in and the stages
// never call them; the stages read GetCapabilities once at set-up, set and
// read the options above, and call ResetState where a stream begins. The
// defaults serve a plug-in that keeps nothing from one piece to the next.
class QCPACK_EXPORT QCPlugIn {
 public:
  virtual ~QCPlugIn();

  virtual const char* GetName() const;
  virtual uint32_t GetVersion() const;
  virtual uint32_t GetCapabilities() const;
  // An upper bound of the packed size of plainLength bytes.
  virtual uint32_t GetMaxPackedLength(uint32_t plainLength) const;

  virtual uint16_t GetAlgorithm() const = 0;

  virtual int SetOption(int option, long value);
  virtual int GetOption(int option, long* value) const;
  // A stream begins: forgets what the plug-in keeps across the pieces of
  // one stream (a window the frames of a stream share, the count of its
  // pieces); the plug-in stays open. The stages call it before the first
  // piece of every stream, packing and unpacking, and after a reset.
  // Returns 0.
  virtual int ResetState();

  // Nonzero while open and usable.
  virtual int IsOpen() const = 0;
};

// A compression plug-in. Operations after IsOpen, in table order.
class QCPACK_EXPORT QCoDec : public QCPlugIn {
 public:
  // mode: CODEC_MODE_PACK or CODEC_MODE_UNPACK.
  virtual int Open(int mode) = 0;
  virtual int Close() = 0;
  // 0 = success.
  virtual int Encode(QC_CODEC_DATA* data) = 0;
  // 0 = success.
  virtual int Decode(QC_CODEC_DATA* data) = 0;
  // The plug-in's own input buffer and its capacity: 1 to 65,535 bytes
  // when packing (a buffer copy carries a 16-bit count); when unpacking,
  // the largest packed pair the plug-in's packing side can write.
  virtual int GetInputBuffer(unsigned char** buffer, uint32_t* capacity) = 0;
};

// An encryption plug-in. Packing opens it with the host's key text;
// unpacking opens it with an empty one, and a cipher then finds its keys
// wherever it keeps them (the built-in ciphers use the unpacking key ring).
class QCPACK_EXPORT QEnDec : public QCPlugIn {
 public:
  virtual int Open(int mode, const QString& keyText) = 0;
  virtual int Close() = 0;
  virtual int Encode(QC_CODEC_DATA* data) = 0;
  virtual int Decode(QC_CODEC_DATA* data) = 0;
  virtual int GetInputBuffer(unsigned char** buffer, uint32_t* capacity) = 0;
};

// Factories. A factory returns a new plug-in, or null when it cannot.
using QCCoDecFactory = QCoDec* (*)();
using QCEnDecFactory = QEnDec* (*)();

// Registers a factory under a number; plug-ins are deleted through their
// virtual destructor. Returns 0 on success, nonzero when the number is 0,
// already taken, or the factory is null. Safe to call from any thread;
// registering is rare, looking up is lock-free.
QCPACK_EXPORT int QCRegisterCoDec(uint16_t algorithm, QCCoDecFactory factory);
QCPACK_EXPORT int QCRegisterEnDec(uint16_t algorithm, QCEnDecFactory factory);
// Removes a registration (plug-ins already handed out stay valid). Returns
// 0 when one was removed.
QCPACK_EXPORT int QCUnregisterCoDec(uint16_t algorithm);
QCPACK_EXPORT int QCUnregisterEnDec(uint16_t algorithm);

#endif  // QCPACK_PLUGIN_H_
