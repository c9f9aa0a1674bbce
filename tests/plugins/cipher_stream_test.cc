// Encryption 1 and 2 as the stages drive them: pieces bound to their stream
// and place (swapped, repeated, dropped, cut, from another stream or
// another cipher instance), version-1 pieces of before, the bounds of key
// derivation whatever the input, pinned and handed-in keys, and key rings
// of unpackers beside the process-wide one.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <atomic>
#include <cstring>
#include <random>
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

QString FreshKey(const char* tag) {
  static std::atomic<int> n{0};
  std::string s = std::string("stream key ") + tag + " #" + std::to_string(n++);
  return QString(s.c_str());
}

// One stream as the encryption stage packs it: ResetState, then the pieces,
// the last announced as final.
std::vector<Bytes> PackStream(QEnDec* packer, size_t count, uint32_t seed) {
  std::vector<Bytes> pieces;
  EXPECT_EQ(packer->ResetState(), 0);
  for (size_t i = 0; i < count; ++i) {
    if (i + 1 == count) {
      EXPECT_EQ(packer->SetOption(QC_OPTION_FINAL_PIECE, 1), 0);
    }
    std::optional<Bytes> p = EncodeWith(packer, TextBytes(100 + i, seed + uint32_t(i)));
    EXPECT_TRUE(p.has_value());
    if (p) pieces.push_back(*p);
  }
  return pieces;
}

// What the decryption stage learns from one stream: whether a piece failed
// and whether the last piece that opened was the stream's final one.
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
    // A version-1 piece does not know (nonzero): it counts as no end seen.
    long final = -1;
    o.finalSeen = unpacker->GetOption(QC_OPTION_FINAL_PIECE, &final) == 0 && final == 1;
  }
  return o;
}

class cipherStream : public ::testing::TestWithParam<uint16_t> {
 protected:
  uint16_t Number() const { return GetParam(); }

  CheapKeysGuard cheap_;
};

INSTANTIATE_TEST_SUITE_P(Ciphers, cipherStream, ::testing::Values(uint16_t(1), uint16_t(2)),
                         [](const ::testing::TestParamInfo<uint16_t>& info) {
                           return info.param == 1 ? std::string("AesGcm") : std::string("ChaChaPoly");
                         });

TEST_P(cipherStream, EveryChangeOfOrderOrOriginFailsOrEndsWithoutTheFinalPiece) {
  const QString key = FreshKey("order");
  EnDecPtr packer = OpenCipher(Number(), CODEC_MODE_PACK, key);
  EnDecPtr otherPacker = OpenCipher(Number(), CODEC_MODE_PACK, key);
  ASSERT_NE(packer, nullptr);
  ASSERT_NE(otherPacker, nullptr);
  const std::vector<Bytes> a = PackStream(packer.get(), 5, 10);
  const std::vector<Bytes> b = PackStream(packer.get(), 5, 20);       // the same instance
  const std::vector<Bytes> c = PackStream(otherPacker.get(), 5, 30);  // another instance
  QCAddUnpackKey(key);
  EnDecPtr unpacker = OpenCipher(Number(), CODEC_MODE_UNPACK);
  ASSERT_NE(unpacker, nullptr);

  enum Expect { kOpens, kFails, kNoFinal };
  struct Case {
    const char* name;
    std::vector<Bytes> pieces;
    Expect expect;
  };
  const Case cases[] = {
      {"as packed", a, kOpens},
      {"the other stream as packed", b, kOpens},
      {"swap two pieces", {a[0], a[2], a[1], a[3], a[4]}, kFails},
      {"swap the last two", {a[0], a[1], a[2], a[4], a[3]}, kFails},
      {"repeat one", {a[0], a[1], a[1], a[2], a[3], a[4]}, kFails},
      {"repeat the final one", {a[0], a[1], a[2], a[3], a[4], a[4]}, kFails},
      {"drop a middle one", {a[0], a[1], a[3], a[4]}, kFails},
      {"drop the first", {a[1], a[2], a[3], a[4]}, kFails},
      {"cut after 3", {a[0], a[1], a[2]}, kNoFinal},
      {"cut after 1", {a[0]}, kNoFinal},
      {"drop the final one", {a[0], a[1], a[2], a[3]}, kNoFinal},
      {"a piece of another stream of the instance", {a[0], a[1], b[2], a[3], a[4]}, kFails},
      {"the first piece of another stream", {a[0], a[1], b[0], b[1], b[2]}, kFails},
      {"the other stream's tail", {a[0], a[1], b[2], b[3], b[4]}, kFails},
      {"a piece of another instance", {a[0], a[1], c[2], a[3], a[4]}, kFails},
      {"another instance's stream after the first piece", {a[0], c[1], c[2], c[3], c[4]}, kFails},
      {"a stream after the final piece", {a[0], a[1], a[2], a[3], a[4], c[0]}, kFails},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Outcome o = UnpackStream(unpacker.get(), k.pieces);
    switch (k.expect) {
      case kOpens:
        EXPECT_FALSE(o.failed);
        EXPECT_TRUE(o.finalSeen);
        break;
      case kFails:
        EXPECT_TRUE(o.failed) << "opened " << o.opened;
        break;
      case kNoFinal:
        EXPECT_FALSE(o.failed);
        EXPECT_FALSE(o.finalSeen);
        break;
    }
  }
  // A fresh instance, given each stream after a ResetState, opens them all.
  EnDecPtr fresh = OpenCipher(Number(), CODEC_MODE_UNPACK);
  for (const auto* s : {&c, &a, &b}) {
    const Outcome o = UnpackStream(fresh.get(), *s);
    EXPECT_TRUE(!o.failed && o.finalSeen);
  }
}

// A piece that fails says whether a key was wanting (QC_OPTION_NO_KEY): no
// key at hand, or none tried that is known to be the piece's; or whether it
// is damaged: a structure no packer writes, or a failure under a key that
// opened a piece of the same salt and cost, or of the same stream, before.
TEST_P(cipherStream, AFailedPieceSaysWhetherItsKeyWasWanting) {
  const QString key = FreshKey("cause");
  EnDecPtr packer = OpenCipher(Number(), CODEC_MODE_PACK, key);
  ASSERT_NE(packer, nullptr);
  const std::vector<Bytes> a = PackStream(packer.get(), 3, 1);
  const std::vector<Bytes> b = PackStream(packer.get(), 3, 2);  // the same salt
  auto changed = [](std::vector<Bytes> pieces, size_t piece, size_t at) {
    pieces[piece][at] ^= 0x10;
    return pieces;
  };
  enum RingKeys { kTheKey, kAnotherKey, kNone, kRingGone };
  struct Case {
    const char* name;
    RingKeys keys;
    bool openFirst;  // stream a opens first, with the same instance
    std::vector<Bytes> pieces;
    long noKey;
  };
  const size_t ciphertext = qcpack::kPieceHeaderSize + 10;
  const Case cases[] = {
      {"another key", kAnotherKey, false, a, 1},
      {"no key", kNone, false, a, 1},
      {"a ring that no longer lives", kRingGone, false, a, 1},
      {"a changed byte in a later piece", kTheKey, false, changed(a, 2, ciphertext), 0},
      {"a changed salt in a later piece", kTheKey, false, changed(a, 1, qcpack::kPieceSalt), 0},
      {"a changed first piece of a key that opened one", kTheKey, true, changed(b, 0, ciphertext), 0},
      {"a changed salt of a key that opened one", kTheKey, true, changed(b, 0, qcpack::kPieceSalt), 1},
      // Nothing tells this one from a piece of another key.
      {"a changed first piece of a key that opened none", kTheKey, false, changed(a, 0, ciphertext), 1},
      {"a cost above the caps", kTheKey, false, changed(a, 0, qcpack::kPieceLog2N), 0},
      {"a piece shorter than its overhead", kTheKey, false, {Bytes(a[0].begin(), a[0].begin() + 60)}, 0},
      {"another cipher's number", kTheKey, false, changed(a, 0, qcpack::kPieceCipher), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ring = std::make_unique<QCUnpackKeyRing>();
    if (c.keys == kTheKey) ring->AddKey(key);
    if (c.keys == kAnotherKey) ring->AddKey(FreshKey("another"));
    EnDecPtr unpacker = OpenCipher(Number(), CODEC_MODE_UNPACK);
    ASSERT_NE(unpacker, nullptr);
    ASSERT_EQ(unpacker->SetOption(QC_OPTION_UNPACK_KEY_RING, ring->Handle()), 0);
    if (c.keys == kRingGone) ring.reset();
    if (c.openFirst) {
      ASSERT_FALSE(UnpackStream(unpacker.get(), a).failed);
    }
    const Outcome o = UnpackStream(unpacker.get(), c.pieces);
    ASSERT_TRUE(o.failed);
    long noKey = -1;
    ASSERT_EQ(unpacker->GetOption(QC_OPTION_NO_KEY, &noKey), 0);
    EXPECT_EQ(noKey, c.noKey) << "after " << o.opened << " pieces opened";
  }
  // The ring holds what its keys opened: a fresh instance on it takes a
  // changed piece of an opened key for damage; a success clears the answer.
  QCUnpackKeyRing ring;
  ring.AddKey(key);
  EnDecPtr first = OpenCipher(Number(), CODEC_MODE_UNPACK);
  EnDecPtr second = OpenCipher(Number(), CODEC_MODE_UNPACK);
  ASSERT_EQ(first->SetOption(QC_OPTION_UNPACK_KEY_RING, ring.Handle()), 0);
  ASSERT_EQ(second->SetOption(QC_OPTION_UNPACK_KEY_RING, ring.Handle()), 0);
  ASSERT_FALSE(UnpackStream(first.get(), a).failed);
  ASSERT_TRUE(UnpackStream(second.get(), changed(b, 0, ciphertext)).failed);
  long noKey = -1;
  ASSERT_EQ(second->GetOption(QC_OPTION_NO_KEY, &noKey), 0);
  EXPECT_EQ(noKey, 0);
  ASSERT_FALSE(UnpackStream(second.get(), b).failed);
  ASSERT_EQ(second->GetOption(QC_OPTION_NO_KEY, &noKey), 0);
  EXPECT_EQ(noKey, 0);
  // Packing knows no such answer.
  EXPECT_NE(packer->GetOption(QC_OPTION_NO_KEY, &noKey), 0);
}

TEST_P(cipherStream, PackingFollowsTheStreamItIsTold) {
  const QString key = FreshKey("packing");
  EnDecPtr packer = OpenCipher(Number(), CODEC_MODE_PACK, key);
  ASSERT_NE(packer, nullptr);
  long value = -1;
  ASSERT_EQ(packer->SetOption(QC_OPTION_FINAL_PIECE, 1), 0);
  EXPECT_EQ(packer->GetOption(QC_OPTION_FINAL_PIECE, &value), 0);
  EXPECT_EQ(value, 1);
  ASSERT_EQ(packer->SetOption(QC_OPTION_FINAL_PIECE, 0), 0);
  const Bytes first = EncodeWith(packer.get(), Bytes{1}).value();
  EXPECT_EQ(first[qcpack::kPieceFlags], 0);
  // A stream that ends on a full buffer ends with a final piece of 0 bytes.
  ASSERT_EQ(packer->SetOption(QC_OPTION_FINAL_PIECE, 1), 0);
  const Bytes last = EncodeWith(packer.get(), Bytes{}).value();
  EXPECT_EQ(last.size(), size_t(qcpack::kPieceOverhead));
  EXPECT_EQ(last[qcpack::kPieceFlags], qcpack::kPieceFinal);
  EXPECT_EQ(qcpack::Load64(last.data() + qcpack::kPieceIndex), 1u);
  // Nothing follows the final piece until the next stream begins.
  EXPECT_FALSE(EncodeWith(packer.get(), Bytes{2}).has_value());
  ASSERT_EQ(packer->ResetState(), 0);
  const Bytes next = EncodeWith(packer.get(), Bytes{3}).value();
  EXPECT_EQ(qcpack::Load64(next.data() + qcpack::kPieceIndex), 0u);
  EXPECT_NE(std::memcmp(next.data() + qcpack::kPieceStream, first.data() + qcpack::kPieceStream,
                        qcpack::kStreamIdSize),
            0);

  QCAddUnpackKey(key);
  EnDecPtr unpacker = OpenCipher(Number(), CODEC_MODE_UNPACK);
  // Options a side does not have are refused.
  EXPECT_NE(unpacker->SetOption(QC_OPTION_FINAL_PIECE, 1), 0);
  EXPECT_NE(packer->SetOption(QC_OPTION_UNPACK_KEY_RING, 0), 0);
  EXPECT_NE(unpacker->GetOption(QC_OPTION_FINAL_PIECE, &value), 0) << "nothing decoded yet";
  const Outcome o = UnpackStream(unpacker.get(), {first, last});
  EXPECT_TRUE(!o.failed && o.finalSeen);
  EXPECT_FALSE(DecodeWith(unpacker.get(), Bytes(first.begin(), first.end() - 1)).has_value());
  EXPECT_NE(unpacker->GetOption(QC_OPTION_FINAL_PIECE, &value), 0) << "after a failed Decode";
}

// Version-1 pieces, made by the code before pieces were bound to their
// stream: key text "golden key text", cost log2N 4, r 1, p 1; three pieces
// per cipher, restoring "", "golden version 1 piece" and the longer text.
struct GoldenPiece {
  uint16_t cipher;
  const char* plain;
  const char* hex;
};
const GoldenPiece kGolden[] = {
    {1, "",
     "0101040101ffb9c7dc7621c7d295f3cb5d9b22e0aa000000000000000000000000df963f82d7b103dbeebd658ba919"
     "8d37"},
    {1, "golden version 1 piece",
     "0101040101ffb9c7dc7621c7d295f3cb5d9b22e0aa0100000000000000000000003a0a74b8601605124fc01b96a79c"
     "3aa603a952798733a926c8f8cfabffb08968671fb742011a"},
    {1, "second piece of the golden stream, a little longer than the first",
     "0101040101ffb9c7dc7621c7d295f3cb5d9b22e0aa020000000000000000000000e9c461404dc9b546351f46bf88ff"
     "74283faebcf9ff5d1789d270e7332e33154c7056aae7a7f1f7eadeb28952ac18ebc36673c58123d5bc45306f0566aa"
     "325a76291cfb765aa0406a819a45a535435ee67f"},
    {2, "",
     "0102040101ffb9c7dc7621c7d295f3cb5d9b22e0aa03000000000000000000000097a56f32c6d326ee04d43ad87b1e"
     "fbad"},
    {2, "golden version 1 piece",
     "0102040101ffb9c7dc7621c7d295f3cb5d9b22e0aa04000000000000000000000078ae6c88eb1330e03205164c5e6b"
     "10fb6e12efc41d43d819714e1c2ce87c56f59d06c9203a7c"},
    {2, "second piece of the golden stream, a little longer than the first",
     "0102040101ffb9c7dc7621c7d295f3cb5d9b22e0aa0500000000000000000000002e32c4e3cb9eb3dfbb53c3b348da"
     "e0c6c3f89655a3f89f01abadf7f9356e70e60572d46445ad64146e6809248454d0bc0dfbbac564168b4d7af7546776"
     "5282273bad84954fc985ed101bc3261b785d21f0"},
};

Bytes FromHex(const char* hex) {
  Bytes b;
  for (size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) {
    b.push_back(static_cast<unsigned char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  }
  return b;
}

TEST_P(cipherStream, VersionOnePiecesOfBeforeStillOpen) {
  QCAddUnpackKey(QString("golden key text"));
  std::vector<Bytes> pieces;
  std::vector<Bytes> plain;
  for (const GoldenPiece& g : kGolden) {
    if (g.cipher != Number()) continue;
    pieces.push_back(FromHex(g.hex));
    plain.emplace_back(g.plain, g.plain + std::strlen(g.plain));
  }
  ASSERT_EQ(pieces.size(), 3u);
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "after ResetState" : "without ResetState");
    EnDecPtr unpacker = OpenCipher(Number(), CODEC_MODE_UNPACK);
    if (reset) {
      ASSERT_EQ(unpacker->ResetState(), 0);
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_TRUE(DecodeWith(unpacker.get(), pieces[i]).value() == plain[i]) << i;
      long final = 0;
      EXPECT_NE(unpacker->GetOption(QC_OPTION_FINAL_PIECE, &final), 0) << "a version-1 piece knows no end";
    }
  }
  // A version-1 piece does not enter a stream of version 2, nor the other
  // way round.
  const QString key = FreshKey("mixed");
  EnDecPtr packer = OpenCipher(Number(), CODEC_MODE_PACK, key);
  const std::vector<Bytes> v2 = PackStream(packer.get(), 2, 1);
  QCAddUnpackKey(key);
  EnDecPtr unpacker = OpenCipher(Number(), CODEC_MODE_UNPACK);
  EXPECT_TRUE(UnpackStream(unpacker.get(), {v2[0], pieces[1]}).failed);
  EXPECT_TRUE(UnpackStream(unpacker.get(), {pieces[0], v2[0]}).failed);
  EXPECT_FALSE(UnpackStream(unpacker.get(), v2).failed);
}

// Derivation at no cost, for counting: the tests ask for the highest cost.
bool CheapScrypt(const unsigned char* password, size_t passwordLength, const unsigned char* salt,
                 ScryptCost cost, unsigned char* out) {
  unsigned char data[16 + 3];
  std::memcpy(data, salt, 16);
  data[16] = cost.log2N;
  data[17] = cost.r;
  data[18] = cost.p;
  unsigned int length = 0;
  return HMAC(EVP_sha256(), password, int(passwordLength), data, sizeof data, out, &length) != nullptr;
}

class ScryptHookGuard {
 public:
  ScryptHookGuard() { qcpack::SetScryptHookForTesting(&CheapScrypt); }
  ~ScryptHookGuard() { qcpack::SetScryptHookForTesting(nullptr); }
};

// A hostile piece: a header that passes every check before the tag, a
// salt of its own, random bytes after.
Bytes HostilePiece(uint16_t number, std::mt19937& rng, uint64_t index) {
  Bytes b = RandomBytes(qcpack::kPieceOverhead + rng() % 200, rng());
  b[qcpack::kPieceVersion] = 2;
  b[qcpack::kPieceCipher] = static_cast<unsigned char>(number);
  b[qcpack::kPieceLog2N] = qcpack::kMaxScryptCost.log2N;
  b[qcpack::kPieceR] = qcpack::kMaxScryptCost.r;
  b[qcpack::kPieceP] = qcpack::kMaxScryptCost.p;
  qcpack::Store64(b.data() + qcpack::kPieceIndex, index);
  b[qcpack::kPieceFlags] = 0;
  return b;
}

TEST_P(cipherStream, AThousandFreshSaltsAtTheHighestCostStayWithinTheBound) {
  ScryptHookGuard cheap;
  // A ring of several texts: each (salt, cost) costs a derivation per text.
  for (int i = 0; i < 5; ++i) QCAddUnpackKey(FreshKey("ring"));
  std::mt19937 rng(7);
  struct Case {
    const char* name;
    bool resetEachPiece;
    uint64_t bound;
  };
  const Case cases[] = {
      // One stream: two (salt, cost) pairs, for each of the 5 texts, capped at 8.
      {"one stream", false, 8},
      // A stream per piece: 8 in the instance's life.
      {"a stream per piece", true, qcpack::kMaxDerivationsPerCipher},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnDecPtr unpacker = OpenCipher(Number(), CODEC_MODE_UNPACK);
    ASSERT_EQ(unpacker->ResetState(), 0);
    const uint64_t before = qcpack::ScryptDerivationCount();
    for (int i = 0; i < 1000; ++i) {
      if (c.resetEachPiece) unpacker->ResetState();
      EXPECT_FALSE(DecodeWith(unpacker.get(), HostilePiece(Number(), rng, 0)).has_value());
    }
    EXPECT_LE(qcpack::ScryptDerivationCount() - before, c.bound);
    EXPECT_GT(qcpack::ScryptDerivationCount() - before, 0u) << "the bound, not a shortcut, held";
  }
  // The same run of version-1 pieces, which name no index.
  EnDecPtr unpacker = OpenCipher(Number(), CODEC_MODE_UNPACK);
  const uint64_t before = qcpack::ScryptDerivationCount();
  for (int i = 0; i < 1000; ++i) {
    Bytes b = HostilePiece(Number(), rng, 0);
    b[qcpack::kPieceVersion] = 1;
    if (i % 2 == 0) unpacker->ResetState();
    EXPECT_FALSE(DecodeWith(unpacker.get(), b).has_value());
  }
  EXPECT_LE(qcpack::ScryptDerivationCount() - before, qcpack::kMaxDerivationsPerCipher);
}

TEST_P(cipherStream, AnInstancePastItsBoundStillOpensWithKeysTheRingHolds) {
  ScryptHookGuard cheap;
  const QString key = FreshKey("bound");
  EnDecPtr packer = OpenCipher(Number(), CODEC_MODE_PACK, key);
  const std::vector<Bytes> genuine = PackStream(packer.get(), 3, 5);
  QCAddUnpackKey(key);
  EnDecPtr first = OpenCipher(Number(), CODEC_MODE_UNPACK);
  ASSERT_FALSE(UnpackStream(first.get(), genuine).failed);  // the ring now holds the key

  EnDecPtr unpacker = OpenCipher(Number(), CODEC_MODE_UNPACK);
  std::mt19937 rng(8);
  const uint64_t before = qcpack::ScryptDerivationCount();
  for (int i = 0; i < 100; ++i) {
    unpacker->ResetState();
    DecodeWith(unpacker.get(), HostilePiece(Number(), rng, 0));
  }
  EXPECT_EQ(qcpack::ScryptDerivationCount() - before, qcpack::kMaxDerivationsPerCipher);
  const Outcome o = UnpackStream(unpacker.get(), genuine);
  EXPECT_TRUE(!o.failed && o.finalSeen);
}

TEST_P(cipherStream, PinnedParametersAndHandedInKeysDeriveNothingElse) {
  ScryptHookGuard cheap;
  const QString key = FreshKey("pinned");
  EnDecPtr packer = OpenCipher(Number(), CODEC_MODE_PACK, key);
  const std::vector<Bytes> genuine = PackStream(packer.get(), 2, 9);
  QCKeyParameters parameters;
  std::memcpy(parameters.salt, genuine[0].data() + qcpack::kPieceSalt, 16);
  parameters.log2N = genuine[0][qcpack::kPieceLog2N];
  parameters.r = genuine[0][qcpack::kPieceR];
  parameters.p = genuine[0][qcpack::kPieceP];
  QCKeyParameters tooCostly = parameters;
  tooCostly.log2N = 19;
  std::mt19937 rng(9);

  // Pinned: hostile salts derive nothing; the pinned one is derived once.
  {
    QCUnpackKeyRing ring;
    ring.AddKey(key);
    EXPECT_NE(ring.PinKeyParameters(tooCostly), 0);
    ASSERT_EQ(ring.PinKeyParameters(parameters), 0);
    EnDecPtr unpacker = OpenCipher(Number(), CODEC_MODE_UNPACK);
    ASSERT_EQ(unpacker->SetOption(QC_OPTION_UNPACK_KEY_RING, ring.Handle()), 0);
    const uint64_t before = qcpack::ScryptDerivationCount();
    for (int i = 0; i < 50; ++i) {
      unpacker->ResetState();
      EXPECT_FALSE(DecodeWith(unpacker.get(), HostilePiece(Number(), rng, 0)).has_value());
    }
    EXPECT_EQ(qcpack::ScryptDerivationCount(), before);
    EXPECT_FALSE(UnpackStream(unpacker.get(), genuine).failed);
    EXPECT_EQ(qcpack::ScryptDerivationCount(), before + 1);
  }
  // Handed in: the key derived once by the host; no derivation at all.
  {
    unsigned char derived[32];
    EXPECT_NE(QCDeriveUnpackKey(QString(), parameters, derived), 0);
    ASSERT_EQ(QCDeriveUnpackKey(key, parameters, derived), 0);
    QCUnpackKeyRing ring;
    EXPECT_NE(ring.AddDerivedKey(tooCostly, derived), 0);
    ASSERT_EQ(ring.AddDerivedKey(parameters, derived), 0);
    ring.AddKey(FreshKey("another text, never derived for"));
    OPENSSL_cleanse(derived, sizeof derived);
    EnDecPtr unpacker = OpenCipher(Number(), CODEC_MODE_UNPACK);
    ASSERT_EQ(unpacker->SetOption(QC_OPTION_UNPACK_KEY_RING, ring.Handle()), 0);
    const uint64_t before = qcpack::ScryptDerivationCount();
    EXPECT_FALSE(UnpackStream(unpacker.get(), genuine).failed);
    EXPECT_EQ(qcpack::ScryptDerivationCount(), before);
  }
}

TEST(cipherDerivation, DerivationsAtOnceStayWithinTheProcessMemoryBudget) {
  CheapKeysGuard keys;
  ScryptHookGuard cheap;
  // Ten texts, so that every thread's piece asks for several derivations.
  for (int i = 0; i < 10; ++i) QCAddUnpackKey(FreshKey("budget"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t] {
      std::mt19937 rng(100 + t);
      EnDecPtr unpacker = OpenCipher(1, CODEC_MODE_UNPACK);
      for (int i = 0; i < 20 && unpacker != nullptr; ++i) {
        unpacker->ResetState();
        DecodeWith(unpacker.get(), HostilePiece(1, rng, 0));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GE(qcpack::PeakDerivationMemory(), qcpack::ScryptMemory(qcpack::kMaxScryptCost));
  EXPECT_LE(qcpack::PeakDerivationMemory(), qcpack::kDerivationMemoryBudget);
}

TEST_P(cipherStream, AnUnpackerWithItsOwnRingIgnoresTheProcessRing) {
  const QString mine = FreshKey("mine");
  const QString shared = FreshKey("shared");
  EnDecPtr packMine = OpenCipher(Number(), CODEC_MODE_PACK, mine);
  EnDecPtr packShared = OpenCipher(Number(), CODEC_MODE_PACK, shared);
  const std::vector<Bytes> a = PackStream(packMine.get(), 3, 1);
  const std::vector<Bytes> b = PackStream(packShared.get(), 3, 2);
  QCAddUnpackKey(shared);

  auto ring = std::make_unique<QCUnpackKeyRing>();
  ASSERT_NE(ring->Handle(), 0);
  ring->AddKey(mine);
  EnDecPtr own = OpenCipher(Number(), CODEC_MODE_UNPACK);
  ASSERT_EQ(own->SetOption(QC_OPTION_UNPACK_KEY_RING, ring->Handle()), 0);
  EnDecPtr process = OpenCipher(Number(), CODEC_MODE_UNPACK);
  EXPECT_FALSE(UnpackStream(own.get(), a).failed);
  EXPECT_TRUE(UnpackStream(own.get(), b).failed) << "a key of the process ring";
  EXPECT_TRUE(UnpackStream(process.get(), a).failed) << "a key of another ring";
  EXPECT_FALSE(UnpackStream(process.get(), b).failed);

  // Clearing the process ring leaves the own ring's keys alone.
  QCClearUnpackKeys();
  EXPECT_FALSE(UnpackStream(own.get(), a).failed);
  EXPECT_TRUE(UnpackStream(process.get(), b).failed);

  // Back to the process ring, and to the own ring again.
  QCAddUnpackKey(shared);
  ASSERT_EQ(own->SetOption(QC_OPTION_UNPACK_KEY_RING, 0), 0);
  EXPECT_FALSE(UnpackStream(own.get(), b).failed);
  EXPECT_TRUE(UnpackStream(own.get(), a).failed);
  ASSERT_EQ(own->SetOption(QC_OPTION_UNPACK_KEY_RING, ring->Handle()), 0);
  EXPECT_FALSE(UnpackStream(own.get(), a).failed);

  // Clearing or destroying the ring takes its keys; a handle of no ring
  // opens nothing, not even with the process ring's keys.
  ring->Clear();
  EXPECT_TRUE(UnpackStream(own.get(), a).failed);
  ring->AddKey(mine);
  EXPECT_FALSE(UnpackStream(own.get(), a).failed);
  const long handle = ring->Handle();
  ring.reset();
  EXPECT_TRUE(UnpackStream(own.get(), a).failed);
  EnDecPtr stale = OpenCipher(Number(), CODEC_MODE_UNPACK);
  EXPECT_NE(stale->SetOption(QC_OPTION_UNPACK_KEY_RING, handle), 0);
  EXPECT_TRUE(UnpackStream(stale.get(), b).failed);
  EXPECT_NE(stale->SetOption(QC_OPTION_UNPACK_KEY_RING, 12345678), 0);
}

TEST_P(cipherStream, OwnRingsKeepOpeningWhileAnotherThreadClearsTheProcessRing) {
  const QString keys[2] = {FreshKey("thread 0"), FreshKey("thread 1")};
  std::vector<Bytes> streams[2];
  for (int t = 0; t < 2; ++t) {
    EnDecPtr packer = OpenCipher(Number(), CODEC_MODE_PACK, keys[t]);
    ASSERT_NE(packer, nullptr);
    streams[t] = PackStream(packer.get(), 4, uint32_t(t));
    QCAddUnpackKey(keys[t]);  // in the process ring too, which is then cleared
  }
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> rounds{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      QCUnpackKeyRing ring;
      ring.AddKey(keys[t]);
      EnDecPtr unpacker = OpenCipher(Number(), CODEC_MODE_UNPACK);
      if (unpacker == nullptr || unpacker->SetOption(QC_OPTION_UNPACK_KEY_RING, ring.Handle()) != 0) {
        ++failures;
        return;
      }
      for (int n = 0; !stop || n < 200; ++n) {
        const Outcome o = UnpackStream(unpacker.get(), streams[t]);
        if (o.failed || !o.finalSeen) ++failures;
        ++rounds;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      QCClearUnpackKeys();
      QCAddUnpackKey(keys[i % 2]);
    }
    stop = true;
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(rounds.load(), 400);
}

}  // namespace
