#include "tools/qcpack/read/listed_items.h"

#include <cstring>

#include "tools/qcpack/base/bytes.h"
#include "tools/qcpack/crypto/crypto.h"

namespace qcpack_cli {

HeldItem HoldItem(uint64_t group, uint64_t at, const std::vector<unsigned char>& header) {
  Hasher h(nullptr, "qcpack held item");
  unsigned char place[16];
  Store64(place, group);
  Store64(place + 8, at);
  h.Update(place, sizeof place);
  h.Update(header.data(), header.size());
  const Digest d = h.Finish();
  HeldItem held;
  held.at = at;
  std::memcpy(held.fingerprint.data(), d.data(), held.fingerprint.size());
  return held;
}

std::string Differences(const format::Item& held, uint64_t heldAt, const format::Item& listed,
                        uint64_t listedAt) {
  const Entry& a = held.entry;
  const Entry& b = listed.entry;
  std::vector<const char*> fields;
  if (a.path != b.path) fields.push_back("name");
  if (a.type != b.type) fields.push_back("type");
  if (a.mode != b.mode) fields.push_back("mode");
  if (a.size != b.size) fields.push_back("size");
  if (a.mtimeSec != b.mtimeSec || a.mtimeNsec != b.mtimeNsec) fields.push_back("time");
  if (a.target != b.target) fields.push_back("link target");
  if (a.index != b.index) fields.push_back("entry number");
  if (a.sameAs != b.sameAs) fields.push_back("shared content");
  if (held.offset != listed.offset || held.length != listed.length || held.mapped != listed.mapped ||
      held.span != listed.span || held.extents != listed.extents) {
    fields.push_back("stored range");
  }
  if (a.extras != b.extras || a.uid != b.uid || a.gid != b.gid || a.rdev != b.rdev || a.owner != b.owner ||
      a.group != b.group || a.xattrs != b.xattrs) {
    fields.push_back("owner or attributes");
  }
  if (heldAt != listedAt) fields.push_back("place");
  std::string text;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text += i + 1 == fields.size() ? " and " : ", ";
    text += fields[i];
  }
  return text + (fields.size() == 1 ? " differs" : " differ");
}

bool DecodeListed(const ListedItem& listed, format::Item* item) {
  std::string why;
  return listed.header.size() >= 2 &&
         format::DecodeItem(listed.header.data() + 2, listed.header.size() - 2, true, item, &why, true);
}

}  // namespace qcpack_cli
