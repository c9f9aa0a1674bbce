// CipherPlugin: the plug-in that encryption 1 to 4 share. Each seals a
// piece per buffer with one AEAD of OpenSSL (a 32-byte key, a 12-byte
// nonce, a 16-byte tag) in one context; the stages fill its input buffer,
// and a piece is sealed or opened into its output buffer, both wiped when
// it closes. It keeps the piece's place in its stream (PieceStream), the
// options of the protocol with the stages (see plugins/aead_cipher.h) and
// the key ring unpacking finds its keys in. A cipher adds where its keys
// come from and how a piece names them: its layout, Encode and Decode.
#ifndef QCPACK_PLUGINS_CIPHER_PLUGIN_H_
#define QCPACK_PLUGINS_CIPHER_PLUGIN_H_

#include <cstdint>
#include <memory>

#include <openssl/types.h>

#include "plugins/piece_stream.h"
#include "qcpack/plugin.h"
#include "qcpack/stream.h"

namespace qcpack {

class KeyRing;

constexpr uint32_t kNonceSize = 12;
constexpr uint32_t kTagSize = 16;

// Plain bytes per piece: the most a packing stage's 16-bit buffer count
// names.
constexpr uint32_t kCipherMaxPlain = 65535;

class CipherPlugin : public QEnDec {
 public:
  CipherPlugin(const CipherPlugin&) = delete;
  CipherPlugin& operator=(const CipherPlugin&) = delete;

  const char* GetName() const final { return name_; }
  uint32_t GetCapabilities() const final { return QC_CAPABILITY_INPUT_IN_PLACE; }
  uint16_t GetAlgorithm() const final { return number_; }
  int IsOpen() const final { return mode_ != 0; }

  int SetOption(int option, long value) final;
  int GetOption(int option, long* value) const final;
  int ResetState() final;

  int Open(int mode, const QString& keyText) final;
  int Close() final;
  int GetInputBuffer(unsigned char** buffer, uint32_t* capacity) final;

 protected:
  // aead: the AEAD's constructor, as EVP_aes_256_gcm. Unpacking starts
  // with the process key ring.
  CipherPlugin(uint16_t number, const char* name, const EVP_CIPHER* (*aead)());
  // A cipher's destructor calls Close(), which forgets its keys.
  ~CipherPlugin() override;

  // Open, once ctx_ is set up for the direction: the cipher takes its keys
  // and makes its buffers (MakeBuffers). False when it cannot; may throw
  // std::bad_alloc. Either way Close() follows a failure.
  virtual bool OpenForPacking(const QString& keyText) = 0;
  virtual bool OpenForUnpacking() = 0;
  // Close, after ctx_ and the buffers are wiped: forget the keys and what
  // the cipher keeps of them.
  virtual void ForgetKeys() = 0;
  // Before SetOption(QC_OPTION_UNPACK_KEY_RING) replaces ring_: forget
  // what was found in the ring before.
  virtual void ForgetRingKeys() = 0;
  // Before a piece is opened: forget the keys found in a ring that has
  // changed since. May close (mode_ 0) when ctx_ cannot be loaded afresh.
  virtual void DropStaleKeys() = 0;
  // An unpacking stream began (Open, ResetState), after stream_ did.
  virtual void BeginUnpackingStream() {}

  // The buffers, their capacities in bytes. May throw std::bad_alloc.
  void MakeBuffers(uint32_t inputCapacity, uint32_t outputCapacity);
  // Loads ctx_ afresh for unpacking, so that no schedule of a dropped key
  // stays; closes (mode_ 0) when it cannot.
  void ReloadForUnpacking();

  // Encode. Clears data's packed bytes; whether its plain bytes may be
  // sealed as the stream's next piece: open for packing, within the input
  // buffer, and the stream neither ended nor out of indexes.
  bool MaySeal(QC_CODEC_DATA* data);
  // Seals the piece in the output buffer: its header (header bytes, the
  // nonce at nonceOffset), written, is authenticated, the plain bytes of
  // data follow it encrypted, then the tag. On success the piece is out
  // (PieceStream::Sealed) and data names it.
  bool SealPiece(QC_CODEC_DATA* data, uint32_t header, uint32_t nonceOffset);

  // Decode. Clears data's plain bytes and what the last Decode told (the
  // final flag, the want of a key); whether data holds bytes to open:
  // open for unpacking, not empty.
  bool MayOpen(QC_CODEC_DATA* data);
  // Drops stale keys; whether a key can open anything: the cipher still
  // open, and a ring at hand (else a key is wanting, noKey_).
  bool RingAtHand();
  // Opens the piece into the output buffer: header bytes authenticated,
  // n bytes of ciphertext after them, then the tag. nonce: null when ctx_
  // was given it with the key. What was written is wiped when the piece
  // does not authenticate.
  bool OpenPiece(const unsigned char* piece, uint32_t header, uint32_t n, const unsigned char* nonce);

  const uint16_t number_;
  const char* const name_;
  const EVP_CIPHER* (*const aead_)();

  int mode_ = 0;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::unique_ptr<unsigned char[]> input_;
  uint32_t inputCapacity_ = 0;
  std::unique_ptr<unsigned char[]> output_;
  uint32_t outputCapacity_ = 0;

  PieceStream stream_;

  // Unpacking: the ring the keys come from (null after a handle of no
  // ring: nothing opens); the last Decode failed for want of a key, not
  // for damage.
  std::shared_ptr<KeyRing> ring_;
  bool noKey_ = false;

 private:
  // Sets ctx_ up with the AEAD for sealing or opening, no key yet.
  bool SetUpAead(bool seal);
  // Wipes and frees the buffers and ctx_.
  void Wipe();
};

}  // namespace qcpack

#endif  // QCPACK_PLUGINS_CIPHER_PLUGIN_H_
