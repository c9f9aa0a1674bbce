// QCCodecStage: what the compression and encryption stages share. Each
// holds one plug-in from set-up to its destruction: obtained by kind and
// number from its component, opened for packing, its input buffer taken
// as the buffer the stage gathers pieces into. What differs between the
// two is in the traits below; the stages themselves cut and send pieces.
#ifndef QCPACK_PACK_CODEC_STAGE_H_
#define QCPACK_PACK_CODEC_STAGE_H_

#include <algorithm>
#include <cassert>
#include <cstdint>

#include "components/component.h"
#include "pack/gather.h"
#include "pack/pack_engine.h"
#include "pack/pack_filter.h"

struct QCCompressTraits {
  using Component = QCoDecComponent;
  using PlugIn = QCoDec;
  static constexpr const char* kName = "CMP";
  static uint16_t Id(const QCPackEngine& engine) { return engine.CompressionId(); }
  static int Allocate(Component& c, PlugIn** p) { return c.AllocateCoDec(p); }
  static void Free(Component& c, PlugIn* p) { c.FreeCoDec(p); }
  static void Open(PlugIn* p, const QCPackEngine&) { p->Open(CODEC_MODE_PACK); }
};

struct QCEncryptTraits {
  using Component = QEnDecComponent;
  using PlugIn = QEnDec;
  static constexpr const char* kName = "ENC";
  static uint16_t Id(const QCPackEngine& engine) { return engine.EncryptionId(); }
  static int Allocate(Component& c, PlugIn** p) { return c.AllocateEnDec(p); }
  static void Free(Component& c, PlugIn* p) { c.FreeEnDec(p); }
  // The only use of the key text in the packer: the stage keeps no copy.
  static void Open(PlugIn* p, const QCPackEngine& engine) {
    p->Open(CODEC_MODE_PACK, engine.KeyText());
  }
};

template <typename Traits>
class QCCodecStage : public QCPackFilter {
 public:
  using PlugIn = typename Traits::PlugIn;

  // Closes the plug-in (when open) and gives it back to the component.
  ~QCCodecStage() override;

  // Obtains the plug-in for the engine's number and opens it. Nonzero when
  // ready; a stage whose set-up returned 0 may only be destroyed.
  // REQUIRES: the stage is in the engine's filter list; Init() of the
  // engine has stored the numbers (and the key text).
  int SetUp();

  // Tells the plug-in that a stream begins (ResetState). The stream's
  // headers carry the stage's algorithm number from the engine's Start.
  // REQUIRES: SetUp() returned nonzero.
  void BeginStream() override;
  // Nothing waits here between calls: passes the end on.
  void EndOfData() override {
    assert(gathered == 0);
    NextStage()->EndOfData();
  }

 protected:
  explicit QCCodecStage(QCPackEngine* owner) : QCPackFilter(owner) {}

  // Cuts the list into pieces of at most frameCapacity bytes and calls
  // send(plain, n, last) for each (see qcpack::GatherInto): plain is the
  // stage's gathered buffer, or the caller's bytes in place when the
  // plug-in reads them there. last: the piece ends the list. send() must
  // set gathered back to 0.
  // REQUIRES: SetUp() returned nonzero; gathered == 0.
  template <typename Send>
  void Gather(const QCDataBlockList& list, Send send) {
    assert(gathered == 0);
    qcpack::GatherInto(list, frameBuffer, frameCapacity, inPlace, &gathered, send);
  }

  typename Traits::Component component;
  PlugIn* plugIn = nullptr;             // owned from SetUp to destruction
  unsigned char* frameBuffer = nullptr;  // the plug-in's; never freed here
  uint32_t frameCapacity = 0;           // 1 to 65,535 once set up
  uint32_t gathered = 0;                // 0 whenever Data is not running
  bool inPlace = false;                 // the plug-in has QC_CAPABILITY_INPUT_IN_PLACE

 private:
  // A buffer copy carries a 16-bit count.
  static constexpr uint32_t kMaxCapacity = 0xFFFF;
};

template <typename Traits>
QCCodecStage<Traits>::~QCCodecStage() {
  if (plugIn != nullptr) {
    if (plugIn->IsOpen()) plugIn->Close();
    Traits::Free(component, plugIn);
    plugIn = nullptr;
  }
}

template <typename Traits>
int QCCodecStage<Traits>::SetUp() {
  if (plugIn != nullptr) return plugIn->IsOpen();
  if (component.Initialize(QString(Traits::kName), Traits::Id(*owner)) == 0) return 0;
  if (Traits::Allocate(component, &plugIn) != 0) {
    plugIn = nullptr;
    return 0;
  }
  Traits::Open(plugIn, *owner);
  plugIn->GetInputBuffer(&frameBuffer, &frameCapacity);
  // A buffer that cannot hold a byte would make no progress; a larger one
  // than a copy's count can name is used up to that count.
  if (frameBuffer == nullptr || frameCapacity == 0) return 0;
  frameCapacity = std::min(frameCapacity, kMaxCapacity);
  inPlace = (plugIn->GetCapabilities() & QC_CAPABILITY_INPUT_IN_PLACE) != 0;
  return plugIn->IsOpen();
}

template <typename Traits>
void QCCodecStage<Traits>::BeginStream() {
  assert(plugIn != nullptr && gathered == 0);
  // What the plug-in keeps across pieces belongs to one stream.
  plugIn->ResetState();
}

#endif  // QCPACK_PACK_CODEC_STAGE_H_
