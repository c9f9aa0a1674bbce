#include "tools/qcpack/read/not_whole.h"

#include <set>

#include "tools/qcpack/base/text.h"

namespace qcpack_cli {

void KeepLeftOut(const std::vector<std::pair<std::string, std::string>>& leftOut, Restore& restore) {
  // A base of a level: the level never keeps what was packed in part.
  if (restore.entries != nullptr) return;
  for (const auto& l : leftOut) {
    if (restore.selection == nullptr || restore.selection->Taken(l.first)) restore.leftOut.push_back(l);
  }
}

// The entries packing could not read whole, by name: why, as the index
// has it, else as their items tell.
std::map<std::string, std::string> NotWholeWhy(const Restore& restore) {
  std::map<std::string, std::string> why;
  for (const auto& n : restore.notWhole) {
    if (!n.second.changedWith.empty()) {
      why[n.first] = "its content is that of " + Quoted(n.second.changedWith) +
                     ", which changed while it was packed";
      continue;
    }
    why[n.first] = n.second.mark == format::ItemMark::kUnread
                       ? "it could not be read when packing"
                       : "it shrank to " + std::to_string(n.second.end) + " bytes while being packed";
  }
  for (const auto& l : restore.leftOut) why[l.first] = l.second;
  return why;
}

void TellNotWhole(const Restore& restore, bool restoring, Console& console) {
  const std::map<std::string, std::string> why = NotWholeWhy(restore);
  if (why.empty()) return;
  // In the order the index lists them, then those the index does not.
  std::vector<std::string> names;
  std::set<std::string> named;
  for (const auto& l : restore.leftOut) {
    if (named.insert(l.first).second) names.push_back(l.first);
  }
  for (const auto& n : restore.notWhole) {
    if (named.insert(n.first).second) names.push_back(n.first);
  }
  constexpr size_t kNamed = 10;
  std::string text = std::to_string(names.size()) + (names.size() == 1 ? " entry was" : " entries were") +
                     " not packed whole: ";
  for (size_t i = 0; i < names.size() && i < kNamed; ++i) {
    const std::string& name = names[i];
    text += (i == 0 ? "" : ", ") + Quoted(name.empty() ? "." : name) + " (" + why.at(name);
    auto item = restore.notWhole.find(name);
    if (restoring && item != restore.notWhole.end()) {
      text += item->second.mark == format::ItemMark::kUnread || !item->second.changedWith.empty()
                  ? "; not restored"
                  : "; restored as read";
    }
    text += ")";
  }
  if (names.size() > kNamed) text += ", and " + std::to_string(names.size() - kNamed) + " more";
  console.NotWhole(text);
}

}  // namespace qcpack_cli
