// Process-wide settings of the built-in plug-ins.
#ifndef QCPACK_SETTINGS_H_
#define QCPACK_SETTINGS_H_

#include "qcpack/export.h"
#include "qcpack/qstring.h"

// Methods of the built-in compression plug-in 2750.
enum QCCompressionMethod : int {
  QC_METHOD_ZSTD = 1,  // the default, at level 3
  QC_METHOD_LZ4 = 2,   // level 0 or below: fast; above: high compression
  // zstd at the level, with one window across the frames of a stream:
  // a frame may refer back to the frames before it, up to 4 MiB, so a
  // stream of small frames packs about as well as one zstd run over it.
  // A frame then decodes only after its predecessors back to the last
  // restart point (each stream's start, and at least every 4 MiB).
  // Readers older than this method refuse its frames as damaged.
  QC_METHOD_ZSTD_STREAM = 3,
  // LZ4 at the level, each frame reaching back into the 64 KiB before it,
  // across frames, with the restart points of QC_METHOD_ZSTD_STREAM: a
  // stream of small frames packs as one LZ4 run over it. Readers older
  // than this method refuse its frames as damaged.
  QC_METHOD_LZ4_STREAM = 5,
  // zstd at the level with long-distance matching, one window across the
  // frames of a stream of up to 128 MiB (windowLog 27), restarting at each
  // stream's start and at least every 128 MiB. An unpacker then holds up
  // to 128 MiB of history for such a stream. Readers older than this
  // method refuse its frames as damaged.
  QC_METHOD_ZSTD_LONG = 6,
};

// The method and level used for packing with compression 2750, read when a
// compression stage is set up (InitQCStreamPacker). Unpacking reads the
// method from each frame. Returns 0, or nonzero for an unknown method.
QCPACK_EXPORT int QCSetCompressionMethod(int method, int level);
QCPACK_EXPORT void QCGetCompressionMethod(int* method, int* level);

// Keys for unpacking the built-in ciphers 1 and 2. Unpacking opens a cipher
// with an empty key text; the cipher finds its keys in a key ring: the
// process-wide ring below, or a ring of the unpacker's own
// (QCUnpackKeyRing). Key texts and keys are copied in and wiped when the
// ring lets them go; none of them is ever written to a message. The same
// rings hold the identities of the recipient ciphers 3 and 4
// (qcpack/recipients.h), and the file keys unwrapped with them.
//
// A key is derived (scrypt, up to 256 MiB and about a second) per key text
// and per salt and cost that a piece names. However long or hostile the
// input, one cipher instance derives at most 8 keys in its life and tries
// at most 2 (salt, cost) pairs per stream; at most 512 MiB of derivations
// run at once in the process, further ones wait. A host that knows what to
// expect pins it, or hands in the key itself, and nothing else is derived.

// The salt and scrypt cost that a piece names: N = 2^log2N, block size r,
// parallelism p. Unpacking accepts 1 <= log2N <= 18, 1 <= r <= 8, p = 1.
struct QCKeyParameters {
  unsigned char salt[16];
  unsigned char log2N;
  unsigned char r;
  unsigned char p;
};

// The process-wide ring, used by every cipher that was given no ring of its
// own. Clearing it wipes its texts and keys; ciphers of own rings are not
// affected.
QCPACK_EXPORT void QCAddUnpackKey(const QString& keyText);
QCPACK_EXPORT void QCClearUnpackKeys();
// Derives only for the pinned (salt, cost) pairs once one is pinned; a
// piece naming another pair fails without a derivation. Cleared with the
// ring. Returns 0, or nonzero for a cost unpacking does not accept.
QCPACK_EXPORT int QCPinUnpackKeyParameters(const QCKeyParameters& parameters);
// A key already derived for these parameters (see QCDeriveUnpackKey): used
// before any key text, never derived again. Returns 0, nonzero for a cost
// unpacking does not accept.
QCPACK_EXPORT int QCAddUnpackDerivedKey(const QCKeyParameters& parameters,
                                        const unsigned char key[32]);

// Derives the key of keyText for these parameters into key (32 bytes), as
// unpacking would; the host may hand it to any number of rings. Returns 0,
// nonzero for an empty text, a cost unpacking does not accept, or a failed
// derivation. Counts against no cipher's bound.
QCPACK_EXPORT int QCDeriveUnpackKey(const QString& keyText, const QCKeyParameters& parameters,
                                    unsigned char key[32]);

// The option of the built-in ciphers through which a decryption stage hands
// its cipher a ring: SetOption(QC_OPTION_UNPACK_KEY_RING, ring.Handle())
// after Open, before the first Decode; 0 goes back to the process ring.
// SetOption returns nonzero for a handle of no living ring, and the cipher
// then opens nothing until it is given a valid one.
enum : int { QC_OPTION_UNPACK_KEY_RING = 0x100 };

// A key ring of one unpacker (or of several, as the host likes), apart from
// the process-wide one. Its operations are those of the process ring; any
// thread may change it while ciphers use it. The ciphers given it hold on to
// it, but destroying it clears it: keep it alive while unpacking with it.
class QCPACK_EXPORT QCUnpackKeyRing {
 public:
  QCUnpackKeyRing();
  ~QCUnpackKeyRing();
  QCUnpackKeyRing(const QCUnpackKeyRing&) = delete;
  QCUnpackKeyRing& operator=(const QCUnpackKeyRing&) = delete;

  void AddKey(const QString& keyText);
  int PinKeyParameters(const QCKeyParameters& parameters);
  int AddDerivedKey(const QCKeyParameters& parameters, const unsigned char key[32]);
  // Identities for the recipient ciphers (qcpack/recipients.h): as
  // QCAddUnpackIdentity, for this ring.
  int AddIdentity(const QString& identities);
  void Clear();

  // The value for QC_OPTION_UNPACK_KEY_RING: nonzero, unique in the process
  // and never reused, or 0 when the ring could not be made.
  long Handle() const { return handle_; }

 private:
  long handle_;
};

#endif  // QCPACK_SETTINGS_H_
