#include "tools/qcpack/read/record_reader.h"

#include "tools/qcpack/base/bytes.h"
#include "tools/qcpack/base/crc32c.h"
#include "tools/qcpack/base/signals.h"

namespace qcpack_cli {

bool GoodFrame(const unsigned char* p, size_t have, Frame* f) {
  if (have < format::kFrameHead) return false;
  const uint32_t length = Load32(p + 1);
  if (!format::BodyLengthFits(length, format::MaxBody(p[0]), format::MinBody(p[0]))) return false;
  const size_t whole = format::kFrameOverhead + length;
  if (have < whole) return false;
  // Cheap fields before the CRC, so a scan through bytes that look like
  // record starts stays linear and small: a group record's kind and
  // reserved bytes.
  const unsigned char* body = p + format::kFrameHead;
  if (p[0] == format::kGroupBegin && (body[8] > format::kIndex || body[9] != 0 || body[10] != 0 || body[11] != 0)) {
    return false;
  }
  if (!format::FrameCrcMatches(p, length)) return false;
  if (f != nullptr) {
    f->type = p[0];
    f->length = length;
    f->raw = p;
    f->rawLength = whole;
  }
  return true;
}

int Reader::ReadHeaders(format::Header* header, std::vector<unsigned char>* body) {
  Consume(sizeof format::kMagic);
  const size_t whole = format::kFrameOverhead + format::kHeaderSize;
  const size_t have = in_.Fill(2 * whole);
  if (in_.failed()) {
    console_.Error(in_.error());
    return kExitError;
  }
  for (int copy = 0; copy < 2; ++copy) {
    const size_t at = copy * whole;
    Frame f;
    if (have < at + whole || in_.data()[at] != format::kHeader || !GoodFrame(in_.data() + at, have - at, &f)) {
      continue;
    }
    if (copy == 1) console_.Warning("the first copy of the archive header is damaged; the second one is used");
    std::string why;
    if (!format::Header::Decode(f.body(), f.length, header, &why)) {
      console_.Error(in_.name() + ": " + why);
      return kExitError;
    }
    body->assign(f.body(), f.body() + f.length);
    Consume(2 * whole);
    return 0;
  }
  console_.Damage("the archive header of " + in_.name() + " is damaged in both copies");
  return kExitDamage;
}

Read Reader::Next(Frame* f) {
  size_t have = in_.Fill(format::kFrameHead);
  if (in_.failed() && have < format::kFrameHead) return Read::kIoError;
  if (have == 0) return Read::kEnd;
  if (have < format::kFrameHead) return Read::kTruncated;
  const uint32_t length = Load32(in_.data() + 1);
  const uint8_t type = in_.data()[0];
  if (!format::BodyLengthFits(length, format::MaxBody(type), format::MinBody(type))) return Read::kBad;
  const size_t whole = format::kFrameOverhead + length;
  have = in_.Fill(whole);
  if (have < whole) return in_.failed() ? Read::kIoError : Read::kTruncated;
  return GoodFrame(in_.data(), have, f) ? Read::kRecord : Read::kBad;
}

void Reader::Resync() {
  size_t have = in_.Fill(format::kFrameHead);
  if (have >= format::kFrameHead) {
    const uint32_t length = Load32(in_.data() + 1);
    if (format::MaxBody(in_.data()[0]) != 0 && length <= format::MaxBody(in_.data()[0])) {
      const size_t skip = format::kFrameOverhead + length;
      have = in_.Fill(skip + kLargestFrame);
      if (have > skip && GoodFrame(in_.data() + skip, have - skip, nullptr)) {
        Consume(skip);
        return;
      }
    }
  }
  Consume(1);
  while (!Interrupted()) {
    have = in_.Fill(kLargestFrame);
    if (have == 0) return;
    const unsigned char* p = in_.data();
    size_t at = 0;
    for (; at < have; ++at) {
      if (p[at] != format::kGroupBegin && p[at] != format::kTrailer) continue;
      if (have - at < format::kFrameOverhead + format::kTrailerSize && at > 0) break;  // refill first
      if (GoodFrame(p + at, have - at, nullptr)) {
        Consume(at);
        return;
      }
    }
    if (at == 0) at = 1;
    Consume(at);
  }
}

void Reader::Consume(size_t n) {
  in_.Consume(n);
  console_.AddProgress(n);
}

}  // namespace qcpack_cli
