// Packing to one recipient (encryption 3, AES-256-GCM, and 4,
// ChaCha20-Poly1305) against the same AEAD under a symmetric key (1 and 2):
// 64 MiB of the mixed corpus as streams of 4 MiB and of 64 KiB, in
// alternation, one step a MiB (an Add of a 4 MiB stream, or 16 whole
// streams of 64 KiB):
//   pack-key / pack-recipient      one packer each for the whole run, so
//                                  the recipient packer wraps one file key
//   unpack-key / unpack-recipient  the recordings of those streams replayed
//                                  into one unpacker each; the recipient
//                                  one's ring is new for the run, so its
//                                  one key agreement is timed with it
// The scrypt derivation of the symmetric key is made before the timing,
// once per process, as in the cipher rows.
//
// Counters besides the rates: the bytes the recipient cipher adds to a
// stream in its key block (key_block_bytes, with one recipient) and per
// recipient more (per_recipient_bytes), the bytes per stream it stores
// more than the symmetric cipher (vs_key_bytes_per_stream, negative where
// its shorter piece header wins), and the key agreements of the recipient
// packer at set-up and of its unpacker over the whole stored sequence
// (agreements_per_packer, agreements_per_unpacker).
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "bench/bench_common.h"
#include "plugins/recipient_crypto.h"

namespace qcbench {
namespace {

struct Pair {
  const char* name;
  uint16_t key;        // the symmetric cipher
  uint16_t recipient;  // the same AEAD to recipients
};
const Pair kPairs[] = {
    {"aes256gcm", kAesGcm, QC_CIPHER_RECIPIENTS_AES256_GCM},
    {"chacha20poly1305", kChaCha, QC_CIPHER_RECIPIENTS_CHACHA20_POLY1305},
};

// The identities of the benchmark, made once, and their recipient lines.
struct BenchKeys {
  BenchKeys() {
    for (int i = 0; i < 2; ++i) {
      QCGenerateIdentity(&identity[i]);
      QCRecipientOfIdentity(identity[i], &recipient[i]);
    }
    const std::string both = std::string(recipient[0].Text()) + "\n" + recipient[1].Text();
    twoRecipients = QString(both.c_str());
  }
  QString identity[2], recipient[2], twoRecipients;
};
const BenchKeys& Keys() {
  static const BenchKeys* keys = new BenchKeys();
  return *keys;
}

constexpr uint64_t kTotal = 64 * MiB;
constexpr uint64_t kStep = MiB;
const uint32_t kStreamId = QCStreamIdOf("RCPT");

// The bytes of the run: 64 MiB of the mixed corpus, or whole MiB of less.
uint64_t RunLength(const Bytes& corpus) { return std::min<uint64_t>(kTotal, corpus.size() / kStep * kStep); }

// Packs the step's MiB: its Add of the current stream, or its streams.
void PackStep(QCStreamPacker* packer, unsigned char* base, uint64_t streamSize, size_t step) {
  const uint64_t at = step * kStep;
  if (streamSize > kStep) {
    if (at % streamSize == 0) StartStream(packer, streamSize, kStreamId);
    packer->Add(base + at, static_cast<unsigned long>(kStep));
    return;
  }
  for (uint64_t s = at; s < at + kStep; s += streamSize) {
    StartStream(packer, streamSize, kStreamId);
    packer->Add(base + s, static_cast<unsigned long>(streamSize));
  }
}

// The packed form of the run, step by step (addEnd marks each step's end).
struct Stored {
  Recording recording;
  uint64_t streams = 0;
  uint64_t agreementsAtSetUp = 0;
};

const Stored* StoredOrSkip(benchmark::State& state, Bytes& corpus, uint64_t streamSize, uint16_t encryption,
                           const QString& keyText) {
  using Key = std::tuple<uint64_t, uint16_t, std::string>;
  static std::map<Key, std::unique_ptr<Stored>> cache;
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  Key key{streamSize, encryption, std::string(keyText.Text(), keyText.Length())};
  auto it = cache.find(key);
  if (it != cache.end()) return it->second.get();
  auto stored = std::make_unique<Stored>();
  const uint64_t length = RunLength(corpus);
  stored->recording.bytes.reserve(length + length / 8);
  RecordingPacker packer(&stored->recording);
  const uint64_t before = qcpack::KeyAgreementCount();
  if (packer.InitQCStreamPacker(0, encryption, keyText, nullptr) != 0) {
    state.SkipWithError("encryption plug-in not available");
    return nullptr;
  }
  stored->agreementsAtSetUp = qcpack::KeyAgreementCount() - before;
  for (size_t step = 0; step < length / kStep; ++step) {
    PackStep(&packer, corpus.data(), streamSize, step);
    stored->recording.addEnd.push_back(stored->recording.events.size());
  }
  stored->recording.plainLength = length;
  stored->streams = length / streamSize;
  return cache.emplace(key, std::move(stored)).first->second.get();
}

uint64_t PackedBytes(const Stored& s) { return s.recording.bytes.size(); }

// The size of the first piece's key block in a stored run: its first
// encrypted run after the 4-byte count, less the piece's fixed 55 bytes
// and the plain bytes it holds.
uint64_t FirstPieceExtra(const Stored& s, uint64_t plainInFirstPiece) {
  for (const PackedEvent& e : s.recording.events) {
    if (!e.isHeader && e.length > 4) return e.length - 55 - plainInFirstPiece;
  }
  return 0;
}

void BM_Recipients(benchmark::State& state, const Pair& pair, uint64_t streamSize) {
  Bytes* corpus = CorpusOrSkip(state, "mixed");
  if (corpus == nullptr) return;
  const uint64_t length = RunLength(*corpus);
  if (length < streamSize) {
    state.SkipWithError("the corpus is shorter than one stream");
    return;
  }
  const BenchKeys& keys = Keys();
  const Stored* byKey = StoredOrSkip(state, *corpus, streamSize, pair.key, KeyText());
  const Stored* byRecipient =
      byKey ? StoredOrSkip(state, *corpus, streamSize, pair.recipient, keys.recipient[0]) : nullptr;
  const Stored* byTwo =
      byRecipient ? StoredOrSkip(state, *corpus, streamSize, pair.recipient, keys.twoRecipients) : nullptr;
  if (byTwo == nullptr) return;

  auto keyPacker = MakePacker<CountingPacker>(state, 0, pair.key);
  if (!keyPacker) return;
  auto recipientPacker = std::make_unique<CountingPacker>();
  if (recipientPacker->InitQCStreamPacker(0, pair.recipient, keys.recipient[0], nullptr) != 0) {
    state.SkipWithError("recipient cipher not available");
    return;
  }
  // The symmetric key derived, untimed: the ring keeps it for the run.
  QCAddUnpackKey(KeyText());
  {
    CountingUnpacker warm;
    warm.InitQCStreamUnpacker();
    ReplayAdd(byKey->recording, 0, &warm);
  }
  CountingUnpacker keyUnpacker, recipientUnpacker;
  keyUnpacker.InitQCStreamUnpacker();
  recipientUnpacker.InitQCStreamUnpacker();
  QCUnpackKeyRing ring;
  ring.AddIdentity(keys.identity[0]);
  recipientUnpacker.UseKeyRing(&ring);
  const uint64_t agreementsBefore = qcpack::KeyAgreementCount();

  unsigned char* base = corpus->data();
  auto unpack = [](const Stored* s, CountingUnpacker* u, size_t step) {
    const uint64_t before = u->bytes;
    ReplayAdd(s->recording, step, u);
    return u->bytes - before;
  };
  std::vector<Variant> v = {
      {"pack-key",
       [&](size_t step) {
         PackStep(keyPacker.get(), base, streamSize, step);
         return kStep;
       }},
      {"pack-recipient",
       [&](size_t step) {
         PackStep(recipientPacker.get(), base, streamSize, step);
         return kStep;
       }},
      {"unpack-key", [&](size_t step) { return unpack(byKey, &keyUnpacker, step); }},
      {"unpack-recipient", [&](size_t step) { return unpack(byRecipient, &recipientUnpacker, step); }},
  };
  RunAlternating(state, v, length / kStep,
                 {{"pack-recipient", "pack-key"}, {"unpack-recipient", "unpack-key"}});
  const uint64_t agreements = qcpack::KeyAgreementCount() - agreementsBefore;
  if (keyUnpacker.damage != 0 || recipientUnpacker.damage != 0 ||
      recipientUnpacker.bytes != state.iterations() * length || keyUnpacker.bytes != recipientUnpacker.bytes) {
    state.SkipWithError("the streams did not unpack whole");
    return;
  }
  const uint64_t firstPiecePlain = std::min<uint64_t>(streamSize, 65535);
  state.counters["key_block_bytes"] = double(FirstPieceExtra(*byRecipient, firstPiecePlain));
  state.counters["per_recipient_bytes"] =
      double(FirstPieceExtra(*byTwo, firstPiecePlain)) - double(FirstPieceExtra(*byRecipient, firstPiecePlain));
  state.counters["vs_key_bytes_per_stream"] =
      (double(PackedBytes(*byRecipient)) - double(PackedBytes(*byKey))) / double(byKey->streams);
  state.counters["agreements_per_packer"] = double(byRecipient->agreementsAtSetUp);
  // One unpacker over the run's stored sequence (repeated per iteration).
  state.counters["agreements_per_unpacker"] = double(agreements);
}

}  // namespace

void RegisterRecipientBenchmarks() {
  for (const Pair& p : kPairs) {
    for (uint64_t size : {4 * MiB, 64 * KiB}) {
      const std::string name = std::string("recipients/") + p.name + (size == 4 * MiB ? "/streams-4MiB" : "/streams-64KiB");
      benchmark::RegisterBenchmark(name.c_str(), BM_Recipients, p, size)->Iterations(1);
    }
  }
}

}  // namespace qcbench
