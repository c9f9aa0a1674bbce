// The registry with the built-in plug-ins: what is there, the rules of
// registering, and lookups from many threads while other numbers change.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "components/component.h"
#include "components/registry.h"
#include "plugins/aead_cipher.h"
#include "plugins/framed_codec.h"
#include "plugins/recipient_cipher.h"
#include "qcpack/stream.h"

namespace {

QCoDec* NoCoDec() { return nullptr; }
QEnDec* NoEnDec() { return nullptr; }

TEST(pluginRegistry, BuiltinsAreThereUnderTheirNumbers) {
  EXPECT_EQ(qcpack::FindCoDecFactory(FRAMED_STREAM_ALGORITHM), &qcpack::NewFramedCodec);
  EXPECT_EQ(qcpack::FindEnDecFactory(1), &qcpack::NewAes256GcmCipher);
  EXPECT_EQ(qcpack::FindEnDecFactory(2), &qcpack::NewChaCha20Poly1305Cipher);
  EXPECT_EQ(qcpack::FindEnDecFactory(3), &qcpack::NewRecipientsAesCipher);
  EXPECT_EQ(qcpack::FindEnDecFactory(4), &qcpack::NewRecipientsChaChaCipher);
  EXPECT_EQ(qcpack::FindEnDecFactory(5), nullptr);
  EXPECT_EQ(qcpack::FindCoDecFactory(1), nullptr);
  // The names hosts use are the numbers stored headers carry.
  static_assert(QC_CIPHER_AES256_GCM == 1 && QC_CIPHER_CHACHA20_POLY1305 == 2, "cipher numbers");
  static_assert(QC_CIPHER_RECIPIENTS_AES256_GCM == 3 && QC_CIPHER_RECIPIENTS_CHACHA20_POLY1305 == 4,
                "recipient cipher numbers");
  static_assert(FRAMED_STREAM_ALGORITHM == 2750, "codec number");

  QCoDecComponent codecs;
  ASSERT_NE(codecs.Initialize(QString("CMP"), FRAMED_STREAM_ALGORITHM), 0);
  QCoDec* codec = nullptr;
  ASSERT_EQ(codecs.AllocateCoDec(&codec), 0);
  EXPECT_EQ(codec->GetAlgorithm(), FRAMED_STREAM_ALGORITHM);
  EXPECT_EQ(codec->IsOpen(), 0);
  codecs.FreeCoDec(codec);
  for (uint16_t n : {uint16_t(1), uint16_t(2), uint16_t(3), uint16_t(4)}) {
    QEnDecComponent ciphers;
    ASSERT_NE(ciphers.Initialize(QString("ENC"), n), 0);
    QEnDec* cipher = nullptr;
    ASSERT_EQ(ciphers.AllocateEnDec(&cipher), 0);
    EXPECT_EQ(cipher->GetAlgorithm(), n);
    EXPECT_STRNE(cipher->GetName(), "");
    ciphers.FreeEnDec(cipher);
  }
}

TEST(pluginRegistry, NumbersAreTakenOnceAndGivenBack) {
  EXPECT_NE(QCRegisterCoDec(0, &NoCoDec), 0);
  EXPECT_NE(QCRegisterCoDec(777, nullptr), 0);
  EXPECT_NE(QCRegisterCoDec(FRAMED_STREAM_ALGORITHM, &NoCoDec), 0);
  EXPECT_NE(QCRegisterEnDec(1, &NoEnDec), 0);
  EXPECT_NE(QCUnregisterCoDec(777), 0);
  ASSERT_EQ(QCRegisterCoDec(777, &NoCoDec), 0);
  EXPECT_NE(QCRegisterCoDec(777, &NoCoDec), 0);
  // The two kinds have numbers of their own.
  ASSERT_EQ(QCRegisterEnDec(777, &NoEnDec), 0);
  EXPECT_EQ(QCUnregisterCoDec(777), 0);
  EXPECT_EQ(qcpack::FindCoDecFactory(777), nullptr);
  EXPECT_EQ(qcpack::FindEnDecFactory(777), &NoEnDec);
  EXPECT_EQ(QCUnregisterEnDec(777), 0);
  EXPECT_NE(QCUnregisterEnDec(777), 0);
}

TEST(pluginRegistry, LookupsHoldWhileOtherNumbersComeAndGo) {
  constexpr uint16_t kFirst = 40000;
  constexpr int kWriters = 2;
  constexpr int kNumbersPerWriter = 16;
  std::atomic<bool> stop{false};
  std::atomic<int> badLookups{0};
  std::atomic<long> lookups{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      long n = 0;
      while (!stop || n < 1000) {
        if (qcpack::FindCoDecFactory(FRAMED_STREAM_ALGORITHM) != &qcpack::NewFramedCodec ||
            qcpack::FindEnDecFactory(1 + uint16_t(n % 2)) == nullptr) {
          ++badLookups;
        }
        // A number being toggled is either absent or the one factory ever put there.
        QCCoDecFactory f = qcpack::FindCoDecFactory(uint16_t(kFirst + n % (kWriters * kNumbersPerWriter)));
        if (f != nullptr && f != &NoCoDec) ++badLookups;
        if (t == 0) {
          QCoDecComponent c;
          QCoDec* codec = nullptr;
          if (c.Initialize(QString("CMP"), FRAMED_STREAM_ALGORITHM) == 0 || c.AllocateCoDec(&codec) != 0) {
            ++badLookups;
          } else {
            c.FreeCoDec(codec);
          }
        }
        ++n;
      }
      lookups += n;
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < kNumbersPerWriter; ++i) {
          const uint16_t number = uint16_t(kFirst + w * kNumbersPerWriter + i);
          if (QCRegisterCoDec(number, &NoCoDec) != 0) ++badLookups;
        }
        for (int i = 0; i < kNumbersPerWriter; ++i) {
          const uint16_t number = uint16_t(kFirst + w * kNumbersPerWriter + i);
          if (QCUnregisterCoDec(number) != 0) ++badLookups;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(badLookups.load(), 0);
  EXPECT_GE(lookups.load(), 6000);
  for (int i = 0; i < kWriters * kNumbersPerWriter; ++i) {
    EXPECT_EQ(qcpack::FindCoDecFactory(uint16_t(kFirst + i)), nullptr);
  }
}

}  // namespace
