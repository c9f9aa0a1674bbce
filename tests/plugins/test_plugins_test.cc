// The test plug-ins other tests build on: their toy transforms, their
// configured failures and outputs, their counters, and their scopes.
#include <gtest/gtest.h>

#include <memory>

#include "components/registry.h"
#include "plugins/framed_codec.h"
#include "support/hosts.h"
#include "support/test_plugins.h"

using namespace qctest;

namespace {

constexpr uint16_t kNumber = 4321;

template <typename PlugIn>
int Call(PlugIn* p, bool encode, const Bytes& in, Bytes* out, const unsigned char** pointer = nullptr) {
  QC_CODEC_DATA d = {0, nullptr, 0, nullptr};
  int rc;
  if (encode) {
    d.plainLength = uint32_t(in.size());
    d.plainData = const_cast<unsigned char*>(in.data());
    rc = p->Encode(&d);
    if (pointer != nullptr) *pointer = d.packedData;
    if (d.packedData != nullptr) out->assign(d.packedData, d.packedData + d.packedLength);
  } else {
    d.packedLength = uint32_t(in.size());
    d.packedData = const_cast<unsigned char*>(in.data());
    rc = p->Decode(&d);
    if (pointer != nullptr) *pointer = d.plainData;
    if (d.plainData != nullptr) out->assign(d.plainData, d.plainData + d.plainLength);
  }
  return rc;
}

Bytes Runs() {
  Bytes b;
  for (int i = 0; i < 40; ++i) b.insert(b.end(), size_t(1 + i * 7 % 300), uint8_t(i));
  return b;
}

TEST(pluginTestPlugIns, ToyTransformsRoundTrip) {
  ScopedTestCoDec codec(kNumber);
  ScopedTestEnDec cipher(kNumber);
  ASSERT_TRUE(codec.Registered());
  ASSERT_TRUE(cipher.Registered());
  std::unique_ptr<QCoDec> cp(codec.Make()), cu(codec.Make());
  std::unique_ptr<QEnDec> ep(cipher.Make()), eu(cipher.Make());
  ASSERT_EQ(cp->Open(CODEC_MODE_PACK), 0);
  ASSERT_EQ(cu->Open(CODEC_MODE_UNPACK), 0);
  ASSERT_EQ(ep->Open(CODEC_MODE_PACK, QString("k")), 0);
  ASSERT_EQ(eu->Open(CODEC_MODE_UNPACK, QString()), 0);
  const std::vector<Bytes> blocks = {{}, {7}, {7, 7}, Runs(), RandomBytes(4096, 1), TextBytes(3000, 2),
                                     Bytes(4096, 0)};
  for (const Bytes& plain : blocks) {
    SCOPED_TRACE(plain.size());
    Bytes packed, back;
    ASSERT_EQ(Call(cp.get(), true, plain, &packed), 0);
    ASSERT_EQ(Call(cu.get(), false, packed, &back), 0);
    EXPECT_TRUE(back == plain);
    packed.clear();
    back.clear();
    ASSERT_EQ(Call(ep.get(), true, plain, &packed), 0);
    EXPECT_EQ(packed.size(), plain.size() + 1);
    ASSERT_EQ(Call(eu.get(), false, packed, &back), 0);
    EXPECT_TRUE(back == plain);
    packed[0] ^= 1;
    EXPECT_NE(Call(eu.get(), false, packed, &back), 0) << "a changed piece";
  }
  Bytes packed;
  Call(cp.get(), true, Runs(), &packed);
  EXPECT_LT(packed.size(), Runs().size() / 4) << "runs shrink";
  Call(cp.get(), true, Bytes(4096, 0), &packed);
  EXPECT_LT(packed.size() + 24, 4096u);
  // Malformed run-length data fails: a literal cut short, a run without its byte.
  Bytes out;
  EXPECT_NE(Call(cu.get(), false, Bytes{5, 1, 2}, &out), 0);
  EXPECT_NE(Call(cu.get(), false, Bytes{0xFE}, &out), 0);
}

TEST(pluginTestPlugIns, OutputsAndFailuresAsConfigured) {
  struct Case {
    const char* name;
    TestOutput output;
    uint32_t shrinkBy;
    size_t packedSize;  // for 100 plain bytes ending in 10 zeros
    bool nullData;
    size_t restored;
  };
  const Case cases[] = {
      {"same", TestOutput::kSame, 0, 100, false, 100},
      {"shrink by 10", TestOutput::kShrinkBy, 10, 90, false, 100},
      {"shrink by 200", TestOutput::kShrinkBy, 200, 0, false, 200},
      {"empty", TestOutput::kEmpty, 0, 0, false, 0},
      {"null data", TestOutput::kNullData, 0, 100, true, 100},
  };
  Bytes plain = TextBytes(90, 3);
  plain.resize(100, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPlugInConfig config;
    config.output = c.output;
    config.shrinkBy = c.shrinkBy;
    ScopedTestCoDec codec(kNumber, config);
    std::unique_ptr<QCoDec> p(codec.Make()), u(codec.Make());
    p->Open(CODEC_MODE_PACK);
    u->Open(CODEC_MODE_UNPACK);
    QC_CODEC_DATA d = {uint32_t(plain.size()), plain.data(), 0, nullptr};
    ASSERT_EQ(p->Encode(&d), 0);
    EXPECT_EQ(d.packedLength, c.packedSize);
    EXPECT_EQ(d.packedData == nullptr, c.nullData);
    if (c.nullData) continue;
    Bytes packed(d.packedData, d.packedData + d.packedLength), back;
    ASSERT_EQ(Call(u.get(), false, packed, &back), 0);
    EXPECT_EQ(back.size(), c.restored);
    if (c.restored == plain.size()) {
      EXPECT_TRUE(back == plain);
    }
  }
  // Failing calls: the Nth, and from the Nth on; the output is still there.
  TestPlugInConfig config;
  config.failEncode = FailOn::Nth(2);
  config.failDecode = FailOn::FromNth(2);
  ScopedTestEnDec cipher(kNumber, config);
  std::unique_ptr<QEnDec> p(cipher.Make()), u(cipher.Make());
  p->Open(CODEC_MODE_PACK, QString("key"));
  u->Open(CODEC_MODE_UNPACK, QString());
  int encodeResults[4];
  int decodeResults[4];
  for (int i = 0; i < 4; ++i) {
    Bytes packed, back;
    const unsigned char* pointer = nullptr;
    encodeResults[i] = Call(p.get(), true, plain, &packed, &pointer);
    EXPECT_NE(pointer, nullptr);
    decodeResults[i] = Call(u.get(), false, packed, &back);
    EXPECT_TRUE(back == plain) << i;
  }
  EXPECT_EQ(encodeResults[0], 0);
  EXPECT_NE(encodeResults[1], 0);
  EXPECT_EQ(encodeResults[2], 0);
  EXPECT_EQ(encodeResults[3], 0);
  EXPECT_EQ(decodeResults[0], 0);
  EXPECT_NE(decodeResults[1], 0);
  EXPECT_NE(decodeResults[2], 0);
  EXPECT_NE(decodeResults[3], 0);
  EXPECT_TRUE(FailOn::Always().Fails(1) && FailOn::Always().Fails(99));
  EXPECT_FALSE(FailOn::Never().Fails(1));
}

TEST(pluginTestPlugIns, OpenAndBufferSettingsAndCounters) {
  TestPlugInConfig config;
  config.capacity = 16;
  config.refuseEmptyKey = true;
  ScopedTestEnDec cipher(kNumber, config);
  std::unique_ptr<QEnDec> p(cipher.Make());
  EXPECT_NE(p->Open(CODEC_MODE_PACK, QString()), 0);
  EXPECT_EQ(p->IsOpen(), 0);
  EXPECT_EQ(p->Open(CODEC_MODE_PACK, QString("secret")), 0);
  unsigned char* buffer = nullptr;
  uint32_t capacity = 0;
  p->GetInputBuffer(&buffer, &capacity);
  EXPECT_NE(buffer, nullptr);
  EXPECT_EQ(capacity, 16u);
  std::unique_ptr<QEnDec> u(cipher.Make());
  u->Open(CODEC_MODE_UNPACK, QString());
  u->GetInputBuffer(&buffer, &capacity);
  EXPECT_EQ(capacity, 17u) << "room for the check byte of a full piece";
  Bytes packed;
  Call(p.get(), true, Bytes(16, 1), &packed);
  u->Close();
  p.reset();
  TestPlugInCounters c = cipher.Counters();
  EXPECT_EQ(c.factoryCalls, 2u);
  EXPECT_EQ(c.created, 2u);
  EXPECT_EQ(c.destroyed, 1u);
  EXPECT_EQ(c.opens, 3u);
  EXPECT_EQ(c.closes, 1u);
  EXPECT_EQ(c.encodes, 1u);
  EXPECT_EQ(c.decodes, 0u);
  EXPECT_EQ(c.inputBufferCalls, 2u);
  EXPECT_EQ(c.lastOpenMode, CODEC_MODE_UNPACK);
  EXPECT_EQ(c.lastKeyLength, 0u);
  EXPECT_EQ(c.encodeLengths, std::vector<uint32_t>{16});

  config = TestPlugInConfig();
  config.failOpen = true;
  config.nullInputBuffer = true;
  cipher.SetConfig(config);
  std::unique_ptr<QEnDec> closed(cipher.Make());
  EXPECT_NE(closed->Open(CODEC_MODE_PACK, QString("abc")), 0);
  EXPECT_EQ(closed->IsOpen(), 0);
  EXPECT_EQ(cipher.Counters().lastKeyLength, 3u);
  closed->GetInputBuffer(&buffer, &capacity);
  EXPECT_EQ(buffer, nullptr);
  config.failAllocate = true;
  cipher.SetConfig(config);
  EXPECT_EQ(cipher.Make(), nullptr);
  EXPECT_EQ(cipher.Counters().factoryCalls, 4u);
  EXPECT_EQ(cipher.Counters().created, 3u);
}

TEST(pluginTestPlugIns, ScopesSetTheBuiltinAsideAndPutItBack) {
  {
    ScopedTestCoDec outer(FRAMED_STREAM_ALGORITHM);
    ASSERT_TRUE(outer.Registered());
    EXPECT_NE(qcpack::FindCoDecFactory(FRAMED_STREAM_ALGORITHM), &qcpack::NewFramedCodec);
    ScopedTestCoDec other(kNumber);
    EXPECT_TRUE(other.Registered());
    // Each scope counts only its own plug-ins.
    delete qcpack::FindCoDecFactory(FRAMED_STREAM_ALGORITHM)();
    EXPECT_EQ(outer.Counters().factoryCalls, 1u);
    EXPECT_EQ(other.Counters().factoryCalls, 0u);
  }
  EXPECT_EQ(qcpack::FindCoDecFactory(FRAMED_STREAM_ALGORITHM), &qcpack::NewFramedCodec);
  EXPECT_EQ(qcpack::FindCoDecFactory(kNumber), nullptr);
  ScopedTestCoDec zero(0);
  EXPECT_FALSE(zero.Registered());
}

TEST(pluginTestPlugIns, AStreamRoundTripsThroughTheStages) {
  TestPlugInConfig config;
  config.capacity = 1000;
  ScopedTestCoDec codec(FRAMED_STREAM_ALGORITHM, config);
  ScopedTestEnDec cipher(1, config);
  Bytes data = RandomBytes(3000, 5);
  data.insert(data.end(), 5000, 0);  // frames that shrink
  RecordingPacker packer;
  ASSERT_EQ(packer.InitQCStreamPacker(FRAMED_STREAM_ALGORITHM, 1, QString("k"), nullptr), 0);
  PackStream(&packer, MakeHeader("FILE", data.size()), data);
  RecordingUnpacker unpacker;
  ReplayInto(&unpacker, packer.events, Replay::kOneByte);
  ASSERT_EQ(unpacker.streams.size(), 1u);
  EXPECT_EQ(unpacker.MarkerCount(), 0u);
  EXPECT_TRUE(unpacker.streams[0].bytes == data);
  EXPECT_GE(codec.Counters().encodes, 8u);
  EXPECT_GT(codec.Counters().decodes, 0u);
  EXPECT_GT(cipher.Counters().decodes, 0u);
}

}  // namespace
