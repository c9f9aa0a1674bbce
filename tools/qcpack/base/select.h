// Which entries a command takes: patterns that leave entries out
// (--exclude, as tar matches them) and, for unpack, list and verify, the
// names or patterns of the entries wanted.
#ifndef QCPACK_TOOLS_SELECT_H_
#define QCPACK_TOOLS_SELECT_H_

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace qcpack_cli {

class Console;

// A command's selection: the patterns and names are its own copies; a
// copy of a selection shares the marks of what matched, so workers that
// match on their own copies report into one Unmatched. Matching is safe
// from any thread; Exclude and Want are not.
class Selection {
 public:
  void Exclude(const std::string& pattern) { excludes_.push_back(pattern); }
  void Want(const std::string& nameOrPattern);

  // As tar has it: a pattern leaves an entry out when it matches the
  // entry's name or any of its trailing runs of parts ("b/c" and "c" of
  // "a/b/c"), a wildcard also matching "/", and an entry below one that
  // matches goes with it.
  bool Excluded(const std::string& name) const;
  // Whether a name was asked for: no names asks for everything; a name
  // takes the entry of that name and everything below it, a pattern
  // (with *, ? or [) every name it matches from the start, and below.
  bool Wanted(const std::string& name) const;
  // Whether the entry may be below one that is wanted or lead to one:
  // a directory to restore so that a wanted entry has its parent.
  bool Taken(const std::string& name) const { return Wanted(name) && !Excluded(name); }
  // Taken, leaving the marks of what matched as they are: for a look at
  // names that may not be the archive's (an index not yet checked whole).
  bool WouldTake(const std::string& name) const { return Matching(name, false) && !Excluded(name); }
  bool Everything() const { return wanted_.empty() && excludes_.empty(); }
  bool HasNames() const { return !wanted_.empty(); }
  // The names asked for that matched nothing, to report at the end.
  // REQUIRES: every thread that matched is done.
  std::vector<std::string> Unmatched() const;

 private:
  struct Want_ {
    std::string text;
    bool pattern = false;
    // Workers of one command share it (copies of a selection do too).
    std::shared_ptr<std::atomic<bool>> matched = std::make_shared<std::atomic<bool>>(false);
  };
  bool Matching(const std::string& name, bool mark) const;

  std::vector<std::string> excludes_;
  std::vector<Want_> wanted_;
};

// Each name asked for that matched no entry is an error, as tar has it.
void ReportUnmatched(const Selection& selection, Console& console);

// Reads a list of names or patterns, one a line (or each ended by a zero
// byte when zeroEnded); "-" is standard input. Empty lines are skipped.
bool ReadNameList(const std::string& path, bool zeroEnded, std::vector<std::string>* out,
                  std::string* error);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_SELECT_H_
