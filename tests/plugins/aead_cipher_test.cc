// Encryption 1 and 2: round trips, the piece layout, pieces that must not
// open (changed, cut, another key, no key, another cipher, too costly),
// the key ring, key derivation counts and nonce uniqueness. Pieces out of
// their stream and place, the bounds of derivation and the rings of
// unpackers are in cipher_stream_test.cc.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "components/registry.h"
#include "plugins/aead_cipher.h"
#include "plugins/key_store.h"
#include "plugin_test_util.h"
#include "records/endian.h"

using namespace qctest;
using qcpack::ScryptCost;

namespace {

EnDecPtr OpenCipher(uint16_t number, int mode, const QString& key = QString()) {
  QCEnDecFactory factory = qcpack::FindEnDecFactory(number);
  if (factory == nullptr) return nullptr;
  EnDecPtr cipher(factory());
  if (cipher == nullptr || cipher->Open(mode, key) != 0 || !cipher->IsOpen()) return nullptr;
  return cipher;
}

// A key text no other test uses, so that counts of derivations are this test's.
QString FreshKey(const char* tag) {
  static std::atomic<int> n{0};
  std::string s = std::string("key text ") + tag + " #" + std::to_string(n++);
  return QString(s.c_str());
}

Bytes Salt(const Bytes& piece) {
  return Bytes(piece.begin() + qcpack::kPieceSalt, piece.begin() + qcpack::kPieceSalt + 16);
}
Bytes Nonce(const Bytes& piece) {
  return Bytes(piece.begin() + qcpack::kPieceNonce, piece.begin() + qcpack::kPieceNonce + 12);
}

// The key of a version-2 piece, made by hand from the derived key as the
// layout describes it: HMAC-SHA-256 of "qcpack piece key", a zero byte,
// the version and the cipher number.
Bytes PieceKeyByHand(const unsigned char derived[32], uint16_t number) {
  std::string info("qcpack piece key");
  info.push_back('\0');
  info.push_back('\2');
  info.push_back(char(number));
  Bytes key(32);
  unsigned int length = 0;
  HMAC(EVP_sha256(), derived, 32, reinterpret_cast<const unsigned char*>(info.data()), info.size(),
       key.data(), &length);
  return key;
}

// Opens a piece with OpenSSL alone, as the piece layout describes it: the
// header (33 bytes in version 1, 58 in version 2) is authenticated.
std::optional<Bytes> OpenByLayout(uint16_t number, const Bytes& piece, const unsigned char key[32]) {
  const size_t header = piece[0] == 1 ? 33 : 58;
  const size_t n = piece.size() - header - 16;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(n + 16);
  int length = 0;
  bool ok = EVP_DecryptInit_ex(ctx, number == 1 ? EVP_aes_256_gcm() : EVP_chacha20_poly1305(), nullptr,
                               key, piece.data() + 21) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16,
                                const_cast<unsigned char*>(piece.data() + header + n)) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &length, piece.data(), int(header)) == 1 &&
            EVP_DecryptUpdate(ctx, out.data(), &length, piece.data() + header, int(n)) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + n, &length) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  out.resize(n);
  return out;
}

class pluginCipher : public ::testing::TestWithParam<uint16_t> {
 protected:
  uint16_t Number() const { return GetParam(); }
  uint16_t Other() const { return GetParam() == 1 ? 2 : 1; }

  // One small sealed piece and its key, for the damage tests.
  void SealSmall() {
    key_ = FreshKey("small");
    EnDecPtr packer = OpenCipher(Number(), CODEC_MODE_PACK, key_);
    ASSERT_NE(packer, nullptr);
    plain_ = TextBytes(7, 3);
    piece_ = EncodeWith(packer.get(), plain_).value();
    QCAddUnpackKey(key_);
    unpacker_ = OpenCipher(Number(), CODEC_MODE_UNPACK);
    ASSERT_NE(unpacker_, nullptr);
    ASSERT_TRUE(DecodeWith(unpacker_.get(), piece_).value() == plain_);
  }

  CheapKeysGuard cheap_;
  QString key_;
  Bytes plain_;
  Bytes piece_;
  EnDecPtr unpacker_;
};

INSTANTIATE_TEST_SUITE_P(Ciphers, pluginCipher, ::testing::Values(uint16_t(1), uint16_t(2)),
                         [](const ::testing::TestParamInfo<uint16_t>& info) {
                           return info.param == 1 ? std::string("AesGcm") : std::string("ChaChaPoly");
                         });

TEST_P(pluginCipher, RoundTripsEveryBlockSizeWithItsLayout) {
  const QString key = FreshKey("round trip");
  EnDecPtr packer = OpenCipher(Number(), CODEC_MODE_PACK, key);
  ASSERT_NE(packer, nullptr);
  QCAddUnpackKey(key);
  EnDecPtr unpacker = OpenCipher(Number(), CODEC_MODE_UNPACK);
  ASSERT_NE(unpacker, nullptr);
  const std::vector<Bytes> blocks = {
      {}, {0}, TextBytes(15, 1), TextBytes(16, 2), TextBytes(17, 3), TextBytes(4096, 4),
      RandomBytes(qcpack::kCipherPackCapacity, 5), Bytes(qcpack::kCipherPackCapacity, 0)};
  Bytes stream;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Bytes& plain = blocks[i];
    SCOPED_TRACE(plain.size());
    if (i + 1 == blocks.size()) {
      ASSERT_EQ(packer->SetOption(QC_OPTION_FINAL_PIECE, 1), 0);
    }
    const Bytes piece = EncodeWith(packer.get(), plain).value();
    ASSERT_EQ(piece.size(), plain.size() + 74);
    EXPECT_LE(piece.size(), packer->GetMaxPackedLength(uint32_t(plain.size())));
    EXPECT_EQ(piece[0], 2);
    EXPECT_EQ(piece[1], Number());
    EXPECT_EQ(piece[2], 4);  // the cost the guard set
    EXPECT_EQ(piece[3], 1);
    EXPECT_EQ(piece[4], 1);
    // One stream identifier for the pieces of the stream, their index, and
    // the final flag on the last alone.
    if (i == 0) stream.assign(piece.begin() + 33, piece.begin() + 49);
    EXPECT_TRUE(Bytes(piece.begin() + 33, piece.begin() + 49) == stream);
    EXPECT_EQ(qcpack::Load64(piece.data() + 49), i);
    EXPECT_EQ(piece[57], i + 1 == blocks.size() ? 1 : 0);
    if (plain.size() >= 16) {
      EXPECT_FALSE(Contains(piece, plain.data(), 16)) << "plain bytes in the piece";
    }
    EXPECT_TRUE(DecodeWith(unpacker.get(), piece).value() == plain);
  }
}

TEST_P(pluginCipher, CapacitiesKeepAWholePieceInOneInputBuffer) {
  const QString key = FreshKey("capacity");
  struct Case {
    int mode;
    uint32_t capacity;
  };
  for (Case c : {Case{CODEC_MODE_PACK, 65535}, Case{CODEC_MODE_UNPACK, 65609}}) {
    EnDecPtr cipher = OpenCipher(Number(), c.mode, c.mode == CODEC_MODE_PACK ? key : QString());
    ASSERT_NE(cipher, nullptr);
    unsigned char* buffer = nullptr;
    uint32_t capacity = 0;
    EXPECT_EQ(cipher->GetInputBuffer(&buffer, &capacity), 0);
    EXPECT_NE(buffer, nullptr);
    EXPECT_EQ(capacity, c.capacity);
  }
  EXPECT_EQ(qcpack::kCipherPackCapacity + qcpack::kPieceOverhead, qcpack::kCipherUnpackCapacity);
}

TEST_P(pluginCipher, PiecesOfTheSameBytesDifferAndOpenInTheirOrder) {
  const QString key = FreshKey("order");
  EnDecPtr packer = OpenCipher(Number(), CODEC_MODE_PACK, key);
  ASSERT_NE(packer, nullptr);
  std::vector<Bytes> pieces;
  for (int i = 0; i < 5; ++i) {
    pieces.push_back(EncodeWith(packer.get(), TextBytes(1000, 7)).value());  // the same bytes
  }
  EXPECT_FALSE(pieces[0] == pieces[1]);
  QCAddUnpackKey(key);
  EnDecPtr unpacker = OpenCipher(Number(), CODEC_MODE_UNPACK);
  ASSERT_EQ(unpacker->ResetState(), 0);
  for (const Bytes& p : pieces) EXPECT_TRUE(DecodeWith(unpacker.get(), p).value() == TextBytes(1000, 7));
}

TEST_P(pluginCipher, EveryChangedByteFails) {
  SealSmall();
  for (size_t at = 0; at < piece_.size(); ++at) {
    for (unsigned char mask : {0x01, 0x80, 0xFF}) {
      Bytes b = piece_;
      b[at] ^= mask;
      EXPECT_FALSE(DecodeWith(unpacker_.get(), b).has_value()) << at << " " << int(mask);
    }
  }
  // The same plug-in still opens the piece as it was.
  EXPECT_TRUE(DecodeWith(unpacker_.get(), piece_).value() == plain_);
}

TEST_P(pluginCipher, EveryCutFails) {
  SealSmall();
  for (size_t cut = 0; cut < piece_.size(); ++cut) {
    EXPECT_FALSE(DecodeWith(unpacker_.get(), Bytes(piece_.begin(), piece_.begin() + cut)).has_value())
        << cut;
  }
  Bytes longer = piece_;
  longer.push_back(0);
  EXPECT_FALSE(DecodeWith(unpacker_.get(), longer).has_value());
  QC_CODEC_DATA none = {0, nullptr, 0, nullptr};
  EXPECT_NE(unpacker_->Decode(&none), 0);
}

TEST_P(pluginCipher, OnlyTheRightKeyInTheRingOpensAPiece) {
  SealSmall();
  EnDecPtr fresh = OpenCipher(Number(), CODEC_MODE_UNPACK);
  QCClearUnpackKeys();
  // The plug-in that opened the piece before forgets its key with the ring.
  EXPECT_FALSE(DecodeWith(unpacker_.get(), piece_).has_value());
  EXPECT_FALSE(DecodeWith(fresh.get(), piece_).has_value());
  QCAddUnpackKey(FreshKey("wrong"));
  QCAddUnpackKey(QString(""));  // ignored
  EXPECT_FALSE(DecodeWith(unpacker_.get(), piece_).has_value());
  // A key differing in its last byte, and one with a zero byte inside.
  std::string near(key_.Text(), key_.Length());
  near.back() ^= 1;
  QCAddUnpackKey(QString(near.data(), near.size()));
  std::string withZero(key_.Text(), key_.Length());
  withZero.push_back('\0');
  QCAddUnpackKey(QString(withZero.data(), withZero.size()));
  EXPECT_FALSE(DecodeWith(unpacker_.get(), piece_).has_value());
  // The right key after wrong ones.
  QCAddUnpackKey(key_);
  EXPECT_TRUE(DecodeWith(unpacker_.get(), piece_).value() == plain_);
  EXPECT_TRUE(DecodeWith(fresh.get(), piece_).value() == plain_);
  // A key given to Open when unpacking is not a key of the ring.
  QCClearUnpackKeys();
  EnDecPtr keyed = OpenCipher(Number(), CODEC_MODE_UNPACK, key_);
  ASSERT_NE(keyed, nullptr);
  EXPECT_FALSE(DecodeWith(keyed.get(), piece_).has_value());
}

TEST_P(pluginCipher, RandomPiecesFailWhateverTheirHeader) {
  SealSmall();
  std::mt19937 rng(21);
  for (int i = 0; i < 400; ++i) {
    Bytes b = RandomBytes(rng() % (i < 200 ? 120 : 70000), rng());
    // Half of them with a header that passes every check before the tag,
    // each with a salt of its own: a derivation each, and an evicted cache.
    if (i % 2 == 0 && b.size() >= 5) {
      b[0] = 1;
      b[1] = static_cast<unsigned char>(Number());
      b[2] = 4;
      b[3] = 1;
      b[4] = 1;
    }
    EXPECT_FALSE(DecodeWith(unpacker_.get(), b).has_value()) << i;
  }
  EXPECT_TRUE(DecodeWith(unpacker_.get(), piece_).value() == plain_);
}

TEST_P(pluginCipher, AForkedChildPacksUnderAKeyOfItsOwn) {
  for (pid_t (*makeChild)() : {ForkWithHandlers, ForkWithoutHandlers}) {
    const bool handlers = makeChild == ForkWithHandlers;
    SCOPED_TRACE(handlers ? "fork()" : "the fork system call");
    const QString key = FreshKey(handlers ? "fork" : "raw fork");
    EnDecPtr packer = OpenCipher(Number(), CODEC_MODE_PACK, key);
    ASSERT_NE(packer, nullptr);
    const Bytes before = EncodeWith(packer.get(), Bytes{1}).value();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = makeChild();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::optional<Bytes> piece = EncodeWith(packer.get(), Bytes{2});
      const bool written = piece && write(fds[1], piece->data(), piece->size()) == ssize_t(piece->size());
      _exit(written ? 0 : 1);
    }
    close(fds[1]);
    Bytes childPiece(75);
    size_t got = 0;
    for (ssize_t n; got < childPiece.size() && (n = read(fds[0], childPiece.data() + got, childPiece.size() - got)) > 0;) {
      got += size_t(n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, childPiece.size());
    const Bytes after = EncodeWith(packer.get(), Bytes{3}).value();
    EXPECT_FALSE(Salt(childPiece) == Salt(before)) << "the child went on with its parent's key";
    EXPECT_TRUE(Salt(after) == Salt(before));
    QCAddUnpackKey(key);
    EnDecPtr unpacker = OpenCipher(Number(), CODEC_MODE_UNPACK);
    EXPECT_TRUE(DecodeWith(unpacker.get(), childPiece).value() == Bytes{2});
    EXPECT_TRUE(DecodeWith(unpacker.get(), after).value() == Bytes{3});
  }
}

TEST_P(pluginCipher, APieceOfTheOtherCipherFails) {
  SealSmall();
  EnDecPtr other = OpenCipher(Other(), CODEC_MODE_UNPACK);
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(DecodeWith(other.get(), piece_).has_value());
  Bytes relabelled = piece_;
  relabelled[qcpack::kPieceCipher] = static_cast<unsigned char>(Other());
  EXPECT_FALSE(DecodeWith(other.get(), relabelled).has_value());
}

TEST_P(pluginCipher, CostsAboveTheCapsAreRefusedBeforeAnyDerivation) {
  SealSmall();
  const ScryptCost bad[] = {{19, 8, 1}, {18, 9, 1}, {18, 8, 2}, {0, 1, 1},
                            {4, 0, 1},  {4, 1, 0},  {255, 255, 255}};
  const uint64_t before = qcpack::ScryptDerivationCount();
  for (ScryptCost c : bad) {
    Bytes b = piece_;
    b[qcpack::kPieceLog2N] = c.log2N;
    b[qcpack::kPieceR] = c.r;
    b[qcpack::kPieceP] = c.p;
    EXPECT_FALSE(DecodeWith(unpacker_.get(), b).has_value()) << int(c.log2N);
  }
  for (unsigned char v : {0, 3, 255}) {
    Bytes version = piece_;
    version[qcpack::kPieceVersion] = v;
    EXPECT_FALSE(DecodeWith(unpacker_.get(), version).has_value()) << int(v);
  }
  EXPECT_EQ(qcpack::ScryptDerivationCount(), before);
  // The caps themselves are allowed.
  EXPECT_TRUE(qcpack::ScryptCostAllowed(qcpack::kMaxScryptCost));
  EXPECT_TRUE(qcpack::ScryptCostAllowed({1, 1, 1}));
}

TEST_P(pluginCipher, EmptyKeyTextIsRefusedWhenPacking) {
  EnDecPtr cipher(qcpack::FindEnDecFactory(Number())());
  ASSERT_NE(cipher, nullptr);
  EXPECT_NE(cipher->Open(CODEC_MODE_PACK, QString()), 0);
  EXPECT_EQ(cipher->IsOpen(), 0);
  EXPECT_FALSE(EncodeWith(cipher.get(), Bytes{1, 2, 3}).has_value());
  RecordingPacker packer;
  EXPECT_EQ(packer.InitQCStreamPacker(0, Number(), QString(), nullptr), 2);
  EXPECT_EQ(packer.InitQCStreamPacker(0, Number(), QString(""), nullptr), 2);
}

TEST_P(pluginCipher, CallsOutOfPlaceAreRefused) {
  SealSmall();
  EnDecPtr packer = OpenCipher(Number(), CODEC_MODE_PACK, key_);
  ASSERT_NE(packer, nullptr);
  EXPECT_FALSE(EncodeWith(unpacker_.get(), plain_).has_value());
  EXPECT_FALSE(DecodeWith(packer.get(), piece_).has_value());
  EXPECT_FALSE(EncodeWith(packer.get(), Bytes(qcpack::kCipherPackCapacity + 1, 1)).has_value());
  QC_CODEC_DATA nullPlain = {3, nullptr, 0, nullptr};
  EXPECT_NE(packer->Encode(&nullPlain), 0);
  unpacker_->Close();
  EXPECT_FALSE(DecodeWith(unpacker_.get(), piece_).has_value());
  ASSERT_EQ(unpacker_->Open(CODEC_MODE_UNPACK, QString()), 0);
  EXPECT_TRUE(DecodeWith(unpacker_.get(), piece_).value() == plain_);
}

TEST_P(pluginCipher, NeitherKeyTextNorKeyAppearsInPackedBytes) {
  const std::string text = "zebra-quartz-7f3e-hunter2-passphrase";
  const QString key(text.c_str());
  EnDecPtr packer = OpenCipher(Number(), CODEC_MODE_PACK, key);
  ASSERT_NE(packer, nullptr);
  // Plain bytes that are the key text's neighbours, and zeros.
  std::vector<Bytes> blocks = {Bytes(64, 0), Bytes(text.begin(), text.end() - 1), TextBytes(5000, 1)};
  Bytes all;
  for (const Bytes& b : blocks) {
    const Bytes piece = EncodeWith(packer.get(), b).value();
    all.insert(all.end(), piece.begin(), piece.end());
  }
  // A whole encrypted stream through the packer too.
  RecordingPacker host;
  ASSERT_EQ(host.InitQCStreamPacker(FRAMED_STREAM_ALGORITHM, Number(), key, nullptr), 0);
  PackStream(&host, MakeHeader("FILE", 200000), TextBytes(200000, 2));
  for (const Event& e : host.events) all.insert(all.end(), e.bytes.begin(), e.bytes.end());
  // The key derived by hand: scrypt of the SHA-256 of the key text.
  const Bytes salt = Salt(all);
  unsigned char password[32];
  ASSERT_EQ(EVP_Digest(text.data(), text.size(), password, nullptr, EVP_sha256(), nullptr), 1);
  unsigned char derived[32];
  ASSERT_EQ(EVP_PBE_scrypt(reinterpret_cast<const char*>(password), sizeof password, salt.data(),
                           salt.size(), 16, 1, 1, 0, derived, sizeof derived),
            1);
  const Bytes first = EncodeWith(packer.get(), blocks[2]).value();
  const Bytes pieceKey = PieceKeyByHand(derived, Number());
  ASSERT_TRUE(OpenByLayout(Number(), first, pieceKey.data()) == blocks[2]) << "the key made by hand";
  // The derived key itself opens no piece of version 2, and the two
  // ciphers key their pieces differently.
  EXPECT_FALSE(OpenByLayout(Number(), first, derived).has_value());
  EXPECT_FALSE(PieceKeyByHand(derived, Other()) == pieceKey);
  EXPECT_FALSE(Contains(all, pieceKey.data(), 8)) << "a part of the piece key";
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  EXPECT_FALSE(Contains(all, t, text.size()));
  EXPECT_FALSE(Contains(all, t, 8)) << "a part of the key text";
  EXPECT_FALSE(Contains(all, derived, 8)) << "a part of the key";
}

TEST_P(pluginCipher, KeysAreDerivedOncePerKeyTextAndSalt) {
  const QString key = FreshKey("once");
  const uint64_t start = qcpack::ScryptDerivationCount();
  std::vector<Bytes> pieces;
  for (int i = 0; i < 3; ++i) {
    EnDecPtr packer = OpenCipher(Number(), CODEC_MODE_PACK, key);
    ASSERT_NE(packer, nullptr);
    for (int j = 0; j < 3; ++j) pieces.push_back(EncodeWith(packer.get(), TextBytes(100, j)).value());
  }
  EXPECT_EQ(qcpack::ScryptDerivationCount(), start + 1) << "packing";
  for (const Bytes& p : pieces) EXPECT_TRUE(Salt(p) == Salt(pieces[0]));
  // Another key text gets a salt of its own.
  EnDecPtr other = OpenCipher(Number(), CODEC_MODE_PACK, FreshKey("other"));
  EXPECT_FALSE(Salt(EncodeWith(other.get(), Bytes{1}).value()) == Salt(pieces[0]));

  QCAddUnpackKey(key);
  const uint64_t unpacking = qcpack::ScryptDerivationCount();
  for (int i = 0; i < 3; ++i) {
    EnDecPtr unpacker = OpenCipher(Number(), CODEC_MODE_UNPACK);
    for (const Bytes& p : pieces) EXPECT_TRUE(DecodeWith(unpacker.get(), p).has_value());
  }
  EXPECT_EQ(qcpack::ScryptDerivationCount(), unpacking + 1) << "unpacking";
}

TEST_P(pluginCipher, NoncesNeverRepeatAcrossThreadsAndPackers) {
  const QString key = FreshKey("nonces");
  constexpr int kThreads = 4;
  constexpr int kPieces = 300;
  std::vector<std::vector<Bytes>> pieces(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Two packers per thread, used by turns.
      EnDecPtr a = OpenCipher(Number(), CODEC_MODE_PACK, key);
      EnDecPtr b = OpenCipher(Number(), CODEC_MODE_PACK, key);
      if (a == nullptr || b == nullptr) return;
      for (int i = 0; i < kPieces; ++i) {
        std::optional<Bytes> p = EncodeWith(i % 2 ? a.get() : b.get(), Bytes{uint8_t(t), uint8_t(i)});
        if (p) pieces[size_t(t)].push_back(*p);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<Bytes> nonces;
  QCAddUnpackKey(key);
  EnDecPtr unpacker = OpenCipher(Number(), CODEC_MODE_UNPACK);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(pieces[size_t(t)].size(), size_t(kPieces));
    for (int i = 0; i < kPieces; ++i) {
      const Bytes& p = pieces[size_t(t)][size_t(i)];
      EXPECT_TRUE(Salt(p) == Salt(pieces[0][0]));
      nonces.insert(Nonce(p));
      EXPECT_TRUE(DecodeWith(unpacker.get(), p).value() == (Bytes{uint8_t(t), uint8_t(i)}));
    }
  }
  EXPECT_EQ(nonces.size(), size_t(kThreads * kPieces));
}

TEST_P(pluginCipher, UnpackingWhileTheRingChanges) {
  SealSmall();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      QCClearUnpackKeys();
      QCAddUnpackKey(FreshKey("churn"));
      QCAddUnpackKey(key_);
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  std::atomic<int> opened{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      EnDecPtr u = OpenCipher(Number(), CODEC_MODE_UNPACK);
      for (int n = 0; !stop || n < 300; ++n) {
        QC_CODEC_DATA d = {0, nullptr, uint32_t(piece_.size()), piece_.data()};
        if (u->Decode(&d) == 0) {
          ++opened;
          if (Bytes(d.plainData, d.plainData + d.plainLength) != plain_) ++wrong;
        }
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  // The ring ends with the key in it.
  EnDecPtr u = OpenCipher(Number(), CODEC_MODE_UNPACK);
  EXPECT_TRUE(DecodeWith(u.get(), piece_).value() == plain_);
}

TEST(pluginKeys, DefaultCostIsPackedAndCapsAreFixed) {
  EXPECT_TRUE(qcpack::kDefaultScryptCost == (ScryptCost{15, 8, 1}));
  EXPECT_TRUE(qcpack::kMaxScryptCost == (ScryptCost{18, 8, 1}));
  EXPECT_TRUE(qcpack::PackingScryptCost() == qcpack::kDefaultScryptCost);
  // One piece at the real cost, opened again.
  QCClearUnpackKeys();
  const QString key = FreshKey("default cost");
  EnDecPtr packer = OpenCipher(1, CODEC_MODE_PACK, key);
  ASSERT_NE(packer, nullptr);
  const Bytes piece = EncodeWith(packer.get(), Bytes{9, 8, 7}).value();
  EXPECT_EQ(piece[qcpack::kPieceLog2N], 15);
  EXPECT_EQ(piece[qcpack::kPieceR], 8);
  EXPECT_EQ(piece[qcpack::kPieceP], 1);
  QCAddUnpackKey(key);
  EnDecPtr unpacker = OpenCipher(1, CODEC_MODE_UNPACK);
  EXPECT_TRUE(DecodeWith(unpacker.get(), piece).value() == (Bytes{9, 8, 7}));
  QCClearUnpackKeys();
}

}  // namespace
