// The records' byte layouts, checked against hand-computed bytes.
#include <gtest/gtest.h>

#include <string>

#include "qcpack/stream.h"
#include "records/data_block.h"
#include "records/frame_header.h"
#include "records/length_record.h"

namespace {

// Gives lower-case pairs joined by single spaces with none at the end, the exact form of the
// expected strings below; n = 0 gives an empty string.
std::string Hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

TEST(FrameHeader, WorkedExamplesByteForByte) {
  QCFrameHeader h;
  h.Set(100000, 0x0022);
  // Before the first frame the check word is still zero, though the
  // fields would XOR to 0xCEC5.
  EXPECT_EQ(h.Remaining(), 100000u);
  EXPECT_EQ(h.CheckWord(), 0);
  EXPECT_EQ(h.ComputeCheckWord(), 0xCEC5);
  h.NextFrame(0x3000, 0x8000);
  // The last two bytes are the XOR of the eleven little-endian words before them: 0xCEC5 from the
  // fields set so far, then ^ 0x8000 ^ 0x3000 ^ 0x0001 = 0x7EC4, stored as c4 7e.
  EXPECT_EQ(Hex(h.Bytes(), 24),
            "46 48 22 00 a0 86 01 00 00 00 00 00 00 80 00 00 00 30 00 00 01 00 c4 7e");
  h.NextFrame(0x2F00, 0x8000);
  // The first frame still shows the full 100000. The second shows it less the first frame's
  // 0x8000: 100000 - 32768 = 67232 = 0x106A0, stored as a0 06 01 00.
  EXPECT_EQ(h.Remaining(), 67232u);
  EXPECT_EQ(Hex(h.Bytes(), 24),
            "46 48 22 00 a0 06 01 00 00 00 00 00 00 80 00 00 00 2f 00 00 02 00 c7 e1");
}

TEST(FrameHeader, FrameNumberWrapsAfter256Frames) {
  QCFrameHeader h;
  h.Set(1000, 0);
  // The length of 1000 exceeds the 257 one-byte frames taken here, so the remaining count does not
  // run out before the number wraps.
  for (int i = 0; i < 256; ++i) h.NextFrame(1, 1);
  EXPECT_EQ(h.FrameNumber(), 0);
  h.NextFrame(1, 1);
  EXPECT_EQ(h.FrameNumber(), 1);
}

TEST(FrameHeader, AnyChangedByteBreaksTheCheckWord) {
  QCFrameHeader h;
  h.Set(100000, 0x0022);
  h.NextFrame(0x3000, 0x8000);
  // The range includes bytes 22 and 23, the check word itself. One flipped bit changes either the
  // XOR or the stored word, so the two can't agree.
  for (int i = 0; i < 24; ++i) {
    QCFrameHeader copy = h;
    copy.Bytes()[i] ^= 0x01;
    EXPECT_FALSE(copy.CheckWordMatches()) << "byte " << i;
  }
}

TEST(LengthRecord, WorkedExampleAndVerification) {
  unsigned char out[10];
  QCWriteLengthRecord(0x123456789AULL, out);
  // Eight length bytes, low byte first, then the XOR of their words: 0x789A ^ 0x3456 ^ 0x0012 =
  // 0x4CDE, stored as de 4c.
  EXPECT_EQ(Hex(out, 10), "9a 78 56 34 12 00 00 00 de 4c");

  QCLengthRecord r;
  std::copy(out, out + 10, r.Bytes());
  EXPECT_EQ(r.ValidLength(), 0x123456789AULL);
  // Only the check word is damaged and the length bytes are intact, yet the result is 0. A caller
  // can't tell this from a stored length of zero.
  r.Bytes()[9] ^= 0x80;
  EXPECT_EQ(r.ValidLength(), 0u);
  r.Clear();  // a cleared record verifies: its check word is the XOR of zeros
  EXPECT_EQ(r.ValidLength(), 0u);
  EXPECT_EQ(r.ComputeCheckWord(), 0);
}

TEST(StreamRecord, ChecksumStreamHeaderExample) {
  QC_STREAM h;
  h.streamId = QC_STREAM_ID_CSUM;
  h.streamLength = 4;
  // "CSUM" is the words 0x5343 and 0x4D55, and 0x5343 ^ 0x4D55 ^ 0x0004 = 0x1E12.
  EXPECT_EQ(h.SetHeaderChecksum(), 0x1E12);
  unsigned char rec[22];
  h.WriteRecord(rec);
  EXPECT_EQ(Hex(rec, 22),
            "43 53 55 4d 00 00 00 00 04 00 00 00 00 00 00 00 00 00 00 00 12 1e");
}

TEST(StreamRecord, ChecksumCoversTheTenWordsOnly) {
  QC_STREAM base;
  base.streamId = QC_STREAM_ID_CSUM;
  base.streamLength = 4;
  const uint16_t sum = base.ComputeHeaderChecksum();
  unsigned char rec[22];
  base.WriteRecord(rec);
  for (int word = 0; word < 10; ++word) {
    unsigned char changed[22];
    std::copy(rec, rec + 22, changed);
    changed[2 * word] ^= 0x10;
    QC_STREAM h;
    h.ReadRecord(changed);
    EXPECT_NE(h.ComputeHeaderChecksum(), sum) << "word " << word;
  }
  // The stored checksum takes no part in its own computation, so computing again over a filled
  // record gives the same value.
  base.headerChecksum = 0xFFFF;
  EXPECT_EQ(base.ComputeHeaderChecksum(), sum);
}

TEST(StreamRecord, CopyKeepsTheRecordAndNormalisesFirstPiece) {
  QC_STREAM src;
  unsigned char rec[22];
  // All 22 bytes differ, so a field that is dropped, swapped or cut short in the copy shows.
  for (int i = 0; i < 22; ++i) rec[i] = static_cast<unsigned char>(0xA0 + i);
  src.ReadRecord(rec);
  src.firstPiece = 7;
  QC_STREAM dst;
  dst.CopyFrom(&src);
  unsigned char out[22];
  dst.WriteRecord(out);
  EXPECT_EQ(Hex(out, 22), Hex(rec, 22));
  EXPECT_EQ(dst.firstPiece, 1);
  src.firstPiece = 0;
  dst.CopyFrom(&src);
  EXPECT_EQ(dst.firstPiece, 0);
  QC_STREAM fresh;  // a new record is zero throughout
  fresh.WriteRecord(out);
  for (unsigned char c : out) EXPECT_EQ(c, 0);
  EXPECT_EQ(fresh.firstPiece, 0);
}

// Counts live items through an int owned by the test, so a deletion made inside the list can be
// seen from outside.
struct Counted : QListElement {
  explicit Counted(int* alive) : alive(alive) { ++*alive; }
  ~Counted() override { --*alive; }
  int* alive;
};

TEST(ObjectList, OwningListDeletesAndLinkingListDoesNot) {
  int alive = 0;
  {
    QObjectList owning;
    for (int i = 0; i < 3; ++i) owning.AddItem(new Counted(&alive));
    EXPECT_EQ(alive, 3);
    owning.Empty();
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(owning.first, nullptr);
  }
  // These items live on the stack, so a list that deleted them would be an error. The linking list
  // is declared after them and is therefore destroyed first.
  Counted a(&alive), b(&alive), c(&alive);
  QObjectList linking;
  linking.ownsItems = false;
  linking.AddItem(&a);
  linking.AddItem(&b);
  linking.AddItem(&c);
  linking.Empty();
  EXPECT_EQ(alive, 3);
  linking.AddItem(&c);  // again, in another order
  linking.AddItem(&a);
  EXPECT_EQ(linking.first, &c);
  EXPECT_EQ(c.next, &a);
  EXPECT_EQ(linking.last, &a);
  linking.Empty();
}

TEST(ObjectList, RemovingTheFirstUntilEmptyVisitsEachOnce) {
  QCDataBlockList list;
  for (uint32_t i = 0; i < 5; ++i) list.Append(nullptr, i);
  uint32_t expected = 0;
  while (list.first != nullptr) {
    auto* b = static_cast<QCDataBlock*>(list.first);
    // Removal hands the block to the caller, who deletes it. It also clears next, so the loop
    // reads list.first again instead of following the removed block.
    list.RemoveItem(b);
    EXPECT_EQ(b->length, expected++);
    EXPECT_EQ(b->next, nullptr);
    delete b;
  }
  EXPECT_EQ(expected, 5u);
  EXPECT_EQ(list.last, nullptr);
}

TEST(DataBlockList, LongRangesSplitBelowFourGiB) {
  QCDataBlockList list;
  unsigned char* base = reinterpret_cast<unsigned char*>(uintptr_t(1) << 40);  // never read
  const uint64_t length = (uint64_t(9) << 30) + 5;  // 9 GiB and 5 bytes
  list.AppendRange(base, length);
  uint64_t total = 0;
  unsigned char* expect = base;
  // Each block must start where the one before it ended, which rules out gaps and overlaps. Blocks
  // under 4 GiB mean at least three for this range.
  for (QCDataBlock* b = list.First(); b; b = QCDataBlockList::Next(b)) {
    EXPECT_EQ(b->data, expect);
    EXPECT_LT(uint64_t(b->length), uint64_t(1) << 32);
    expect += b->length;
    total += b->length;
  }
  EXPECT_EQ(total, length);
}

}  // namespace
