// Many packers and unpackers on many threads at once, with the built-in
// plug-ins, the key ring and the plug-in registry in use: every thread
// must produce what one thread alone produces. Run under ThreadSanitizer
// (build with -DQCPACK_TSAN=ON) to see races, not only wrong bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "components/registry.h"
#include "plugins/recipient_crypto.h"
#include "support/hosts.h"

using namespace qctest;

namespace {

const char* const kThreadKey = "threads test key";

struct ThreadConfig {
  const char* name;
  uint16_t compression;
  uint16_t encryption;
  int method;
  int level;
};

const ThreadConfig kConfigs[] = {
    {"plain", 0, 0, QC_METHOD_ZSTD, 3},
    {"zstd-3", FRAMED_STREAM_ALGORITHM, 0, QC_METHOD_ZSTD, 3},
    {"zstd-9", FRAMED_STREAM_ALGORITHM, 0, QC_METHOD_ZSTD, 9},
    {"lz4-fast", FRAMED_STREAM_ALGORITHM, 0, QC_METHOD_LZ4, 0},
    {"lz4-high", FRAMED_STREAM_ALGORITHM, 0, QC_METHOD_LZ4, 9},
    {"aes", 0, 1, QC_METHOD_ZSTD, 3},
    {"chacha", 0, 2, QC_METHOD_ZSTD, 3},
    {"zstd-aes", FRAMED_STREAM_ALGORITHM, 1, QC_METHOD_ZSTD, 3},
    {"lz4-chacha", FRAMED_STREAM_ALGORITHM, 2, QC_METHOD_LZ4, 0},
};

// The method is process-wide and read by InitQCStreamPacker: the tests
// that compare bytes set it and initialise under one lock, and pack freely.
std::mutex initMutex;

int InitPacker(RecordingPacker* p, const ThreadConfig& c, const QDataThrottle* throttle = nullptr) {
  std::lock_guard<std::mutex> lock(initMutex);
  QCSetCompressionMethod(c.method, c.level);
  const int r = p->InitQCStreamPacker(c.compression, c.encryption, QString(kThreadKey), throttle);
  QCSetCompressionMethod(QC_METHOD_ZSTD, 3);
  return r;
}

struct Input {
  QC_STREAM header;
  Bytes data;
  std::vector<size_t> adds;
};

// A compressible stream of several frames, an incompressible one, an empty
// one and a tiny one.
std::vector<Input> Workload(uint32_t seed) {
  std::vector<Input> in;
  in.push_back({MakeHeader("TEXT", 300000), TextBytes(300000, seed), {1000, 65536, 7}});
  in.push_back({MakeHeader("RAND", 70000), RandomBytes(70000, seed + 1), {}});
  in.push_back({MakeHeader("NONE", 0), Bytes(), {}});
  in.push_back({MakeHeader("TINY", 3), Bytes{1, 2, 3}, {1}});
  return in;
}

std::vector<Event> Pack(RecordingPacker* p, const std::vector<Input>& in) {
  for (const Input& s : in) PackStream(p, s.header, s.data, s.adds);
  return p->events;
}

// "" when the record restores the workload exactly, else what differs.
std::string CheckRestored(const std::vector<Event>& record, const std::vector<Input>& in, uint32_t seed) {
  RecordingUnpacker u;
  ReplayInto(&u, record, Replay::kRandom, seed);
  if (u.MarkerCount() != 0) return "damage reported";
  if (u.streams.size() != in.size()) return std::to_string(u.streams.size()) + " streams restored";
  for (size_t i = 0; i < in.size(); ++i) {
    if (u.streams[i].header.streamId != in[i].header.streamId) return "stream " + std::to_string(i) + ": id";
    if (u.streams[i].bytes != in[i].data) return "stream " + std::to_string(i) + ": bytes";
  }
  return "";
}

bool SameRecord(const std::vector<Event>& a, const std::vector<Event>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].isHeader != b[i].isHeader || a[i].bytes != b[i].bytes) return false;
    if (a[i].isHeader) {
      unsigned char ra[QC_STREAM::kRecordSize], rb[QC_STREAM::kRecordSize];
      a[i].header.WriteRecord(ra);
      b[i].header.WriteRecord(rb);
      if (std::memcmp(ra, rb, sizeof ra) != 0 || a[i].header.firstPiece != b[i].header.firstPiece) return false;
    }
  }
  return true;
}

class ThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override { QCAddUnpackKey(QString(kThreadKey)); }
  void TearDown() override { QCClearUnpackKeys(); }

  // The configurations this build has, with their single-thread record.
  struct Reference {
    const ThreadConfig* config;
    std::vector<Event> record;
  };
  std::vector<Reference> References(const std::vector<Input>& in) {
    std::vector<Reference> refs;
    for (const ThreadConfig& c : kConfigs) {
      RecordingPacker p;
      if (InitPacker(&p, c) != 0) continue;  // a built-in plug-in this build lacks
      refs.push_back({&c, Pack(&p, in)});
    }
    return refs;
  }
};

// Every thread packs and unpacks every configuration, in its own order,
// while another thread keeps adding keys to the unpacking key ring.
TEST_F(ThreadsTest, ManyPackersAndUnpackersGiveTheSingleThreadBytes) {
  const std::vector<Input> in = Workload(7);
  const std::vector<Reference> refs = References(in);
  ASSERT_FALSE(refs.empty());
  for (const Reference& r : refs) ASSERT_EQ(CheckRestored(r.record, in, 1), "") << r.config->name;

  const int kThreads = 12;
  std::atomic<bool> done{false};
  std::thread keyAdder([&] {
    for (int k = 0; !done.load(); ++k) {
      QCAddUnpackKey(QString(("decoy key " + std::to_string(k % 8)).c_str()));
      std::this_thread::yield();
    }
  });
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (size_t k = 0; k < refs.size() && failures[t].empty(); ++k) {
        const Reference& r = refs[(k + t) % refs.size()];
        RecordingPacker p;
        if (InitPacker(&p, *r.config) != 0) {
          failures[t] = std::string(r.config->name) + ": init";
          break;
        }
        const std::vector<Event> record = Pack(&p, in);
        // A cipher's nonces differ per packer: there the restored bytes count.
        if (r.config->encryption == 0 && !SameRecord(record, r.record)) {
          failures[t] = std::string(r.config->name) + ": packed bytes differ from one thread's";
        }
        const std::string restored = CheckRestored(record, in, 100 + t);
        if (!restored.empty()) failures[t] = std::string(r.config->name) + ": " + restored;
      }
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  keyAdder.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

// Packers set up while the process-wide method changes: whichever method
// a packer was set up with, its output restores exactly.
TEST_F(ThreadsTest, MethodChangesDuringSetUpDoNotBreakPacking) {
  const std::vector<Input> in = Workload(3);
  {
    RecordingPacker probe;
    if (InitPacker(&probe, kConfigs[1]) != 0) GTEST_SKIP() << "compression 2750 is not built";
  }
  std::atomic<bool> done{false};
  std::thread setter([&] {
    for (int k = 0; !done.load(); ++k) {
      if (k % 2) QCSetCompressionMethod(QC_METHOD_LZ4, k % 3);
      else QCSetCompressionMethod(QC_METHOD_ZSTD, 1 + k % 5);
      int method = 0, level = 0;
      QCGetCompressionMethod(&method, &level);
    }
  });
  const int kThreads = 8;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 3 && failures[t].empty(); ++k) {
        RecordingPacker p;
        if (p.InitQCStreamPacker(FRAMED_STREAM_ALGORITHM, t % 3, QString(kThreadKey), nullptr) != 0) {
          failures[t] = "init";
          break;
        }
        failures[t] = CheckRestored(Pack(&p, in), in, t);
      }
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  setter.join();
  QCSetCompressionMethod(QC_METHOD_ZSTD, 3);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

QCoDec* NoCoDec() { return nullptr; }
QEnDec* NoEnDec() { return nullptr; }

// Registering and removing other numbers while stages look up theirs:
// lookups of the built-in and of a number registered beforehand never
// fail, and packing with the built-ins goes on unharmed.
TEST_F(ThreadsTest, LookupsDuringRegistrationOfOtherNumbers) {
  const uint16_t kStable = 61000;
  ASSERT_EQ(QCRegisterCoDec(kStable, NoCoDec), 0);
  const bool haveCodec = qcpack::FindCoDecFactory(FRAMED_STREAM_ALGORITHM) != nullptr;
  const bool haveCiphers = qcpack::FindEnDecFactory(1) != nullptr && qcpack::FindEnDecFactory(2) != nullptr;

  std::atomic<bool> done{false};
  std::vector<std::thread> registrars;
  for (int r = 0; r < 2; ++r) {
    registrars.emplace_back([&, r] {
      for (int k = 0; !done.load(); ++k) {
        const uint16_t n = static_cast<uint16_t>(62000 + r * 1000 + k % 500);
        QCRegisterCoDec(n, NoCoDec);
        QCRegisterEnDec(n, NoEnDec);
        if (k % 3 == 0) {
          QCUnregisterCoDec(n);
          QCUnregisterEnDec(n);
        }
      }
    });
  }
  const std::vector<Input> in = Workload(5);
  const int kThreads = 8;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 2000 && failures[t].empty(); ++k) {
        if (qcpack::FindCoDecFactory(kStable) != NoCoDec) failures[t] = "stable number lost";
        if ((qcpack::FindCoDecFactory(FRAMED_STREAM_ALGORITHM) != nullptr) != haveCodec) failures[t] = "codec lookup";
        if ((qcpack::FindEnDecFactory(1 + k % 2) != nullptr) != haveCiphers) failures[t] = "cipher lookup";
      }
      const ThreadConfig& c = kConfigs[t % (sizeof kConfigs / sizeof kConfigs[0])];
      RecordingPacker p;
      if (failures[t].empty() && InitPacker(&p, c) == 0) failures[t] = CheckRestored(Pack(&p, in), in, t);
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  for (auto& th : registrars) th.join();
  EXPECT_EQ(qcpack::FindCoDecFactory(kStable), NoCoDec);
  EXPECT_EQ(QCUnregisterCoDec(kStable), 0);
  for (int r = 0; r < 2; ++r) {
    for (int k = 0; k < 500; ++k) {
      QCUnregisterCoDec(static_cast<uint16_t>(62000 + r * 1000 + k));
      QCUnregisterEnDec(static_cast<uint16_t>(62000 + r * 1000 + k));
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

// Unpackers with key rings of their own restore their streams while
// another thread clears and refills the process-wide ring: clearing it
// never turns their intact restores into damage.
TEST_F(ThreadsTest, OwnKeyRingsSurviveClearingTheProcessRing) {
  const std::vector<Input> in = Workload(5);
  std::vector<std::vector<Event>> records;
  for (const ThreadConfig& c : kConfigs) {
    if (c.encryption == 0) continue;
    RecordingPacker p;
    if (InitPacker(&p, c) != 0) continue;
    records.push_back(Pack(&p, in));
  }
  if (records.empty()) GTEST_SKIP() << "no built-in cipher";
  std::atomic<bool> done{false};
  std::thread clearer([&] {
    while (!done) {
      QCClearUnpackKeys();
      QCAddUnpackKey(QString("some other key"));
    }
  });
  const int kThreads = 2;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      QCUnpackKeyRing ring;
      ring.AddKey(QString(kThreadKey));
      for (int round = 0; round < 6 && failures[t].empty(); ++round) {
        const std::vector<Event>& record = records[(t + round) % records.size()];
        RecordingUnpacker u;
        u.UseKeyRing(&ring);
        ReplayInto(&u, record, Replay::kRandom, round + 1);
        u.EndOfPackedData();
        if (u.MarkerCount() != 0) failures[t] = "damage reported in round " + std::to_string(round);
        for (size_t i = 0; i < in.size() && failures[t].empty() && i < u.streams.size(); ++i) {
          if (u.streams[i].bytes != in[i].data) failures[t] = "stream " + std::to_string(i) + ": bytes";
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  clearer.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

// Packers to a recipient on several threads, then unpackers on many threads
// that share one ring holding its identity, while another thread adds
// further identities to that ring: every stream comes back, and the file
// keys the ring keeps serve all the unpackers (at most one agreement per
// packer and unpacking thread, however the threads meet).
TEST_F(ThreadsTest, UnpackersSharingARingOfIdentities) {
  QString identity, recipient;
  ASSERT_EQ(QCGenerateIdentity(&identity), 0);
  ASSERT_EQ(QCRecipientOfIdentity(identity, &recipient), 0);
  const std::vector<Input> in = Workload(9);
  const int kPackers = 4;
  std::vector<std::vector<Event>> records(kPackers);
  std::vector<std::thread> packers;
  for (int t = 0; t < kPackers; ++t) {
    packers.emplace_back([&, t] {
      RecordingPacker p;
      const uint16_t cipher = t % 2 == 0 ? QC_CIPHER_RECIPIENTS_AES256_GCM : QC_CIPHER_RECIPIENTS_CHACHA20_POLY1305;
      if (p.InitQCStreamPacker(t < 2 ? 0 : FRAMED_STREAM_ALGORITHM, cipher, recipient, nullptr) == 0) {
        records[t] = Pack(&p, in);
      }
    });
  }
  for (auto& th : packers) th.join();
  for (const auto& r : records) ASSERT_FALSE(r.empty()) << "a recipient cipher is not built";

  QCUnpackKeyRing ring;
  ASSERT_EQ(ring.AddIdentity(identity), 0);
  const uint64_t before = qcpack::KeyAgreementCount();
  std::atomic<bool> done{false};
  std::thread adder([&] {
    for (int k = 0; k < 16 && !done.load(); ++k) {
      QString other;
      if (QCGenerateIdentity(&other) == 0) ring.AddIdentity(other);
      std::this_thread::yield();
    }
  });
  const int kThreads = 8;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kPackers && failures[t].empty(); ++k) {
        RecordingUnpacker u;
        u.UseKeyRing(&ring);
        ReplayInto(&u, records[(k + t) % kPackers], Replay::kRandom, 200 + t);
        u.EndOfPackedData();
        if (u.MarkerCount() != 0) failures[t] = "damage reported";
        for (size_t i = 0; i < in.size() && failures[t].empty(); ++i) {
          if (i >= u.streams.size() || u.streams[i].bytes != in[i].data) failures[t] = "stream " + std::to_string(i);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  adder.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_LE(qcpack::KeyAgreementCount() - before, uint64_t(kPackers * kThreads));
}

}  // namespace
