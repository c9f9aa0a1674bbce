// Compression 2750: round trips of every method at several levels, the
// packed pair's layout, the setting read at Open, input that must fail,
// and the window that the frames of a stream share under method 3.
#include <gtest/gtest.h>
#include <zstd.h>

#include <functional>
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
    {QC_METHOD_ZSTD, 1},         {QC_METHOD_ZSTD, 3},         {QC_METHOD_ZSTD, 19},
    {QC_METHOD_ZSTD, -5},        {QC_METHOD_ZSTD, 99},        {QC_METHOD_LZ4, 0},
    {QC_METHOD_LZ4, -20},        {QC_METHOD_LZ4, INT32_MIN},  {QC_METHOD_LZ4, 1},
    {QC_METHOD_LZ4, 9},          {QC_METHOD_LZ4, 99},         {QC_METHOD_ZSTD_STREAM, 1},
    {QC_METHOD_ZSTD_STREAM, 3},  {QC_METHOD_ZSTD_STREAM, 19}, {QC_METHOD_ZSTD_STREAM, -5},
    {QC_METHOD_ZSTD_STREAM, 99}, {QC_METHOD_LZ4_STREAM, 0},   {QC_METHOD_LZ4_STREAM, -20},
    {QC_METHOD_LZ4_STREAM, INT32_MIN}, {QC_METHOD_LZ4_STREAM, 1}, {QC_METHOD_LZ4_STREAM, 99},
    {QC_METHOD_ZSTD_LONG, 3},    {QC_METHOD_ZSTD_LONG, -5},   {QC_METHOD_ZSTD_LONG, 99},
};

bool IsWindowMethod(unsigned char method) {
  return method == qcpack::kFramedZstdWindow || method == qcpack::kFramedZstdRestart ||
         method == qcpack::kFramedLz4Window || method == qcpack::kFramedLz4Restart ||
         method == qcpack::kFramedLongWindow || method == qcpack::kFramedLongRestart;
}

// A small valid packed pair of each method, for the damage tests.
Bytes SmallPacked(int method) {
  CompressionSettingGuard guard;
  QCSetCompressionMethod(method, method == QC_METHOD_LZ4 ? 0 : 3);
  CoDecPtr codec = OpenCodec(CODEC_MODE_PACK);
  Bytes plain = TextBytes(300, 9);
  std::optional<Bytes> packed = EncodeWith(codec.get(), plain);
  return packed.value_or(Bytes());
}

// A stored frame as the decompression stage hands it over: announced,
// then its plain bytes to one Decode, when the plug-in asks for them.
// False when it asked and then failed them.
bool HandStored(QCoDec* unpacker, const Bytes& plain) {
  if (unpacker->SetOption(QC_OPTION_STORED_FRAME, long(plain.size())) != 0) return true;
  return DecodeWith(unpacker, plain).has_value();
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
      if (s.method == QC_METHOD_ZSTD_STREAM || s.method == QC_METHOD_LZ4_STREAM || s.method == QC_METHOD_ZSTD_LONG) {
        EXPECT_TRUE(IsWindowMethod((*packed)[0])) << int((*packed)[0]);
      } else {
        EXPECT_EQ((*packed)[0], s.method);
      }
      EXPECT_EQ(qcpack::Load32(packed->data() + 1), b.bytes.size());
      EXPECT_LE(packed->size(), packer->GetMaxPackedLength(uint32_t(b.bytes.size())));
      if (s.method == QC_METHOD_ZSTD_LONG && packed->size() >= b.bytes.size()) {
        // The stage stores it; the long window may go on over it.
        EXPECT_TRUE(HandStored(unpacker.get(), b.bytes));
        continue;
      }
      std::optional<Bytes> plain = DecodeWith(unpacker.get(), *packed);
      ASSERT_TRUE(plain.has_value());
      EXPECT_TRUE(*plain == b.bytes);
    }
  }
}

TEST(pluginCodec, CompressibleFramesShrinkEnoughToBeSentCompressed) {
  CompressionSettingGuard guard;
  for (Setting s : {Setting{QC_METHOD_ZSTD, 3}, Setting{QC_METHOD_LZ4, 0}, Setting{QC_METHOD_LZ4, 9},
                    Setting{QC_METHOD_ZSTD_STREAM, 3}, Setting{QC_METHOD_LZ4_STREAM, 0},
                    Setting{QC_METHOD_ZSTD_LONG, 3}}) {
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
  // 4 and 8 are method bytes of packed frames, not settings.
  for (int bad : {0, 4, 7, 8, -1, 255}) EXPECT_NE(QCSetCompressionMethod(bad, 1), 0) << bad;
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
  ASSERT_EQ(QCSetCompressionMethod(QC_METHOD_ZSTD_STREAM, 3), 0);
  CoDecPtr window = OpenCodec(CODEC_MODE_PACK);
  EXPECT_EQ(EncodeWith(lz4.get(), text).value().at(0), qcpack::kFramedLz4);
  EXPECT_EQ(EncodeWith(zstd.get(), text).value().at(0), qcpack::kFramedZstd);
  EXPECT_EQ(EncodeWith(window.get(), text).value().at(0), qcpack::kFramedZstdRestart);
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
    // 3 and 4 are window frames: a block of another method is no start of
    // a window, and no window is open to continue.
    for (unsigned char m : {0, 3, 4, 5, 0x81, 0xFF}) {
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
      b[0] = static_cast<unsigned char>(1 + i % 4);
      qcpack::Store32(b.data() + 1, rng() % 70000);
    }
    if (n >= 9 && i % 8 < 2) qcpack::Store32(b.data() + 5, ZSTD_MAGICNUMBER);
    // A restart with its check 0 and a zstd frame where the block begins.
    if (n >= 13 && i % 8 == 3) {
      b[0] = qcpack::kFramedZstdRestart;
      qcpack::Store32(b.data() + 5, 0);
      qcpack::Store32(b.data() + 9, ZSTD_MAGICNUMBER);
    }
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
      // A new stream changes nothing for frames that stand alone.
      if (i == 2) packer->ResetState();
      plain.push_back(TextBytes(30000, 20));
      packed.push_back(EncodeWith(packer.get(), plain.back()).value());
    }
    EXPECT_TRUE(packed[3] == packed[0]);
    EXPECT_TRUE(packed[2] == packed[0]);
    for (int i = 3; i >= 0; --i) {
      CoDecPtr unpacker = OpenCodec(CODEC_MODE_UNPACK);
      EXPECT_TRUE(DecodeWith(unpacker.get(), packed[size_t(i)]).value() == plain[size_t(i)]) << i;
    }
  }
}

// ---------------------------------------------------------------------------
// Methods 3 to 8: one zstd or LZ4 window across the frames of a stream.

struct WindowKind {
  const char* name;
  int setting;
  unsigned char restart, proceed;  // the method bytes that begin and continue a window
  std::vector<int> levels;         // the first is the usual one
  uint32_t windowBytes;            // the most plain bytes a window holds
};
const WindowKind kWindowKinds[] = {
    {"zstd", QC_METHOD_ZSTD_STREAM, qcpack::kFramedZstdRestart, qcpack::kFramedZstdWindow, {3, 1, 19, -5},
     qcpack::kFramedWindowBytes},
    {"lz4", QC_METHOD_LZ4_STREAM, qcpack::kFramedLz4Restart, qcpack::kFramedLz4Window, {0, -5, 1, 9},
     qcpack::kFramedWindowBytes},
    {"zstd_long", QC_METHOD_ZSTD_LONG, qcpack::kFramedLongRestart, qcpack::kFramedLongWindow, {3, 1, -5},
     qcpack::kFramedLongWindowBytes},
};

class pluginCodecWindow : public ::testing::TestWithParam<WindowKind> {};

CoDecPtr OpenWindowPacker(const WindowKind& kind, int level) {
  CompressionSettingGuard guard;
  if (QCSetCompressionMethod(kind.setting, level) != 0) return nullptr;
  return OpenCodec(CODEC_MODE_PACK);
}

struct Frame {
  Bytes plain;
  Bytes packed;
  // The compression stage stores a frame whose packed pair is not smaller
  // than its plain bytes; the unpacker then never decodes it.
  bool Stored() const { return packed.size() >= plain.size(); }
  unsigned char Method() const { return packed.at(0); }
};

// One stream through a packing plug-in as the compression stage drives it:
// ResetState, then one Encode per frame of up to `frame` bytes, in order.
std::vector<Frame> PackFrames(QCoDec* packer, const Bytes& stream,
                              size_t frame = qcpack::kFramedPackCapacity) {
  std::vector<Frame> frames;
  EXPECT_EQ(packer->ResetState(), 0);
  for (size_t at = 0; at < stream.size(); at += frame) {
    Frame f;
    f.plain.assign(stream.begin() + long(at),
                   stream.begin() + long(std::min(stream.size(), at + frame)));
    std::optional<Bytes> packed = EncodeWith(packer, f.plain);
    EXPECT_TRUE(packed.has_value());
    f.packed = packed.value_or(Bytes());
    frames.push_back(std::move(f));
  }
  return frames;
}

// Frames [first, end) through an unpacking plug-in as the decompression
// stage drives it: ResetState (unless told not to), then Decode for every
// frame that was not stored, and a stored one handed over when the plug-in
// asks for it. The restored bytes, or nothing at the first frame that fails.
std::optional<Bytes> UnpackFrames(QCoDec* unpacker, const std::vector<Frame>& frames,
                                  size_t first = 0, size_t end = SIZE_MAX, bool reset = true) {
  if (reset) {
    EXPECT_EQ(unpacker->ResetState(), 0);
  }
  Bytes out;
  for (size_t i = first; i < std::min(end, frames.size()); ++i) {
    const Frame& f = frames[i];
    if (f.Stored()) {
      if (!HandStored(unpacker, f.plain)) return std::nullopt;
      out.insert(out.end(), f.plain.begin(), f.plain.end());
      continue;
    }
    std::optional<Bytes> plain = DecodeWith(unpacker, f.packed);
    if (!plain.has_value()) return std::nullopt;
    EXPECT_TRUE(*plain == f.plain) << "frame " << i;
    out.insert(out.end(), plain->begin(), plain->end());
  }
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Where the frames of a stream begin windows: the first frame, every
// frame after a stored one (in a long window, after a stored first frame
// of a window alone: the others go into it), and a frame that would take its window past
// its kind's bound (4 MiB, or 128 MiB for the long window); every other
// frame continues the window.
void ExpectRestartsWhereTheyBelong(const WindowKind& kind, const std::vector<Frame>& frames) {
  uint64_t window = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    ASSERT_GE(f.packed.size(), qcpack::kFramedWindowHeaderSize) << i;
    EXPECT_EQ(qcpack::Load32(f.packed.data() + 1), f.plain.size()) << i;
    const bool afterStored = i != 0 && frames[i - 1].Stored() &&
                             (kind.setting != QC_METHOD_ZSTD_LONG || frames[i - 1].Method() == kind.restart);
    const bool restart = i == 0 || afterStored || window + f.plain.size() > kind.windowBytes;
    EXPECT_EQ(f.Method(), restart ? kind.restart : kind.proceed) << i;
    if (f.Method() == kind.restart) {
      EXPECT_EQ(qcpack::Load32(f.packed.data() + 5), 0u) << i;
      window = 0;
    }
    window += f.plain.size();
  }
}

struct StreamCase {
  const char* name;
  Bytes bytes;
};

std::vector<StreamCase> WindowStreams() {
  const Bytes text = TextBytes(40000, 31);
  return {
      {"text over many frames", TextBytes(700000, 32)},
      // A random stretch makes stored frames between compressed ones.
      {"text, random, text", Concat({TextBytes(150000, 33), RandomBytes(140000, 34), text, text})},
      {"one short frame", TextBytes(100, 35)},
      {"one byte", {0x42}},
      {"zeros", Bytes(300000, 0)},
      {"random", RandomBytes(200000, 36)},
  };
}

TEST_P(pluginCodecWindow, StreamsRoundTripBackToBack) {
  CoDecPtr unpacker = OpenCodec(CODEC_MODE_UNPACK);
  ASSERT_NE(unpacker, nullptr);
  const std::vector<StreamCase> streams = WindowStreams();
  for (int level : GetParam().levels) {
    // One packer and one unpacker for every stream, ResetState between.
    CoDecPtr packer = OpenWindowPacker(GetParam(), level);
    ASSERT_NE(packer, nullptr);
    for (const StreamCase& c : streams) {
      SCOPED_TRACE(std::string(c.name) + " level " + std::to_string(level));
      const std::vector<Frame> frames = PackFrames(packer.get(), c.bytes);
      ExpectRestartsWhereTheyBelong(GetParam(), frames);
      std::optional<Bytes> restored = UnpackFrames(unpacker.get(), frames);
      ASSERT_TRUE(restored.has_value());
      EXPECT_TRUE(*restored == c.bytes);
    }
  }
}

TEST_P(pluginCodecWindow, LaterFramesReferToEarlierOnesUntilTheStreamEnds) {
  CoDecPtr packer = OpenWindowPacker(GetParam(), GetParam().levels[0]);
  ASSERT_NE(packer, nullptr);
  // Three frames of the same text: alone, each packs to thousands of
  // bytes; after the first, to a few matches.
  const Bytes text = TextBytes(qcpack::kFramedPackCapacity, 37);
  const Bytes stream = Concat({text, text, text});
  const std::vector<Frame> frames = PackFrames(packer.get(), stream);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_GT(frames[0].packed.size(), 5000u);
  EXPECT_LT(frames[1].packed.size(), 400u);
  EXPECT_LT(frames[2].packed.size(), 400u);
  // ResetState begins a new stream: its first frame leans on nothing.
  const std::vector<Frame> again = PackFrames(packer.get(), text);
  EXPECT_TRUE(again[0].packed == frames[0].packed);
  CoDecPtr unpacker = OpenCodec(CODEC_MODE_UNPACK);
  EXPECT_TRUE(UnpackFrames(unpacker.get(), frames).value() == stream);
  EXPECT_TRUE(UnpackFrames(unpacker.get(), again).value() == text);
}

TEST_P(pluginCodecWindow, AFrameReachesBackPastAShortOneBeforeIt) {
  CoDecPtr packer = OpenWindowPacker(GetParam(), GetParam().levels[0]);
  ASSERT_NE(packer, nullptr);
  // The third frame repeats the first; a short frame stands between them.
  const Bytes first = TextBytes(30000, 47);
  std::vector<Frame> frames;
  ASSERT_EQ(packer->ResetState(), 0);
  for (const Bytes& plain : {first, TextBytes(200, 48), first}) {
    frames.push_back({plain, EncodeWith(packer.get(), plain).value_or(Bytes())});
  }
  ASSERT_FALSE(frames[1].Stored());
  EXPECT_LT(frames[2].packed.size(), 400u);
  CoDecPtr unpacker = OpenCodec(CODEC_MODE_UNPACK);
  EXPECT_TRUE(UnpackFrames(unpacker.get(), frames).value_or(Bytes()) ==
              Concat({first, frames[1].plain, first}));
}

TEST_P(pluginCodecWindow, WindowsRestartEvery4MiBAndDecodeFromTheirStart) {
  // The long window's bound is tried on its own (below): 128 MiB.
  if (GetParam().windowBytes != qcpack::kFramedWindowBytes) GTEST_SKIP();
  CoDecPtr packer = OpenWindowPacker(GetParam(), GetParam().levels[0]);
  ASSERT_NE(packer, nullptr);
  const Bytes stream = TextBytes(9 * 1024 * 1024, 38);
  const std::vector<Frame> frames = PackFrames(packer.get(), stream);
  ExpectRestartsWhereTheyBelong(GetParam(), frames);
  std::vector<size_t> restarts;
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_FALSE(frames[i].Stored()) << i;
    if (frames[i].Method() == GetParam().restart) restarts.push_back(i);
  }
  // 64 full frames fill 4 MiB but for 1,600 bytes: the 65th begins the next window.
  ASSERT_EQ(restarts, (std::vector<size_t>{0, 64, 128}));

  CoDecPtr unpacker = OpenCodec(CODEC_MODE_UNPACK);
  for (size_t r : restarts) {
    SCOPED_TRACE(r);
    std::optional<Bytes> tail = UnpackFrames(unpacker.get(), frames, r);
    ASSERT_TRUE(tail.has_value());
    EXPECT_TRUE(*tail == Bytes(stream.begin() + long(r * qcpack::kFramedPackCapacity), stream.end()));
  }
  // Anywhere else the first frame continues a window the unpacker never saw.
  for (size_t start : {size_t(1), size_t(63), size_t(65), frames.size() - 1}) {
    EXPECT_FALSE(UnpackFrames(unpacker.get(), frames, start, start + 1).has_value()) << start;
  }
}

TEST_P(pluginCodecWindow, AFrameDecodesOnlyRightAfterItsPredecessor) {
  CoDecPtr packer = OpenWindowPacker(GetParam(), GetParam().levels[0]);
  ASSERT_NE(packer, nullptr);
  // Two streams that begin alike and have frames of the same sizes.
  const Bytes head = TextBytes(qcpack::kFramedPackCapacity, 39);
  const std::vector<Frame> a =
      PackFrames(packer.get(), Concat({head, TextBytes(2 * qcpack::kFramedPackCapacity, 40)}));
  const std::vector<Frame> b =
      PackFrames(packer.get(), Concat({head, TextBytes(2 * qcpack::kFramedPackCapacity, 41)}));
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  ASSERT_TRUE(a[0].packed == b[0].packed);
  CoDecPtr unpacker = OpenCodec(CODEC_MODE_UNPACK);
  ASSERT_NE(unpacker, nullptr);

  struct Step {
    const std::vector<Frame>* stream;
    size_t frame;  // SIZE_MAX: ResetState
  };
  constexpr size_t kReset = SIZE_MAX;
  struct Case {
    const char* name;
    std::vector<Step> before;  // all of these decode
    Step last;                 // this one must fail
  };
  const Case cases[] = {
      {"a continuing frame first of all", {}, {&a, 1}},
      {"a continuing frame first after ResetState", {{&a, 0}, {&a, kReset}}, {&a, 1}},
      {"a frame skipped", {{&a, 0}}, {&a, 2}},
      {"a frame twice", {{&a, 0}, {&a, 1}}, {&a, 1}},
      {"a frame of a stream that began alike", {{&a, 0}, {&a, 1}}, {&b, 2}},
      {"after a restart, a frame of the window before", {{&a, 0}, {&b, 0}, {&b, 1}}, {&a, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unpacker->ResetState();
    for (const Step& s : c.before) {
      if (s.frame == kReset) {
        unpacker->ResetState();
        continue;
      }
      std::optional<Bytes> plain = DecodeWith(unpacker.get(), (*s.stream)[s.frame].packed);
      ASSERT_TRUE(plain.has_value());
      EXPECT_TRUE(*plain == (*s.stream)[s.frame].plain);
    }
    EXPECT_FALSE(DecodeWith(unpacker.get(), (*c.last.stream)[c.last.frame].packed).has_value());
  }
  // A restart leans on nothing before it, so its check field must be 0.
  Bytes restart = a[0].packed;
  restart[5] = 1;
  EXPECT_FALSE(DecodeWith(unpacker.get(), restart).has_value());
}

TEST_P(pluginCodecWindow, AfterAFailedFrameTheWindowFailsUntilItRestarts) {
  CoDecPtr packer = OpenWindowPacker(GetParam(), GetParam().levels[0]);
  ASSERT_NE(packer, nullptr);
  // A random stretch in the middle: the frame after it restarts the window
  // (the long window, which goes on over it, after a throttled frame).
  const uint32_t full = qcpack::kFramedPackCapacity;
  const Bytes stream = Concat({TextBytes(4 * full, 42), RandomBytes(full, 43), TextBytes(3 * full, 44)});
  std::vector<Frame> frames = PackFrames(packer.get(), Bytes(stream.begin(), stream.begin() + 5 * full));
  if (GetParam().setting == QC_METHOD_ZSTD_LONG) {
    EXPECT_EQ(packer->SetOption(QC_OPTION_STORED_FRAME, long(full)), 0);
  }
  for (size_t at = 5 * full; at < stream.size(); at += full) {
    const Bytes plain(stream.begin() + long(at), stream.begin() + long(at + full));
    frames.push_back({plain, EncodeWith(packer.get(), plain).value_or(Bytes())});
  }
  ASSERT_EQ(frames.size(), 8u);
  ASSERT_TRUE(frames[4].Stored());
  ASSERT_EQ(frames[5].Method(), GetParam().restart);
  const Frame& hit = frames[2];  // the frame that arrives damaged
  ASSERT_EQ(hit.Method(), GetParam().proceed);
  const unsigned char restartByte = GetParam().restart;
  const bool zstd = GetParam().setting != QC_METHOD_LZ4_STREAM;
  const size_t block = qcpack::kFramedWindowHeaderSize;

  struct Damage {
    const char* name;
    std::function<void(Bytes&)> apply;
  };
  std::vector<Damage> damages = {
      {"method byte made a restart", [restartByte](Bytes& b) { b[0] = restartByte; }},
      {"method byte made another kind's", [zstd](Bytes& b) {
         b[0] = zstd ? qcpack::kFramedLz4Window : qcpack::kFramedZstdWindow;
       }},
      {"method byte made a third kind's", [restartByte](Bytes& b) {
         b[0] = restartByte == qcpack::kFramedLongRestart ? qcpack::kFramedZstdWindow : qcpack::kFramedLongWindow;
       }},
      {"method byte made zstd alone", [](Bytes& b) { b[0] = qcpack::kFramedZstd; }},
      {"plainSize one less", [](Bytes& b) { qcpack::Store32(b.data() + 1, qcpack::Load32(b.data() + 1) - 1); }},
      {"plainSize one more", [](Bytes& b) { qcpack::Store32(b.data() + 1, qcpack::Load32(b.data() + 1) + 1); }},
      {"check changed", [](Bytes& b) { b[5] ^= 0x01; }},
      {"cut after the header", [block](Bytes& b) { b.resize(block); }},
      {"cut by one byte", [](Bytes& b) { b.pop_back(); }},
  };
  // zstd's reserved block type.
  if (zstd) damages.push_back({"block header reserved", [block](Bytes& b) { b[block] |= 0x06; }});
  CoDecPtr unpacker = OpenCodec(CODEC_MODE_UNPACK);
  ASSERT_NE(unpacker, nullptr);
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    ASSERT_TRUE(UnpackFrames(unpacker.get(), frames, 0, 2).has_value());
    Bytes damaged = hit.packed;
    d.apply(damaged);
    EXPECT_FALSE(DecodeWith(unpacker.get(), damaged).has_value());
    // The frame as it was, and the window's later frames, no longer decode.
    for (size_t i = 2; i < 4; ++i) {
      EXPECT_FALSE(DecodeWith(unpacker.get(), frames[i].packed).has_value()) << i;
    }
    // The restart after the stored frame opens a window again, without a ResetState.
    std::optional<Bytes> tail = UnpackFrames(unpacker.get(), frames, 5, SIZE_MAX, false);
    ASSERT_TRUE(tail.has_value());
    EXPECT_TRUE(*tail == Bytes(stream.begin() + long(5 * full), stream.end()));
  }

  // A change that the codec does not notice (a byte changed inside the
  // block, or, for zstd, one more after it, which zstd holds back as the
  // start of the next block) still decodes, to bytes of the right size; the
  // frames after it then fail, for they were packed after other bytes.
  std::vector<Bytes> changes;
  for (size_t at = block + 3; at < hit.packed.size(); at += 97) {
    changes.push_back(hit.packed);
    changes.back()[at] ^= 0x20;
  }
  if (zstd) {
    changes.push_back(hit.packed);
    changes.back().push_back(0);
  }
  size_t noticed = 0, unnoticed = 0;
  for (const Bytes& changed : changes) {
    ASSERT_TRUE(UnpackFrames(unpacker.get(), frames, 0, 2).has_value());
    std::optional<Bytes> plain = DecodeWith(unpacker.get(), changed);
    if (!plain.has_value()) {
      ++noticed;
      continue;
    }
    ++unnoticed;
    EXPECT_EQ(plain->size(), hit.plain.size());
    EXPECT_FALSE(DecodeWith(unpacker.get(), frames[3].packed).has_value());
  }
  EXPECT_GT(unnoticed, 0u);
  EXPECT_GT(noticed + unnoticed, 10u);
}

TEST_P(pluginCodecWindow, AFailedDecodeOfAnyKindClosesTheWindow) {
  CoDecPtr packer = OpenWindowPacker(GetParam(), GetParam().levels[0]);
  ASSERT_NE(packer, nullptr);
  const std::vector<Frame> frames = PackFrames(packer.get(), TextBytes(3 * qcpack::kFramedPackCapacity, 45));
  CoDecPtr unpacker = OpenCodec(CODEC_MODE_UNPACK);
  ASSERT_NE(unpacker, nullptr);
  // A good frame of the other methods in between leaves the window as it is.
  ASSERT_TRUE(UnpackFrames(unpacker.get(), frames, 0, 1).has_value());
  ASSERT_TRUE(DecodeWith(unpacker.get(), SmallPacked(QC_METHOD_LZ4)).has_value());
  ASSERT_TRUE(DecodeWith(unpacker.get(), SmallPacked(QC_METHOD_ZSTD)).has_value());
  EXPECT_TRUE(DecodeWith(unpacker.get(), frames[1].packed).has_value());
  // The stage's empty Decode on a reset, and a bad frame of another method, do not.
  QC_CODEC_DATA empty = {0, nullptr, 0, nullptr};
  EXPECT_NE(unpacker->Decode(&empty), 0);
  EXPECT_FALSE(DecodeWith(unpacker.get(), frames[2].packed).has_value());
  ASSERT_TRUE(UnpackFrames(unpacker.get(), frames, 0, 2).has_value());
  Bytes bad = SmallPacked(QC_METHOD_ZSTD);
  bad.pop_back();
  EXPECT_FALSE(DecodeWith(unpacker.get(), bad).has_value());
  EXPECT_FALSE(DecodeWith(unpacker.get(), frames[2].packed).has_value());
}

INSTANTIATE_TEST_SUITE_P(Kinds, pluginCodecWindow, ::testing::ValuesIn(kWindowKinds),
                         [](const ::testing::TestParamInfo<WindowKind>& info) { return std::string(info.param.name); });

// A restart frame as the packer writes it, of the given method byte, with
// zstd's window set to 2^windowLog apart.
Bytes RestartFrameWithWindow(unsigned char method, int windowLog, const Bytes& text) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (cctx == nullptr) return {};
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, windowLog);
  Bytes packed(qcpack::kFramedWindowHeaderSize + ZSTD_compressBound(text.size()));
  packed[0] = method;
  qcpack::Store32(packed.data() + 1, uint32_t(text.size()));
  qcpack::Store32(packed.data() + 5, 0);
  ZSTD_inBuffer in = {text.data(), text.size(), 0};
  ZSTD_outBuffer out = {packed.data() + qcpack::kFramedWindowHeaderSize,
                        packed.size() - qcpack::kFramedWindowHeaderSize, 0};
  const size_t left = ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_flush);
  ZSTD_freeCCtx(cctx);
  if (left != 0) return {};
  packed.resize(qcpack::kFramedWindowHeaderSize + out.pos);
  return packed;
}

TEST(pluginCodecZstdWindow, AWindowLargerThanItsKindAllowsIsRefused) {
  const Bytes text = TextBytes(20000, 46);
  struct Case {
    unsigned char method;
    int windowLog;
    bool decodes;
  };
  // 4 MiB for method 4, 128 MiB for the long window: a hostile frame
  // cannot make the unpacker hold more history than its kind's.
  const Case cases[] = {
      {qcpack::kFramedZstdRestart, qcpack::kFramedWindowLog, true},
      {qcpack::kFramedZstdRestart, qcpack::kFramedWindowLog + 1, false},
      {qcpack::kFramedZstdRestart, qcpack::kFramedLongWindowLog, false},
      {qcpack::kFramedLongRestart, qcpack::kFramedLongWindowLog, true},
      {qcpack::kFramedLongRestart, qcpack::kFramedLongWindowLog + 1, false},
      {qcpack::kFramedLongRestart, 31, false},
  };
  CoDecPtr unpacker = OpenCodec(CODEC_MODE_UNPACK);
  ASSERT_NE(unpacker, nullptr);
  // One unpacker for all: a long window before does not widen method 4's bound.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.method) + " windowLog " + std::to_string(c.windowLog));
    const Bytes packed = RestartFrameWithWindow(c.method, c.windowLog, text);
    ASSERT_FALSE(packed.empty());
    std::optional<Bytes> plain = DecodeWith(unpacker.get(), packed);
    EXPECT_EQ(plain.has_value(), c.decodes);
    if (plain.has_value()) {
      EXPECT_TRUE(*plain == text);
    }
  }
}

TEST(pluginCodecZstdLong, AFrameReachesBackFarPastWhatMethod3Holds) {
  // The same 1 MiB of text 6 MiB apart, other text between: method 3's
  // window does not reach back that far, the long window does.
  const Bytes repeat = TextBytes(1u << 20, 60);
  const Bytes stream = Concat({repeat, TextBytes(6u << 20, 61), repeat});
  CoDecPtr unpacker = OpenCodec(CODEC_MODE_UNPACK);
  ASSERT_NE(unpacker, nullptr);
  size_t tail[2] = {};
  const int settings[2] = {QC_METHOD_ZSTD_STREAM, QC_METHOD_ZSTD_LONG};
  for (int k = 0; k < 2; ++k) {
    CompressionSettingGuard guard;
    ASSERT_EQ(QCSetCompressionMethod(settings[k], 3), 0);
    CoDecPtr packer = OpenCodec(CODEC_MODE_PACK);
    ASSERT_NE(packer, nullptr);
    const std::vector<Frame> frames = PackFrames(packer.get(), stream);
    // The frames wholly in the last copy.
    const size_t first = (repeat.size() + (6u << 20) + qcpack::kFramedPackCapacity - 1) / qcpack::kFramedPackCapacity;
    for (size_t i = first; i < frames.size(); ++i) tail[k] += frames[i].packed.size();
    std::optional<Bytes> restored = UnpackFrames(unpacker.get(), frames);
    ASSERT_TRUE(restored.has_value());
    EXPECT_TRUE(*restored == stream);
  }
  EXPECT_GT(tail[0], 100000u);
  EXPECT_LT(tail[1], tail[0] / 20);
}

TEST(pluginCodecZstdLong, AStoredFrameStaysInTheWindowForTheUnpackerToldOfIt) {
  CompressionSettingGuard guard;
  ASSERT_EQ(QCSetCompressionMethod(QC_METHOD_ZSTD_LONG, 3), 0);
  CoDecPtr packer = OpenCodec(CODEC_MODE_PACK);
  ASSERT_NE(packer, nullptr);
  // Random bytes are stored; their repeat two frames on packs to a few
  // matches into the stored frame, in a window that did not restart.
  const uint32_t full = qcpack::kFramedPackCapacity;
  const Bytes random = RandomBytes(full, 62);
  const Bytes stream = Concat({TextBytes(full, 63), random, TextBytes(full, 64), random});
  const std::vector<Frame> frames = PackFrames(packer.get(), stream);
  ASSERT_EQ(frames.size(), 4u);
  ASSERT_TRUE(frames[1].Stored());
  EXPECT_EQ(frames[2].Method(), qcpack::kFramedLongWindow);
  EXPECT_LT(frames[3].packed.size(), 400u);
  CoDecPtr unpacker = OpenCodec(CODEC_MODE_UNPACK);
  ASSERT_NE(unpacker, nullptr);
  EXPECT_TRUE(UnpackFrames(unpacker.get(), frames).value_or(Bytes()) == stream);

  // Not told of it (a stage that passes stored frames by), told of other
  // bytes, or of a stored frame of another length: the frame after it
  // fails, never restores other bytes.
  Bytes other = random;
  other[100] ^= 1;
  struct Case {
    const char* name;
    std::function<bool(QCoDec*)> hand;  // what the unpacker is given in place of frame 1
  };
  const Case cases[] = {
      {"not told", [](QCoDec*) { return true; }},
      {"other bytes", [&other](QCoDec* u) { return HandStored(u, other); }},
      {"announced, other length given",
       [&random](QCoDec* u) {
         return u->SetOption(QC_OPTION_STORED_FRAME, long(random.size())) == 0 &&
                !DecodeWith(u, Bytes(random.begin(), random.end() - 1)).has_value();
       }},
      {"announced longer than a frame", [](QCoDec* u) { return u->SetOption(QC_OPTION_STORED_FRAME, 1L << 20) != 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(UnpackFrames(unpacker.get(), frames, 0, 1).has_value());
    EXPECT_TRUE(c.hand(unpacker.get()));
    EXPECT_FALSE(DecodeWith(unpacker.get(), frames[2].packed).has_value());
  }
  // Method 3's window takes no stored frames: it restarts after them.
  ASSERT_EQ(QCSetCompressionMethod(QC_METHOD_ZSTD_STREAM, 3), 0);
  CoDecPtr short_window = OpenCodec(CODEC_MODE_PACK);
  const std::vector<Frame> restarted = PackFrames(short_window.get(), stream);
  EXPECT_EQ(restarted[2].Method(), qcpack::kFramedZstdRestart);
  ASSERT_TRUE(UnpackFrames(unpacker.get(), restarted, 0, 1).has_value());
  EXPECT_NE(unpacker->SetOption(QC_OPTION_STORED_FRAME, long(full)), 0);
  EXPECT_TRUE(UnpackFrames(unpacker.get(), restarted, 1, SIZE_MAX, false).value_or(Bytes()) ==
              Bytes(stream.begin() + long(full), stream.end()));
}

TEST(pluginCodecZstdLong, WindowsRestartPast128MiB) {
  CompressionSettingGuard guard;
  ASSERT_EQ(QCSetCompressionMethod(QC_METHOD_ZSTD_LONG, 1), 0);
  CoDecPtr packer = OpenCodec(CODEC_MODE_PACK);
  ASSERT_NE(packer, nullptr);
  // Zeros pack fast; 2,049 full frames take a window past 128 MiB.
  const Bytes zeros(qcpack::kFramedPackCapacity, 0);
  ASSERT_EQ(packer->ResetState(), 0);
  std::vector<size_t> restarts;
  std::vector<Bytes> packed;
  for (size_t i = 0; i < 2050; ++i) {
    std::optional<Bytes> p = EncodeWith(packer.get(), zeros);
    ASSERT_TRUE(p.has_value());
    if ((*p)[0] == qcpack::kFramedLongRestart) restarts.push_back(i);
    if (i < 2 || i >= 2047) packed.push_back(*p);
  }
  // 2,048 full frames fill 128 MiB but for 48 KiB: the 2,049th begins the next window.
  EXPECT_EQ(restarts, (std::vector<size_t>{0, 2048}));
  // The unpacker begins at that restart; the first window's last frame,
  // packed after 2,047 others, does not decode there.
  CoDecPtr unpacker = OpenCodec(CODEC_MODE_UNPACK);
  ASSERT_NE(unpacker, nullptr);
  EXPECT_TRUE(DecodeWith(unpacker.get(), packed[3]).value_or(Bytes()) == zeros);
  EXPECT_TRUE(DecodeWith(unpacker.get(), packed[4]).value_or(Bytes()) == zeros);
  EXPECT_FALSE(DecodeWith(unpacker.get(), packed[2]).has_value());
}

}  // namespace
