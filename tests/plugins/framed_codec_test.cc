// Compression 2750: round trips of both methods at several levels, the
// packed pair's layout, the setting read at Open, and input that must fail.
#include <gtest/gtest.h>
#include <zstd.h>

#include <random>
#include <string>

#include "components/registry.h"
#include "plugins/aead_cipher.h"
#include "plugins/framed_codec.h"
#include "plugins/settings.h"
#include "plugin_test_util.h"
#include "records/endian.h"

using namespace qctest;

namespace {

CoDecPtr OpenCodec(int mode) {
  QCCoDecFactory factory = qcpack::FindCoDecFactory(FRAMED_STREAM_ALGORITHM);
  if (factory == nullptr) return nullptr;
  CoDecPtr codec(factory());
  if (codec == nullptr || codec->Open(mode) != 0 || !codec->IsOpen()) return nullptr;
  return codec;
}

struct Block {
  const char* name;
  Bytes bytes;
};

std::vector<Block> Blocks() {
  const uint32_t full = qcpack::kFramedPackCapacity;
  return {
      {"empty", {}},
      {"one byte", {0x42}},
      {"tiny", TextBytes(17, 1)},
      {"4 KiB text", TextBytes(4096, 2)},
      {"full text", TextBytes(full, 3)},
      {"full random", RandomBytes(full, 4)},
      {"full zeros", Bytes(full, 0)},
  };
}

struct Setting {
  int method;
  int level;
};

const Setting kSettings[] = {
    {QC_METHOD_ZSTD, 1},  {QC_METHOD_ZSTD, 3}, {QC_METHOD_ZSTD, 19}, {QC_METHOD_ZSTD, -5},
    {QC_METHOD_ZSTD, 99}, {QC_METHOD_LZ4, 0},  {QC_METHOD_LZ4, -20}, {QC_METHOD_LZ4, INT32_MIN},
    {QC_METHOD_LZ4, 1},   {QC_METHOD_LZ4, 9},  {QC_METHOD_LZ4, 99},
};

// A small valid packed pair of each method, for the damage tests.
Bytes SmallPacked(int method) {
  CompressionSettingGuard guard;
  QCSetCompressionMethod(method, method == QC_METHOD_LZ4 ? 0 : 3);
  CoDecPtr codec = OpenCodec(CODEC_MODE_PACK);
  Bytes plain = TextBytes(300, 9);
  std::optional<Bytes> packed = EncodeWith(codec.get(), plain);
  return packed.value_or(Bytes());
}

TEST(pluginCodec, EveryMethodAndLevelRoundTripsEveryBlock) {
  CompressionSettingGuard guard;
  CoDecPtr unpacker = OpenCodec(CODEC_MODE_UNPACK);
  ASSERT_NE(unpacker, nullptr);
  const std::vector<Block> blocks = Blocks();
  for (const Setting& s : kSettings) {
    ASSERT_EQ(QCSetCompressionMethod(s.method, s.level), 0);
    // One packer for every block: its context is reused frame after frame.
    CoDecPtr packer = OpenCodec(CODEC_MODE_PACK);
    ASSERT_NE(packer, nullptr);
    for (const Block& b : blocks) {
      SCOPED_TRACE(std::string(b.name) + " method " + std::to_string(s.method) + " level " +
                   std::to_string(s.level));
      std::optional<Bytes> packed = EncodeWith(packer.get(), b.bytes);
      ASSERT_TRUE(packed.has_value());
      ASSERT_GE(packed->size(), qcpack::kFramedHeaderSize);
      EXPECT_EQ((*packed)[0], s.method);
      EXPECT_EQ(qcpack::Load32(packed->data() + 1), b.bytes.size());
      EXPECT_LE(packed->size(), packer->GetMaxPackedLength(uint32_t(b.bytes.size())));
      std::optional<Bytes> plain = DecodeWith(unpacker.get(), *packed);
      ASSERT_TRUE(plain.has_value());
      EXPECT_TRUE(*plain == b.bytes);
    }
  }
}

TEST(pluginCodec, CompressibleFramesShrinkEnoughToBeSentCompressed) {
  CompressionSettingGuard guard;
  for (Setting s : {Setting{QC_METHOD_ZSTD, 3}, Setting{QC_METHOD_LZ4, 0}, Setting{QC_METHOD_LZ4, 9}}) {
    QCSetCompressionMethod(s.method, s.level);
    CoDecPtr packer = OpenCodec(CODEC_MODE_PACK);
    ASSERT_NE(packer, nullptr);
    const Bytes text = TextBytes(qcpack::kFramedPackCapacity, 5);
    std::optional<Bytes> packed = EncodeWith(packer.get(), text);
    ASSERT_TRUE(packed.has_value());
    // A frame goes out compressed when its packed size and 24 stay below the plain size.
    EXPECT_LT(packed->size() + 24, text.size() / 2) << s.method;
  }
}

TEST(pluginCodec, DefaultIsZstdAtLevel3) {
  int method = 0;
  int level = 0;
  QCGetCompressionMethod(&method, &level);
  EXPECT_EQ(method, QC_METHOD_ZSTD);
  EXPECT_EQ(level, 3);
  EXPECT_EQ(qcpack::kDefaultCompressionMethod, QC_METHOD_ZSTD);
  EXPECT_EQ(qcpack::kDefaultCompressionLevel, 3);
  // The block is exactly zstd's at level 3.
  CoDecPtr packer = OpenCodec(CODEC_MODE_PACK);
  ASSERT_NE(packer, nullptr);
  const Bytes text = TextBytes(20000, 6);
  std::optional<Bytes> packed = EncodeWith(packer.get(), text);
  ASSERT_TRUE(packed.has_value());
  Bytes expected(ZSTD_compressBound(text.size()));
  const size_t n = ZSTD_compress(expected.data(), expected.size(), text.data(), text.size(), 3);
  ASSERT_FALSE(ZSTD_isError(n));
  expected.resize(n);
  EXPECT_TRUE(Bytes(packed->begin() + qcpack::kFramedHeaderSize, packed->end()) == expected);
}

TEST(pluginSettings, MethodIsCheckedAndReadWhenACodecOpens) {
  CompressionSettingGuard guard;
  ASSERT_EQ(QCSetCompressionMethod(QC_METHOD_LZ4, 4), 0);
  for (int bad : {0, 3, -1, 255}) EXPECT_NE(QCSetCompressionMethod(bad, 1), 0) << bad;
  int method = 0;
  int level = 0;
  QCGetCompressionMethod(&method, &level);
  EXPECT_EQ(method, QC_METHOD_LZ4);
  EXPECT_EQ(level, 4);

  CoDecPtr lz4 = OpenCodec(CODEC_MODE_PACK);
  ASSERT_EQ(QCSetCompressionMethod(QC_METHOD_ZSTD, 1), 0);
  CoDecPtr zstd = OpenCodec(CODEC_MODE_PACK);
  const Bytes text = TextBytes(1000, 7);
  // An open codec keeps the method it was opened with.
  EXPECT_EQ(EncodeWith(lz4.get(), text).value().at(0), qcpack::kFramedLz4);
  EXPECT_EQ(EncodeWith(zstd.get(), text).value().at(0), qcpack::kFramedZstd);
}

TEST(pluginCodec, CapacitiesLetAStoredFrameFillOneCipherPiece) {
  struct Case {
    int mode;
    uint32_t capacity;
  };
  for (Case c : {Case{CODEC_MODE_PACK, 65511}, Case{CODEC_MODE_UNPACK, 65535}}) {
    CoDecPtr codec = OpenCodec(c.mode);
    ASSERT_NE(codec, nullptr);
    unsigned char* buffer = nullptr;
    uint32_t capacity = 0;
    EXPECT_EQ(codec->GetInputBuffer(&buffer, &capacity), 0);
    EXPECT_NE(buffer, nullptr);
    EXPECT_EQ(capacity, c.capacity) << c.mode;
  }
  // A stored frame is its 24-byte header and the plain bytes.
  EXPECT_EQ(qcpack::kFramedPackCapacity + 24, qcpack::kCipherPackCapacity);
}

TEST(pluginCodec, CallsOutOfPlaceAreRefused) {
  CoDecPtr packer = OpenCodec(CODEC_MODE_PACK);
  CoDecPtr unpacker = OpenCodec(CODEC_MODE_UNPACK);
  ASSERT_NE(packer, nullptr);
  ASSERT_NE(unpacker, nullptr);
  const Bytes text = TextBytes(100, 8);
  const Bytes packed = EncodeWith(packer.get(), text).value();
  EXPECT_FALSE(EncodeWith(unpacker.get(), text).has_value());
  EXPECT_FALSE(DecodeWith(packer.get(), packed).has_value());
  EXPECT_FALSE(EncodeWith(packer.get(), Bytes(qcpack::kFramedPackCapacity + 1, 'a')).has_value());
  QC_CODEC_DATA nullPlain = {5, nullptr, 0, nullptr};
  EXPECT_NE(packer->Encode(&nullPlain), 0);
  EXPECT_NE(packer->Open(7), 0);
  EXPECT_EQ(packer->IsOpen(), 0);
  EXPECT_FALSE(EncodeWith(packer.get(), text).has_value());
  unpacker->Close();
  EXPECT_EQ(unpacker->IsOpen(), 0);
  EXPECT_FALSE(DecodeWith(unpacker.get(), packed).has_value());
  // Open again after Close: usable as new.
  ASSERT_EQ(unpacker->Open(CODEC_MODE_UNPACK), 0);
  EXPECT_TRUE(DecodeWith(unpacker.get(), packed).value() == text);
}

TEST(pluginCodec, MalformedHeadersFail) {
  CoDecPtr unpacker = OpenCodec(CODEC_MODE_UNPACK);
  ASSERT_NE(unpacker, nullptr);
  QC_CODEC_DATA none = {0, nullptr, 0, nullptr};
  EXPECT_NE(unpacker->Decode(&none), 0);
  for (int method : {QC_METHOD_ZSTD, QC_METHOD_LZ4}) {
    SCOPED_TRACE(method);
    const Bytes good = SmallPacked(method);
    ASSERT_TRUE(DecodeWith(unpacker.get(), good).has_value());
    for (unsigned char m : {0, 3, 0x81, 0xFF}) {
      Bytes b = good;
      b[0] = m;
      EXPECT_FALSE(DecodeWith(unpacker.get(), b).has_value()) << int(m);
    }
    const uint32_t size = qcpack::Load32(good.data() + 1);
    for (uint32_t wrong : {size - 1, size + 1, 0u, 65536u, 0xFFFFFFFFu}) {
      Bytes b = good;
      qcpack::Store32(b.data() + 1, wrong);
      EXPECT_FALSE(DecodeWith(unpacker.get(), b).has_value()) << wrong;
    }
    // A zstd frame handed over as LZ4 and the other way round.
    Bytes swapped = good;
    swapped[0] = method == QC_METHOD_ZSTD ? qcpack::kFramedLz4 : qcpack::kFramedZstd;
    EXPECT_FALSE(DecodeWith(unpacker.get(), swapped).has_value());
  }
}

TEST(pluginCodec, CutAndChangedBlocksFailOrKeepTheirSize) {
  CoDecPtr unpacker = OpenCodec(CODEC_MODE_UNPACK);
  ASSERT_NE(unpacker, nullptr);
  for (int method : {QC_METHOD_ZSTD, QC_METHOD_LZ4}) {
    SCOPED_TRACE(method);
    const Bytes good = SmallPacked(method);
    const uint32_t size = qcpack::Load32(good.data() + 1);
    for (size_t cut = 0; cut < good.size(); ++cut) {
      Bytes b(good.begin(), good.begin() + cut);
      EXPECT_FALSE(DecodeWith(unpacker.get(), b).has_value()) << cut;
    }
    Bytes longer = good;
    longer.push_back(0);
    EXPECT_FALSE(DecodeWith(unpacker.get(), longer).has_value());
    // Without a checksum of its own, a changed block may still decode; it
    // never decodes to another size, and never past its buffer.
    for (size_t at = 0; at < good.size(); ++at) {
      for (unsigned char mask : {0x01, 0x80, 0xFF}) {
        Bytes b = good;
        b[at] ^= mask;
        std::optional<Bytes> plain = DecodeWith(unpacker.get(), b);
        if (at < qcpack::kFramedHeaderSize) {
          EXPECT_FALSE(plain.has_value()) << at;
        } else if (plain.has_value()) {
          EXPECT_EQ(plain->size(), size) << at;
        }
      }
    }
  }
}

TEST(pluginCodec, RandomBytesNeverOverrun) {
  CoDecPtr unpacker = OpenCodec(CODEC_MODE_UNPACK);
  ASSERT_NE(unpacker, nullptr);
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    const size_t n = i < 2000 ? rng() % 64 : rng() % 70000;
    Bytes b = RandomBytes(n, rng());
    if (n >= 5) {
      b[0] = static_cast<unsigned char>(1 + i % 2);
      qcpack::Store32(b.data() + 1, rng() % 70000);
    }
    if (n >= 9 && i % 4 == 0) qcpack::Store32(b.data() + 5, ZSTD_MAGICNUMBER);
    std::optional<Bytes> plain = DecodeWith(unpacker.get(), b);
    if (plain.has_value()) {
      EXPECT_EQ(plain->size(), qcpack::Load32(b.data() + 1));
    }
  }
}

TEST(pluginCodec, FramesDecodeOnTheirOwnInAnyOrder) {
  CompressionSettingGuard guard;
  for (int method : {QC_METHOD_ZSTD, QC_METHOD_LZ4}) {
    QCSetCompressionMethod(method, 1);
    CoDecPtr packer = OpenCodec(CODEC_MODE_PACK);
    ASSERT_NE(packer, nullptr);
    // Repetitive frames: a codec that leaned on an earlier frame would show.
    std::vector<Bytes> plain;
    std::vector<Bytes> packed;
    for (int i = 0; i < 4; ++i) {
      plain.push_back(TextBytes(30000, 20));
      packed.push_back(EncodeWith(packer.get(), plain.back()).value());
    }
    EXPECT_TRUE(packed[3] == packed[0]);
    for (int i = 3; i >= 0; --i) {
      CoDecPtr unpacker = OpenCodec(CODEC_MODE_UNPACK);
      EXPECT_TRUE(DecodeWith(unpacker.get(), packed[size_t(i)]).value() == plain[size_t(i)]) << i;
    }
  }
}

}  // namespace
