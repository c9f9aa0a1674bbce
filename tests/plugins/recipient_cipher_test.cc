// Encryption 3 and 4, to recipients: the piece layout and its overhead per
// recipient, pieces that must not open (changed anywhere, cut, a wrong or
// missing identity, a damaged wrapping), each of two recipients alone,
// a packer that cannot open what it packed, pieces bound to their stream
// and place, key agreements counted per packer and per unpacker, hostile
// key blocks within the bounds, and a forked child's own file key.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "components/registry.h"
#include "plugins/key_store.h"
#include "plugins/recipient_cipher.h"
#include "plugins/recipient_crypto.h"
#include "plugin_test_util.h"
#include "records/endian.h"

using namespace qctest;

namespace {

EnDecPtr OpenCipher(uint16_t number, int mode, const QString& key = QString(),
                    const QCUnpackKeyRing* ring = nullptr) {
  QCEnDecFactory factory = qcpack::FindEnDecFactory(number);
  if (factory == nullptr) return nullptr;
  EnDecPtr cipher(factory());
  if (cipher == nullptr || cipher->Open(mode, key) != 0 || !cipher->IsOpen()) return nullptr;
  if (ring != nullptr && cipher->SetOption(QC_OPTION_UNPACK_KEY_RING, ring->Handle()) != 0) return nullptr;
  return cipher;
}

// An identity and its recipient line.
struct Keys {
  Keys() {
    EXPECT_EQ(QCGenerateIdentity(&identity), 0);
    EXPECT_EQ(QCRecipientOfIdentity(identity, &recipient), 0);
  }
  QString identity;
  QString recipient;
};

QString Lines(const QString& a, const QString& b) {
  std::string s = std::string(a.Text(), a.Length()) + "\n" + std::string(b.Text(), b.Length());
  return QString(s.data(), s.size());
}

std::vector<Bytes> PackStream(QEnDec* packer, size_t count, uint32_t seed, size_t size = 100) {
  std::vector<Bytes> pieces;
  EXPECT_EQ(packer->ResetState(), 0);
  for (size_t i = 0; i < count; ++i) {
    if (i + 1 == count) {
      EXPECT_EQ(packer->SetOption(QC_OPTION_FINAL_PIECE, 1), 0);
    }
    std::optional<Bytes> p = EncodeWith(packer, TextBytes(size + i, seed + uint32_t(i)));
    EXPECT_TRUE(p.has_value());
    if (p) pieces.push_back(*p);
  }
  return pieces;
}

struct Outcome {
  bool failed = false;
  bool finalSeen = false;
  size_t opened = 0;
};

Outcome UnpackStream(QEnDec* unpacker, const std::vector<Bytes>& pieces) {
  Outcome o;
  EXPECT_EQ(unpacker->ResetState(), 0);
  for (const Bytes& p : pieces) {
    if (!DecodeWith(unpacker, p).has_value()) {
      o.failed = true;
      return o;
    }
    ++o.opened;
    long final = -1;
    o.finalSeen = unpacker->GetOption(QC_OPTION_FINAL_PIECE, &final) == 0 && final == 1;
  }
  return o;
}

Bytes KeyBlockOf(const Bytes& firstPiece) {
  const uint32_t n = qcpack::KeyBlockLength(firstPiece.data() + 39, firstPiece.size() - 39);
  return Bytes(firstPiece.begin() + 39, firstPiece.begin() + 39 + n);
}

// A first piece that passes every check before the key block is opened:
// the header of a first piece, the block, then bytes for ciphertext and tag.
Bytes FirstPieceWith(uint16_t number, const Bytes& block, std::mt19937& rng) {
  Bytes p(39);
  p[0] = 1;
  p[1] = static_cast<unsigned char>(number);
  for (size_t i = 2; i < 30; ++i) p[i] = static_cast<unsigned char>(rng());
  p[38] = 0x03;  // the key block, and the last piece
  p.insert(p.end(), block.begin(), block.end());
  for (int i = 0; i < 20; ++i) p.push_back(static_cast<unsigned char>(rng()));
  return p;
}

Bytes RandomKeyBlock(uint32_t count, std::mt19937& rng) {
  Bytes b(qcpack::KeyBlockSize(count));
  for (auto& c : b) c = static_cast<unsigned char>(rng());
  b[0] = static_cast<unsigned char>(count);
  return b;
}

class recipientCipher : public ::testing::TestWithParam<uint16_t> {
 protected:
  uint16_t Number() const { return GetParam(); }
  void SetUp() override { QCClearUnpackKeys(); }
  void TearDown() override { QCClearUnpackKeys(); }
};

INSTANTIATE_TEST_SUITE_P(Ciphers, recipientCipher, ::testing::Values(uint16_t(3), uint16_t(4)),
                         [](const ::testing::TestParamInfo<uint16_t>& info) {
                           return info.param == 3 ? std::string("Aes") : std::string("ChaCha");
                         });

TEST_P(recipientCipher, RoundTripsWithItsLayout) {
  Keys k;
  EnDecPtr packer = OpenCipher(Number(), CODEC_MODE_PACK, k.recipient);
  ASSERT_NE(packer, nullptr);
  QCUnpackKeyRing ring;
  ASSERT_EQ(ring.AddIdentity(k.identity), 0);
  EnDecPtr unpacker = OpenCipher(Number(), CODEC_MODE_UNPACK, QString(), &ring);
  ASSERT_NE(unpacker, nullptr);
  const std::vector<Bytes> blocks = {{}, {0}, TextBytes(15, 1), TextBytes(4096, 4),
                                     RandomBytes(65535, 5), Bytes(65535, 0)};
  for (int stream = 0; stream < 2; ++stream) {
    SCOPED_TRACE(stream);
    ASSERT_EQ(packer->ResetState(), 0);
    ASSERT_EQ(unpacker->ResetState(), 0);
    Bytes id, block;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const Bytes& plain = blocks[i];
      SCOPED_TRACE(plain.size());
      const bool last = i + 1 == blocks.size();
      if (last) {
        ASSERT_EQ(packer->SetOption(QC_OPTION_FINAL_PIECE, 1), 0);
      }
      const Bytes piece = EncodeWith(packer.get(), plain).value();
      // 55 bytes a piece; the first carries the key block too: 33 bytes
      // and 48 for the one recipient.
      ASSERT_EQ(piece.size(), plain.size() + 55 + (i == 0 ? 81 : 0));
      EXPECT_LE(piece.size(), packer->GetMaxPackedLength(uint32_t(plain.size())));
      EXPECT_EQ(piece[0], 1);
      EXPECT_EQ(piece[1], Number());
      if (i == 0) {
        id.assign(piece.begin() + 14, piece.begin() + 30);
        block = KeyBlockOf(piece);
        EXPECT_EQ(block.size(), 81u);
        EXPECT_EQ(block[0], 1);
      }
      EXPECT_TRUE(Bytes(piece.begin() + 14, piece.begin() + 30) == id);
      EXPECT_EQ(qcpack::Load64(piece.data() + 30), i);
      EXPECT_EQ(piece[38], (i == 0 ? 2 : 0) | (last ? 1 : 0));
      if (plain.size() >= 16) {
        EXPECT_FALSE(Contains(piece, plain.data(), 16)) << "plain bytes in the piece";
      }
      EXPECT_TRUE(DecodeWith(unpacker.get(), piece).value() == plain);
      long final = -1;
      EXPECT_EQ(unpacker->GetOption(QC_OPTION_FINAL_PIECE, &final), 0);
      EXPECT_EQ(final, last ? 1 : 0);
    }
  }
  unsigned char* buffer = nullptr;
  uint32_t capacity = 0;
  EXPECT_EQ(unpacker->GetInputBuffer(&buffer, &capacity), 0);
  EXPECT_EQ(capacity, 65535u + 55u + 33u + 64u * 48u);
  EXPECT_EQ(packer->GetInputBuffer(&buffer, &capacity), 0);
  EXPECT_EQ(capacity, 65535u);
}

TEST_P(recipientCipher, OneFileKeyPerPackerInstance) {
  Keys k;
  EnDecPtr packer = OpenCipher(Number(), CODEC_MODE_PACK, k.recipient);
  EnDecPtr other = OpenCipher(Number(), CODEC_MODE_PACK, k.recipient);
  const Bytes a = KeyBlockOf(PackStream(packer.get(), 2, 1)[0]);
  const Bytes b = KeyBlockOf(PackStream(packer.get(), 2, 2)[0]);
  const Bytes c = KeyBlockOf(PackStream(other.get(), 2, 3)[0]);
  EXPECT_TRUE(a == b) << "every stream of an instance carries its one key block";
  EXPECT_FALSE(a == c) << "another instance wraps a file key of its own";
  // Open again: a new file key.
  ASSERT_EQ(packer->Open(CODEC_MODE_PACK, k.recipient), 0);
  EXPECT_FALSE(KeyBlockOf(PackStream(packer.get(), 1, 4)[0]) == a);
}

TEST_P(recipientCipher, EveryChangedByteAndEveryCutFails) {
  Keys k;
  EnDecPtr packer = OpenCipher(Number(), CODEC_MODE_PACK, k.recipient);
  const std::vector<Bytes> pieces = PackStream(packer.get(), 2, 7, 7);
  QCUnpackKeyRing ring;
  ASSERT_EQ(ring.AddIdentity(k.identity), 0);
  for (size_t which = 0; which < pieces.size(); ++which) {
    const Bytes& piece = pieces[which];
    SCOPED_TRACE(which == 0 ? "the first piece, with the key block" : "a later piece");
    for (size_t at = 0; at < piece.size(); ++at) {
      for (unsigned char mask : {0x01, 0x80, 0xFF}) {
        // A fresh unpacker each time: every change to the key block is a
        // new block, and each costs an agreement of the cipher's own.
        EnDecPtr unpacker = OpenCipher(Number(), CODEC_MODE_UNPACK, QString(), &ring);
        ASSERT_NE(unpacker, nullptr);
        std::vector<Bytes> changed = pieces;
        changed[which][at] ^= mask;
        const Outcome o = UnpackStream(unpacker.get(), changed);
        EXPECT_TRUE(o.failed) << at << " " << int(mask);
        EXPECT_EQ(o.opened, which) << at << " " << int(mask);
      }
    }
    EnDecPtr unpacker = OpenCipher(Number(), CODEC_MODE_UNPACK, QString(), &ring);
    for (size_t cut = 0; cut < piece.size(); ++cut) {
      std::vector<Bytes> changed = pieces;
      changed[which].resize(cut);
      EXPECT_TRUE(UnpackStream(unpacker.get(), changed).failed) << cut;
    }
    std::vector<Bytes> longer = pieces;
    longer[which].push_back(0);
    EXPECT_TRUE(UnpackStream(unpacker.get(), longer).failed);
    const Outcome whole = UnpackStream(unpacker.get(), pieces);
    EXPECT_FALSE(whole.failed);
    EXPECT_TRUE(whole.finalSeen);
  }
}

TEST_P(recipientCipher, OnlyAnIdentityOfARecipientOpensAStream) {
  Keys k, wrong;
  EnDecPtr packer = OpenCipher(Number(), CODEC_MODE_PACK, k.recipient);
  const std::vector<Bytes> pieces = PackStream(packer.get(), 3, 11);
  QCUnpackKeyRing ring;
  EnDecPtr unpacker = OpenCipher(Number(), CODEC_MODE_UNPACK, QString(), &ring);
  EXPECT_TRUE(UnpackStream(unpacker.get(), pieces).failed) << "an empty ring";
  ASSERT_EQ(ring.AddIdentity(wrong.identity), 0);
  EXPECT_TRUE(UnpackStream(unpacker.get(), pieces).failed) << "a wrong identity";
  ring.AddKey(k.recipient);
  ring.AddKey(k.identity);
  EXPECT_TRUE(UnpackStream(unpacker.get(), pieces).failed) << "key texts are not identities";
  // A piece of cipher 3 is not one of 4, nor of 1 or 2, and the reverse.
  for (uint16_t n : {uint16_t(1), uint16_t(2), uint16_t(Number() == 3 ? 4 : 3)}) {
    EnDecPtr other = OpenCipher(n, CODEC_MODE_UNPACK, QString(), &ring);
    ASSERT_EQ(ring.AddIdentity(k.identity), 0);
    EXPECT_TRUE(UnpackStream(other.get(), pieces).failed) << n;
    ring.Clear();
  }
  // The right identity, added after the refusals, opens the stream.
  ASSERT_EQ(ring.AddIdentity(wrong.identity), 0);
  ASSERT_EQ(ring.AddIdentity(k.identity), 0);
  const Outcome o = UnpackStream(unpacker.get(), pieces);
  EXPECT_FALSE(o.failed);
  EXPECT_TRUE(o.finalSeen);
  // Cleared in the middle of a stream: its later pieces open no more, and
  // open again once the identity is back.
  ASSERT_EQ(unpacker->ResetState(), 0);
  ASSERT_TRUE(DecodeWith(unpacker.get(), pieces[0]).has_value());
  ring.Clear();
  EXPECT_FALSE(DecodeWith(unpacker.get(), pieces[1]).has_value());
  ASSERT_EQ(ring.AddIdentity(k.identity), 0);
  EXPECT_TRUE(DecodeWith(unpacker.get(), pieces[1]).has_value());
}

// QC_OPTION_NO_KEY after a failed Decode: 1 for a key wanting (no
// identity, a wrong one, a block the cipher may try no more), 0 for
// damage (a piece under a file key that opened, a known block changed).
TEST_P(recipientCipher, TellsAKeyWantingFromDamage) {
  Keys k, wrong;
  EnDecPtr packer = OpenCipher(Number(), CODEC_MODE_PACK, k.recipient);
  const std::vector<Bytes> a = PackStream(packer.get(), 3, 61);
  const std::vector<Bytes> b = PackStream(packer.get(), 2, 62);
  auto changed = [](std::vector<Bytes> s, size_t piece, size_t at) {
    s[piece][at] ^= 0x20;
    return s;
  };
  auto noKeyAfter = [](QEnDec* u, const std::vector<Bytes>& s) {
    EXPECT_TRUE(UnpackStream(u, s).failed);
    long noKey = -1;
    EXPECT_EQ(u->GetOption(QC_OPTION_NO_KEY, &noKey), 0);
    return noKey;
  };
  {
    QCUnpackKeyRing empty;
    EnDecPtr u = OpenCipher(Number(), CODEC_MODE_UNPACK, QString(), &empty);
    EXPECT_EQ(noKeyAfter(u.get(), a), 1) << "no identity";
    ASSERT_EQ(empty.AddIdentity(wrong.identity), 0);
    EXPECT_EQ(noKeyAfter(u.get(), a), 1) << "a wrong identity";
    EXPECT_EQ(noKeyAfter(u.get(), a), 1) << "the same, refused at no cost";
  }
  QCUnpackKeyRing ring;
  ASSERT_EQ(ring.AddIdentity(k.identity), 0);
  EnDecPtr u = OpenCipher(Number(), CODEC_MODE_UNPACK, QString(), &ring);
  // Ciphertext of the first piece: the identity opened its key block.
  EXPECT_EQ(noKeyAfter(u.get(), changed(a, 0, 39 + 81 + 5)), 0);
  EXPECT_EQ(noKeyAfter(u.get(), changed(a, 2, 39 + 5)), 0) << "a later piece";
  // The key block of a stream first met: nothing tells it from a block of
  // others; after the stream has opened, its ephemeral key or its wrapping
  // does.
  EnDecPtr fresh = OpenCipher(Number(), CODEC_MODE_UNPACK, QString(), &ring);
  EXPECT_EQ(noKeyAfter(fresh.get(), changed(b, 0, 39 + 1 + 3)), 0) << "the ring keeps a's file key";
  QCUnpackKeyRing other;
  ASSERT_EQ(other.AddIdentity(k.identity), 0);
  EnDecPtr first = OpenCipher(Number(), CODEC_MODE_UNPACK, QString(), &other);
  EXPECT_EQ(noKeyAfter(first.get(), changed(b, 0, 39 + 1 + 3)), 1);
  EXPECT_FALSE(UnpackStream(first.get(), a).failed);
  EXPECT_EQ(noKeyAfter(first.get(), changed(b, 0, 39 + 1 + 4)), 0) << "its ephemeral key, known now";
  EXPECT_EQ(noKeyAfter(first.get(), changed(b, 0, 39 + 33 + 7)), 0) << "its wrapping, known now";
  // A cipher past its bound of agreements: a key is wanting.
  std::mt19937 rng(3);
  for (uint32_t i = 0; i <= qcpack::kMaxKeyAgreementsPerCipher; ++i) {
    ASSERT_EQ(first->ResetState(), 0);
    DecodeWith(first.get(), FirstPieceWith(Number(), RandomKeyBlock(1, rng), rng));
  }
  const std::vector<Bytes> later = PackStream(OpenCipher(Number(), CODEC_MODE_PACK, k.recipient).get(), 1, 63);
  EXPECT_EQ(noKeyAfter(first.get(), later), 1);
  // A ring that no longer lives.
  {
    auto gone = std::make_unique<QCUnpackKeyRing>();
    EnDecPtr orphan = OpenCipher(Number(), CODEC_MODE_UNPACK, QString(), gone.get());
    gone.reset();
    EXPECT_EQ(noKeyAfter(orphan.get(), a), 1);
  }
}

TEST_P(recipientCipher, EachOfTwoRecipientsOpensAlone) {
  Keys first, second, third;
  EnDecPtr packer = OpenCipher(Number(), CODEC_MODE_PACK, Lines(first.recipient, second.recipient));
  ASSERT_NE(packer, nullptr);
  const std::vector<Bytes> pieces = PackStream(packer.get(), 4, 21);
  const Bytes block = KeyBlockOf(pieces[0]);
  EXPECT_EQ(block[0], 2);
  EXPECT_EQ(block.size(), 33u + 2 * 48u);
  for (const Keys* who : {&first, &second, &third}) {
    QCUnpackKeyRing ring;
    ASSERT_EQ(ring.AddIdentity(who->identity), 0);
    EnDecPtr unpacker = OpenCipher(Number(), CODEC_MODE_UNPACK, QString(), &ring);
    const Outcome o = UnpackStream(unpacker.get(), pieces);
    EXPECT_EQ(o.failed, who == &third);
    EXPECT_EQ(o.finalSeen, who != &third);
  }
  // The first piece authenticates the whole key block: a changed byte of
  // the other recipient's wrapping fails it too.
  QCUnpackKeyRing ring;
  ASSERT_EQ(ring.AddIdentity(first.identity), 0);
  for (size_t at = 39 + 33 + 48; at < 39 + block.size(); at += 7) {
    EnDecPtr unpacker = OpenCipher(Number(), CODEC_MODE_UNPACK, QString(), &ring);
    std::vector<Bytes> changed = pieces;
    changed[0][at] ^= 0x04;
    EXPECT_EQ(UnpackStream(unpacker.get(), changed).opened, 0u) << at;
  }
  // What a stream costs per recipient: 48 bytes each, and 55 + 33 besides,
  // within 128 + 64 per recipient.
  std::vector<Keys> many(5);
  for (size_t n = 1; n <= many.size(); ++n) {
    QString text = many[0].recipient;
    for (size_t i = 1; i < n; ++i) text = Lines(text, many[i].recipient);
    EnDecPtr p = OpenCipher(Number(), CODEC_MODE_PACK, text);
    ASSERT_NE(p, nullptr);
    const size_t added = PackStream(p.get(), 1, 5, 1000)[0].size() - 1000;
    EXPECT_EQ(added, 55u + 33u + 48u * n);
    EXPECT_LE(added, 128u + 64u * n);
  }
}

TEST_P(recipientCipher, APackerHoldsNoKeyThatOpensWhatItPacked) {
  Keys k;
  EnDecPtr packer = OpenCipher(Number(), CODEC_MODE_PACK, k.recipient);
  const std::vector<Bytes> pieces = PackStream(packer.get(), 2, 31);
  // The packing instance itself decodes nothing.
  for (const Bytes& p : pieces) EXPECT_FALSE(DecodeWith(packer.get(), p).has_value());
  // Everything the packing side has is the recipient line: in either ring,
  // as a key text or refused as an identity, it opens nothing.
  QCUnpackKeyRing ring;
  EXPECT_NE(ring.AddIdentity(k.recipient), 0);
  ring.AddKey(k.recipient);
  QCAddUnpackKey(k.recipient);
  EXPECT_NE(QCAddUnpackIdentity(k.recipient), 0);
  EnDecPtr own = OpenCipher(Number(), CODEC_MODE_UNPACK, QString(), &ring);
  EnDecPtr process = OpenCipher(Number(), CODEC_MODE_UNPACK, k.recipient);
  EXPECT_TRUE(UnpackStream(own.get(), pieces).failed);
  EXPECT_TRUE(UnpackStream(process.get(), pieces).failed);
  // A packer never takes an identity, alone or among recipients, nor a
  // key text that is no recipient.
  EXPECT_EQ(OpenCipher(Number(), CODEC_MODE_PACK, k.identity), nullptr);
  EXPECT_EQ(OpenCipher(Number(), CODEC_MODE_PACK, Lines(k.recipient, k.identity)), nullptr);
  EXPECT_EQ(OpenCipher(Number(), CODEC_MODE_PACK, QString("some key")), nullptr);
  EXPECT_EQ(OpenCipher(Number(), CODEC_MODE_PACK, QString()), nullptr);
}

TEST_P(recipientCipher, EveryChangeOfOrderOrOriginFailsOrEndsWithoutTheFinalPiece) {
  Keys k;
  QCUnpackKeyRing ring;
  ASSERT_EQ(ring.AddIdentity(k.identity), 0);
  EnDecPtr packer = OpenCipher(Number(), CODEC_MODE_PACK, k.recipient);
  EnDecPtr otherPacker = OpenCipher(Number(), CODEC_MODE_PACK, k.recipient);
  const std::vector<Bytes> a = PackStream(packer.get(), 5, 10);
  const std::vector<Bytes> b = PackStream(packer.get(), 5, 20);       // same instance, same file key
  const std::vector<Bytes> c = PackStream(otherPacker.get(), 5, 30);  // another file key
  EnDecPtr unpacker = OpenCipher(Number(), CODEC_MODE_UNPACK, QString(), &ring);
  enum Expect { kOpens, kFails, kNoFinal };
  const struct {
    const char* name;
    std::vector<Bytes> pieces;
    Expect expect;
  } cases[] = {
      {"as packed", a, kOpens},
      {"the other stream as packed", b, kOpens},
      {"another instance's stream", c, kOpens},
      {"swap two pieces", {a[0], a[2], a[1], a[3], a[4]}, kFails},
      {"repeat one", {a[0], a[1], a[1], a[2], a[3], a[4]}, kFails},
      {"repeat the first", {a[0], a[0], a[1], a[2], a[3], a[4]}, kFails},
      {"repeat the final one", {a[0], a[1], a[2], a[3], a[4], a[4]}, kFails},
      {"drop a middle one", {a[0], a[1], a[3], a[4]}, kFails},
      {"drop the first", {a[1], a[2], a[3], a[4]}, kFails},
      {"cut after 3", {a[0], a[1], a[2]}, kNoFinal},
      {"drop the final one", {a[0], a[1], a[2], a[3]}, kNoFinal},
      {"a piece of another stream under the same file key", {a[0], a[1], b[2], a[3], a[4]}, kFails},
      {"the first piece of another stream under the same key", {b[0], a[1], a[2], a[3], a[4]}, kFails},
      {"a piece of another instance", {a[0], a[1], c[2], a[3], a[4]}, kFails},
      {"another instance's first piece", {c[0], a[1], a[2], a[3], a[4]}, kFails},
      {"a stream after the final piece", {a[0], a[1], a[2], a[3], a[4], b[0]}, kFails},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Outcome o = UnpackStream(unpacker.get(), k.pieces);
    EXPECT_EQ(o.failed, k.expect == kFails) << "opened " << o.opened;
    if (k.expect != kFails) {
      EXPECT_EQ(o.finalSeen, k.expect == kOpens);
    }
  }
}

TEST_P(recipientCipher, KeyAgreementsArePerPackerAndPerRing) {
  Keys first, second;
  uint64_t before = qcpack::KeyAgreementCount();
  EnDecPtr packer = OpenCipher(Number(), CODEC_MODE_PACK, first.recipient);
  EXPECT_EQ(qcpack::KeyAgreementCount() - before, 1u) << "one wrapping for the one recipient";
  before = qcpack::KeyAgreementCount();
  EnDecPtr two = OpenCipher(Number(), CODEC_MODE_PACK, Lines(first.recipient, second.recipient));
  EXPECT_EQ(qcpack::KeyAgreementCount() - before, 2u);

  before = qcpack::KeyAgreementCount();
  std::vector<std::vector<Bytes>> streams;
  for (int i = 0; i < 200; ++i) streams.push_back(PackStream(packer.get(), 2, uint32_t(i)));
  EXPECT_EQ(qcpack::KeyAgreementCount(), before) << "streams cost the packer no agreement";

  QCUnpackKeyRing ring;
  ASSERT_EQ(ring.AddIdentity(first.identity), 0);
  EnDecPtr unpacker = OpenCipher(Number(), CODEC_MODE_UNPACK, QString(), &ring);
  for (const auto& s : streams) ASSERT_FALSE(UnpackStream(unpacker.get(), s).failed);
  EXPECT_EQ(qcpack::KeyAgreementCount() - before, 1u) << "one agreement for the stored sequence";
  // Another unpacker of the same ring finds the file key there.
  EnDecPtr beside = OpenCipher(Number(), CODEC_MODE_UNPACK, QString(), &ring);
  for (const auto& s : streams) ASSERT_FALSE(UnpackStream(beside.get(), s).failed);
  EXPECT_EQ(qcpack::KeyAgreementCount() - before, 1u);
  // Streams of two instances, interleaved: one agreement for each.
  EnDecPtr packer2 = OpenCipher(Number(), CODEC_MODE_PACK, first.recipient);
  before = qcpack::KeyAgreementCount();
  QCUnpackKeyRing fresh;
  ASSERT_EQ(fresh.AddIdentity(first.identity), 0);
  EnDecPtr third = OpenCipher(Number(), CODEC_MODE_UNPACK, QString(), &fresh);
  for (int i = 0; i < 50; ++i) {
    ASSERT_FALSE(UnpackStream(third.get(), PackStream(packer.get(), 1, uint32_t(i))).failed);
    ASSERT_FALSE(UnpackStream(third.get(), PackStream(packer2.get(), 1, uint32_t(i))).failed);
  }
  EXPECT_EQ(qcpack::KeyAgreementCount() - before, 2u);
}

TEST_P(recipientCipher, HostileKeyBlocksStayWithinTheBounds) {
  Keys k, other;
  QCUnpackKeyRing ring;
  ASSERT_EQ(ring.AddIdentity(k.identity), 0);
  ASSERT_EQ(ring.AddIdentity(other.identity), 0);
  EnDecPtr packer = OpenCipher(Number(), CODEC_MODE_PACK, k.recipient);
  const std::vector<Bytes> genuine = PackStream(packer.get(), 2, 41);
  EnDecPtr unpacker = OpenCipher(Number(), CODEC_MODE_UNPACK, QString(), &ring);
  ASSERT_FALSE(UnpackStream(unpacker.get(), genuine).failed);
  std::mt19937 rng(7);

  // More wrappings than a block may hold are refused before any agreement.
  uint64_t before = qcpack::KeyAgreementCount();
  for (uint32_t count : {0u, 65u, 200u, 255u}) {
    Bytes block = RandomKeyBlock(64, rng);
    block[0] = static_cast<unsigned char>(count);
    if (count > 64) block.resize(qcpack::KeyBlockSize(count));
    ASSERT_EQ(unpacker->ResetState(), 0);
    EXPECT_FALSE(DecodeWith(unpacker.get(), FirstPieceWith(Number(), block, rng)).has_value()) << count;
  }
  EXPECT_EQ(qcpack::KeyAgreementCount(), before);

  // A block of 64 wrappings costs one agreement per identity, once: met
  // again, it is refused at no cost.
  const Bytes full = RandomKeyBlock(64, rng);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(unpacker->ResetState(), 0);
    EXPECT_FALSE(DecodeWith(unpacker.get(), FirstPieceWith(Number(), full, rng)).has_value());
  }
  EXPECT_EQ(qcpack::KeyAgreementCount() - before, 2u);

  // 10,000 streams, each with a fresh block: the instance stops agreeing
  // at its bound, the ring keeps nothing of them, and a stream whose key
  // the ring holds still opens.
  before = qcpack::KeyAgreementCount();
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(unpacker->ResetState(), 0);
    ASSERT_FALSE(DecodeWith(unpacker.get(), FirstPieceWith(Number(), RandomKeyBlock(1 + i % 64, rng), rng))
                     .has_value());
  }
  EXPECT_LE(qcpack::KeyAgreementCount() - before, qcpack::kMaxKeyAgreementsPerCipher);
  EXPECT_EQ(qcpack::IdentitiesOf(*qcpack::FindKeyRing(ring.Handle()))->fileKeys->Size(), 1u);
  EXPECT_FALSE(UnpackStream(unpacker.get(), genuine).failed);
  // An instance past its bound opens no new block, a fresh one does.
  const std::vector<Bytes> later = PackStream(OpenCipher(Number(), CODEC_MODE_PACK, k.recipient).get(), 2, 43);
  EXPECT_TRUE(UnpackStream(unpacker.get(), later).failed);
  EnDecPtr fresh = OpenCipher(Number(), CODEC_MODE_UNPACK, QString(), &ring);
  EXPECT_FALSE(UnpackStream(fresh.get(), later).failed);
}

TEST_P(recipientCipher, TheRingKeepsABoundedNumberOfFileKeys) {
  Keys k;
  QCUnpackKeyRing ring;
  ASSERT_EQ(ring.AddIdentity(k.identity), 0);
  std::vector<std::vector<Bytes>> streams;
  for (size_t i = 0; i < qcpack::kMaxCachedFileKeys + 10; ++i) {
    EnDecPtr packer = OpenCipher(Number(), CODEC_MODE_PACK, k.recipient);
    streams.push_back(PackStream(packer.get(), 1, uint32_t(i)));
    EnDecPtr unpacker = OpenCipher(Number(), CODEC_MODE_UNPACK, QString(), &ring);
    ASSERT_FALSE(UnpackStream(unpacker.get(), streams.back()).failed);
  }
  auto cache = qcpack::IdentitiesOf(*qcpack::FindKeyRing(ring.Handle()))->fileKeys;
  EXPECT_EQ(cache->Size(), qcpack::kMaxCachedFileKeys);
  // The oldest went first: unwrapped again, the newest found as kept.
  const uint64_t before = qcpack::KeyAgreementCount();
  EnDecPtr unpacker = OpenCipher(Number(), CODEC_MODE_UNPACK, QString(), &ring);
  EXPECT_FALSE(UnpackStream(unpacker.get(), streams.back()).failed);
  EXPECT_EQ(qcpack::KeyAgreementCount(), before);
  EXPECT_FALSE(UnpackStream(unpacker.get(), streams.front()).failed);
  EXPECT_EQ(qcpack::KeyAgreementCount() - before, 1u);
}

TEST_P(recipientCipher, AForkedChildWrapsAFileKeyOfItsOwn) {
  for (pid_t (*makeChild)() : {ForkWithHandlers, ForkWithoutHandlers}) {
    SCOPED_TRACE(makeChild == ForkWithHandlers ? "fork()" : "the fork system call");
    Keys k;
    EnDecPtr packer = OpenCipher(Number(), CODEC_MODE_PACK, k.recipient);
    const std::vector<Bytes> before = PackStream(packer.get(), 2, 51);
    // A stream begun in the parent.
    ASSERT_EQ(packer->ResetState(), 0);
    const Bytes begun = EncodeWith(packer.get(), Bytes{9}).value();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = makeChild();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The parent's stream goes on no further here; a new one gets a key
      // block of the child's own.
      const bool refused = !EncodeWith(packer.get(), Bytes{1}).has_value();
      packer->ResetState();
      std::optional<Bytes> piece = EncodeWith(packer.get(), Bytes{2});
      // The key is the child's own from then on: its stream goes on.
      packer->SetOption(QC_OPTION_FINAL_PIECE, 1);
      std::optional<Bytes> last = EncodeWith(packer.get(), Bytes{3});
      const bool written = refused && piece && piece->size() == 137 && last &&
                           write(fds[1], piece->data(), piece->size()) == ssize_t(piece->size()) &&
                           write(fds[1], last->data(), last->size()) == ssize_t(last->size());
      _exit(written ? 0 : 1);
    }
    close(fds[1]);
    Bytes childBytes;
    unsigned char chunk[512];
    for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) childBytes.insert(childBytes.end(), chunk, chunk + n);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_GT(childBytes.size(), 137u);
    const Bytes childPiece(childBytes.begin(), childBytes.begin() + 137);
    const Bytes childLast(childBytes.begin() + 137, childBytes.end());
    EXPECT_FALSE(KeyBlockOf(childPiece) == KeyBlockOf(before[0])) << "the child went on with its parent's key";
    const std::vector<Bytes> after = PackStream(packer.get(), 2, 52);
    EXPECT_TRUE(KeyBlockOf(after[0]) == KeyBlockOf(before[0]));
    QCUnpackKeyRing ring;
    ASSERT_EQ(ring.AddIdentity(k.identity), 0);
    EnDecPtr unpacker = OpenCipher(Number(), CODEC_MODE_UNPACK, QString(), &ring);
    EXPECT_FALSE(UnpackStream(unpacker.get(), {childPiece, childLast}).failed);
    EXPECT_FALSE(UnpackStream(unpacker.get(), after).failed);
    EXPECT_EQ(UnpackStream(unpacker.get(), {begun}).opened, 1u);
  }
}

}  // namespace
