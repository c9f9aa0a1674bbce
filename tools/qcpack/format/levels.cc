// A level section: the table of bases, the stamps and the kept items,
// written as the walk goes and read back part by part.
#include "tools/qcpack/format/levels.h"

#include <algorithm>
#include <cstring>

#include "tools/qcpack/base/bytes.h"

namespace qcpack_cli {
namespace format {

void LevelWriter::Spill(ByteSpool& spool) {
  if (failure_.empty() && !spool.Spill()) failure_ = spool.failure();
}

void LevelWriter::AddStamp(const Stamp& stamp) {
  ByteWriter w(stamps_.tail());
  w.Var(stamp.entry - (stampCount_ == 0 ? 0 : last_.entry + 1));
  w.SignedVar(stamp.ctimeLess);
  w.SignedVar(stamp.ino - last_.ino);
  last_ = stamp;
  ++stampCount_;
  Spill(stamps_);
}

void LevelWriter::AddKept(uint32_t base, uint64_t baseEntry, const Item& item) {
  if (keptCount_ % kRestartItems == 0) kept_.Restart();
  AppendCompactItem(keptBytes_.tail(), kept_, base, kept_.nextAt, item);
  const uint64_t shift = baseEntry - item.entry.index;
  ByteWriter(keptBytes_.tail()).SignedVar(shift - lastShift_);
  lastShift_ = shift;
  ++keptCount_;
  Spill(keptBytes_);
}

std::vector<unsigned char> LevelWriter::EncodeHead(const std::vector<LevelBase>& bases) const {
  std::vector<unsigned char> out;
  ByteWriter w(out);
  w.Var(bases.size());
  for (const LevelBase& b : bases) {
    w.Bytes(b.digest.data(), b.digest.size());
    w.U64(b.size);
    w.Var(b.kept);
    const size_t n = std::min(b.name.size(), kMostBaseName);
    w.Var(n);
    w.Bytes(b.name.data(), n);
  }
  w.Var(stampCount_);
  w.Var(keptCount_);
  return out;
}

bool LevelReader::Take(unsigned char* to, size_t n) {
  if (failed_ || at_ > source_.size() || n > source_.size() - at_) {
    failed_ = true;
    return false;
  }
  if (at_ < windowAt_ || at_ + n > windowAt_ + window_.size()) {
    const size_t want = size_t(std::min<uint64_t>(std::max<size_t>(n, kWindow), source_.size() - at_));
    window_.resize(want);
    windowAt_ = at_;
    if (!source_.ReadAt(at_, window_.data(), want)) {
      window_.clear();
      failed_ = true;
      return false;
    }
  }
  if (n != 0) std::memcpy(to, window_.data() + (at_ - windowAt_), n);
  at_ += n;
  return true;
}

bool LevelReader::Var(uint64_t* v) {
  // As ByteReader::Var: at most ten bytes, the tenth no more than one bit.
  *v = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    unsigned char b = 0;
    if (!Take(&b, 1)) return false;
    if (shift == 63 && b > 1) break;
    *v |= uint64_t(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return true;
  }
  failed_ = true;
  return false;
}

bool LevelReader::Bases(std::vector<LevelBase>* bases) {
  uint64_t count = 0;
  if (!Var(&count) || count > kMostBases) return false;
  bases->assign(size_t(count), LevelBase());
  for (LevelBase& b : *bases) {
    unsigned char fixed[32 + 8];
    uint64_t nameLength = 0;
    if (!Take(fixed, sizeof fixed) || !Var(&b.kept) || !Var(&nameLength) || nameLength > kMostBaseName) return false;
    std::memcpy(b.digest.data(), fixed, 32);
    b.size = Load64(fixed + 32);
    b.name.resize(size_t(nameLength));
    if (!Take(reinterpret_cast<unsigned char*>(&b.name[0]), b.name.size())) return false;
  }
  baseCount_ = bases->size();
  // Each stamp takes three bytes at least, each kept item sixteen.
  return Var(&stampCount_) && Var(&keptCount_) && stampCount_ <= (source_.size() - at_) / 3 &&
         keptCount_ <= (source_.size() - at_) / 16;
}

bool LevelReader::Stamps(const std::function<void(const Stamp&)>& each) {
  const uint64_t count = stampCount_;
  Stamp s;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t entry = 0, ctime = 0, ino = 0;
    if (!Var(&entry) || !Var(&ctime) || !Var(&ino)) return false;
    const uint64_t next = i == 0 ? 0 : s.entry + 1;
    if (entry > UINT64_MAX - next) return false;
    s.entry = next + entry;
    s.ctimeLess = ctime >> 1 ^ (0 - (ctime & 1));
    s.ino += ino >> 1 ^ (0 - (ino & 1));
    each(s);
  }
  return true;
}

bool LevelReader::BeginKept() {
  keptRead_ = 0;
  lastShift_ = 0;
  context_.Restart();
  return !failed_;
}

bool LevelReader::NextKept(KeptItem* out) {
  if (failed_ || keptRead_ == keptCount_) return false;
  if (keptRead_ % kRestartItems == 0) context_.Restart();
  uint64_t n = 0;
  if (!Var(&n) || n > 2 * 0x10000) return false;
  body_.resize(size_t(n));
  IndexItem decoded;
  std::string why;
  if (!Take(body_.data(), body_.size()) ||
      !DecodeCompactItem(body_.data(), body_.size(), true, context_, &decoded, &why) ||
      decoded.group >= baseCount_ || decoded.item.entry.type != EntryType::kFile ||
      (keptRead_ != 0 && decoded.item.entry.index <= lastKept_)) {
    failed_ = true;
    return false;
  }
  uint64_t shift = 0;
  if (!Var(&shift)) return false;
  lastShift_ += shift >> 1 ^ (0 - (shift & 1));
  lastKept_ = decoded.item.entry.index;
  ++keptRead_;
  out->base = uint32_t(decoded.group);
  out->baseEntry = decoded.item.entry.index + lastShift_;
  out->item = std::move(decoded.item);
  return true;
}

bool LevelReader::Kept(const std::function<void(const KeptItem&)>& each) {
  if (!BeginKept()) return false;
  KeptItem k;
  while (NextKept(&k)) each(k);
  return !failed_ && at_ == source_.size();
}

bool CheckLevelSection(IndexSource& source, uint64_t at, std::vector<LevelBase>* bases) {
  LevelReader reader(source, at);
  if (!reader.Bases(bases)) return false;
  if (!reader.Stamps([](const Stamp&) {})) return false;
  std::vector<uint64_t> kept(bases->size(), 0);
  if (!reader.Kept([&](const KeptItem& k) { ++kept[k.base]; })) return false;
  for (size_t b = 0; b < bases->size(); ++b) {
    if (kept[b] != (*bases)[b].kept) return false;
  }
  return true;
}

}  // namespace format
}  // namespace qcpack_cli
