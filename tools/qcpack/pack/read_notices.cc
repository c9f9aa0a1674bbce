#include "tools/qcpack/pack/read_notices.h"

#include "tools/qcpack/base/text.h"

namespace qcpack_cli {

void ReadNotices::Group(const std::vector<ReadNotice>& notices, bool part, uint64_t entry) {
  if (held_ && !(part && file_.entry == entry)) Flush();
  for (const ReadNotice& n : notices) Merge(n);
  // A run holds its files whole: nothing of them comes later.
  if (!part) Flush();
}

void ReadNotices::Merge(const ReadNotice& n) {
  if (held_ && file_.entry != n.entry) Flush();
  if (!held_) {
    file_ = n;
    held_ = true;
    return;
  }
  if (n.kind == ReadNotice::kShort && file_.kind == ReadNotice::kShort && n.end < file_.end) file_.end = n.end;
  if (n.kind > file_.kind) file_ = n;
}

void ReadNotices::Flush() {
  if (!held_) return;
  held_ = false;
  const ReadNotice& n = file_;
  const std::string name = Quoted(n.source);
  switch (n.kind) {
    case ReadNotice::kUnread:
      // An error: the archive does not hold what was asked for.
      console_.Error(n.why + "; its content is left out");
      leftOut_.Add(n.path, n.why);
      break;
    case ReadNotice::kShort: {
      // A change, as tar has it (exit 1): what the file held is stored.
      const std::string what = "its first " + std::to_string(n.end) + " of " + std::to_string(n.size) +
                               " bytes are stored";
      console_.Changed(name + " shrank while being packed; " + what);
      leftOut_.Add(n.path, "it shrank while being packed; " + what);
      break;
    }
    case ReadNotice::kGrew:
      console_.Changed(name + " grew while being packed; its first " + std::to_string(n.size) + " bytes are stored");
      break;
    case ReadNotice::kChanged:
      // Its time or size is not what the walk saw: written to meanwhile.
      console_.Changed(name + " changed while being packed");
      break;
  }
}

}  // namespace qcpack_cli
