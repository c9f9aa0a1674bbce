// A level section: what the writer put in comes back, and a section cut
// short, with a byte changed, or naming a base out of its table is refused.
#include <gtest/gtest.h>

#include <vector>

#include "tools/qcpack/format/levels.h"

namespace qcpack_cli {
namespace {

using format::KeptItem;
using format::LevelBase;
using format::LevelReader;
using format::LevelWriter;
using format::MemoryIndexSource;
using format::Stamp;

format::Item FileItem(uint64_t entry, const std::string& path, uint64_t size) {
  format::Item item;
  item.entry.index = entry;
  item.entry.path = path;
  item.entry.size = size;
  item.entry.mode = 0644;
  item.entry.mtimeSec = 1700000000 + int64_t(entry);
  item.entry.mtimeNsec = uint32_t(entry * 7919 % 1000000000);
  item.length = std::min<uint64_t>(size, format::kPartBytes);
  return item;
}

struct Section {
  std::vector<LevelBase> bases;
  std::vector<Stamp> stamps;
  std::vector<KeptItem> kept;
};

std::vector<unsigned char> Write(const Section& s) {
  LevelWriter w;
  for (const Stamp& stamp : s.stamps) w.AddStamp(stamp);
  for (const KeptItem& k : s.kept) w.AddKept(k.base, k.baseEntry, k.item);
  std::vector<unsigned char> bytes = w.EncodeHead(s.bases);
  for (ByteSpool* spool : {&w.stamps(), &w.kept()}) {
    spool->ReadAll(1 << 16, [&](const unsigned char* p, size_t n) {
      bytes.insert(bytes.end(), p, p + n);
      return true;
    });
  }
  return bytes;
}

bool Read(const std::vector<unsigned char>& bytes, Section* out) {
  MemoryIndexSource source(bytes.data(), bytes.size());
  LevelReader reader(source, 0);
  return reader.Bases(&out->bases) && reader.Stamps([&](const Stamp& s) { out->stamps.push_back(s); }) &&
         reader.Kept([&](const KeptItem& k) { out->kept.push_back(k); });
}

// Two bases; stamps whose change times are before, at and after their
// modification times and whose inodes go both ways; kept items past a
// restart of the predictions, in both bases, their entries shifted there.
Section Sample() {
  Section s;
  s.bases.resize(2);
  s.bases[0].name = "monday.qcp";
  s.bases[0].size = 12345;
  s.bases[0].digest[0] = 1;
  s.bases[1].name = "tuesday.qcp";
  s.bases[1].size = 678;
  s.bases[1].digest[31] = 2;
  for (uint64_t e = 0; e < 3000; e += 1 + e % 3) {
    s.stamps.push_back({e, e % 5 == 0 ? uint64_t(0) - e : e * 3, 1000000 - e * (e % 2 == 0 ? 1 : uint64_t(-1))});
    if (e % 2 == 0) {
      KeptItem k;
      k.base = e % 4 == 0 ? 0 : 1;
      k.baseEntry = e + (e > 1500 ? 40 : 0);
      k.item = FileItem(e, "dir" + std::to_string(e / 100) + "/file" + std::to_string(e), 1 + e * 5000);
      s.kept.push_back(k);
      ++s.bases[k.base].kept;
    }
  }
  return s;
}

TEST(LevelSection, WhatIsWrittenComesBack) {
  const Section s = Sample();
  const std::vector<unsigned char> bytes = Write(s);
  Section back;
  ASSERT_TRUE(Read(bytes, &back));
  ASSERT_EQ(back.bases.size(), 2u);
  for (size_t b = 0; b < 2; ++b) {
    EXPECT_EQ(back.bases[b].name, s.bases[b].name);
    EXPECT_EQ(back.bases[b].size, s.bases[b].size);
    EXPECT_EQ(back.bases[b].kept, s.bases[b].kept);
    EXPECT_TRUE(SameDigest(back.bases[b].digest, s.bases[b].digest));
  }
  ASSERT_EQ(back.stamps.size(), s.stamps.size());
  for (size_t i = 0; i < s.stamps.size(); ++i) {
    EXPECT_EQ(back.stamps[i].entry, s.stamps[i].entry);
    EXPECT_EQ(back.stamps[i].ctimeLess, s.stamps[i].ctimeLess);
    EXPECT_EQ(back.stamps[i].ino, s.stamps[i].ino);
  }
  ASSERT_EQ(back.kept.size(), s.kept.size());
  for (size_t i = 0; i < s.kept.size(); ++i) {
    EXPECT_EQ(back.kept[i].base, s.kept[i].base);
    EXPECT_EQ(back.kept[i].baseEntry, s.kept[i].baseEntry);
    EXPECT_EQ(back.kept[i].item.entry.path, s.kept[i].item.entry.path);
    EXPECT_EQ(back.kept[i].item.entry.size, s.kept[i].item.entry.size);
    EXPECT_EQ(back.kept[i].item.entry.mtimeNsec, s.kept[i].item.entry.mtimeNsec);
  }
  MemoryIndexSource source(bytes.data(), bytes.size());
  std::vector<LevelBase> bases;
  EXPECT_TRUE(format::CheckLevelSection(source, 0, &bases));
}

TEST(LevelSection, DamageIsRefusedNeverReadPast) {
  const std::vector<unsigned char> bytes = Write(Sample());
  // Cut anywhere: refused (the reader never reads past what is there).
  for (size_t n = 0; n < bytes.size(); n += 1 + n / 64) {
    std::vector<unsigned char> cut(bytes.begin(), bytes.begin() + std::ptrdiff_t(n));
    Section back;
    EXPECT_FALSE(Read(cut, &back)) << "cut to " << n;
  }
  // A byte more after the last kept item.
  std::vector<unsigned char> longer = bytes;
  longer.push_back(0);
  Section back;
  EXPECT_FALSE(Read(longer, &back));
  // Any byte changed: read or refused, never more than is there.
  for (size_t at = 0; at < bytes.size(); at += 7) {
    std::vector<unsigned char> changed = bytes;
    changed[at] ^= 0x5A;
    MemoryIndexSource source(changed.data(), changed.size());
    std::vector<LevelBase> bases;
    format::CheckLevelSection(source, 0, &bases);
  }
}

TEST(LevelSection, KeptItemsOutOfTheTableOrOrderAreRefused) {
  Section s = Sample();
  s.kept[3].base = 2;  // a third base, which the table does not list
  Section back;
  EXPECT_FALSE(Read(Write(s), &back));
  s = Sample();
  std::swap(s.kept[5], s.kept[6]);  // entries out of walk order
  back = Section();
  EXPECT_FALSE(Read(Write(s), &back));
  // A base's count of kept entries that its items do not bear out.
  s = Sample();
  ++s.bases[0].kept;
  const std::vector<unsigned char> bytes = Write(s);
  MemoryIndexSource source(bytes.data(), bytes.size());
  std::vector<LevelBase> bases;
  EXPECT_FALSE(format::CheckLevelSection(source, 0, &bases));
}

}  // namespace
}  // namespace qcpack_cli
