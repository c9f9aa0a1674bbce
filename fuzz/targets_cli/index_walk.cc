// Fuzz target: the archive index read item by item. The first byte picks
// the form (bit 0: compact, bit 1: maps allowed); the rest is the index's
// plain bytes. It must never crash or hang, the walk and the whole decode
// must agree, a plain item is found again where the walk said it starts,
// and what a compact index decodes to is written and read back the same.
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tools/qcpack/format/records.h"

namespace qcfuzz {
namespace {

namespace format = qcpack_cli::format;

bool SameItem(const format::IndexItem& a, const format::IndexItem& b) {
  const qcpack_cli::Entry &x = a.item.entry, &y = b.item.entry;
  return a.group == b.group && a.at == b.at && a.item.offset == b.item.offset && a.item.length == b.item.length &&
         a.item.mapped == b.item.mapped && a.item.span == b.item.span && a.item.extents == b.item.extents &&
         x.index == y.index && x.type == y.type && x.mode == y.mode && x.mtimeSec == y.mtimeSec &&
         x.mtimeNsec == y.mtimeNsec && x.size == y.size && x.path == y.path && x.target == y.target &&
         x.extras == y.extras && x.uid == y.uid && x.gid == y.gid && x.rdev == y.rdev && x.owner == y.owner &&
         x.group == y.group && x.xattrs == y.xattrs;
}

}  // namespace

int FuzzIndexWalk(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  format::IndexForm form;
  form.compact = (data[0] & 1) != 0;
  form.maps = (data[0] & 2) != 0;
  format::MemoryIndexSource source(data + 1, size - 1);
  format::Index head;
  std::vector<format::IndexItem> items;
  std::vector<uint64_t> places;
  const bool walked = format::WalkIndex(source, &head, [&](const format::IndexItem& item, uint64_t at) {
    items.push_back(item);
    places.push_back(at);
  }, form);
  format::Index whole;
  QCFUZZ_CHECK(format::Index::Decode(data + 1, size - 1, &whole, form) == walked);
  if (!walked) return 0;
  QCFUZZ_CHECK(whole.items.size() == items.size());
  if (!form.compact) {
    format::IndexWalk walk(source, form);
    for (size_t i = 0; i < items.size(); ++i) {
      format::IndexItem again;
      QCFUZZ_CHECK(walk.ItemAt(places[i], &again) && SameItem(again, items[i]));
    }
  }
  // Written again in either form, the same items come back.
  whole.items = items;
  for (const bool compact : {false, true}) {
    const format::IndexForm other{form.maps, compact};
    const std::vector<unsigned char> bytes = whole.Encode(other);
    format::Index back;
    QCFUZZ_CHECK(format::Index::Decode(bytes.data(), bytes.size(), &back, other));
    QCFUZZ_CHECK(back.items.size() == items.size() && back.leftOut == whole.leftOut);
    for (size_t i = 0; i < items.size(); ++i) QCFUZZ_CHECK(SameItem(back.items[i], items[i]));
  }
  return 0;
}

}  // namespace qcfuzz
