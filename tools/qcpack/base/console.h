// Everything the tool says: errors and damage reports on standard error,
// the -v listing, and the progress bar; and the exit status they add up to.
#ifndef QCPACK_TOOLS_CONSOLE_H_
#define QCPACK_TOOLS_CONSOLE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace qcpack_cli {

// Exit statuses other than 0 and 130.
constexpr int kExitDamage = 1;
constexpr int kExitError = 2;

// Shared by every thread of a command: what it says is one line at a time,
// under its mutex. It owns the thread that draws the progress bar (from
// StartProgress to StopProgress); the listing's FILE stays the caller's.
class Console {
 public:
  struct Settings {
    bool progress = false;  // draw the bar on standard error
    bool quiet = false;     // no warnings
    FILE* listing = stdout; // where -v lines go
    bool silent = false;    // says nothing at all; the exit status still adds up
    // "pack", "unpack", "verify" or "list": what the summary says was done,
    // and what a command that stops at the start has not done.
    std::string command;
    bool summary = false;  // end with a summary line (on a terminal, or -v)
  };
  explicit Console(const Settings& settings);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // "qcpack: message"; counts as an error (exit 2).
  void Error(const std::string& message);
  // "qcpack: message"; counts as damage (exit 1).
  void Damage(const std::string& message);
  // "qcpack: warning: message", unless quiet.
  void Warning(const std::string& message);
  // A warning that still sets the exit status to 1, as tar does for a
  // file that changed while it was read: the archive is whole, but the
  // file in it may not be what it is on disk.
  void Changed(const std::string& message);
  // A warning of entries the archive does not hold whole, as packing
  // left them: the summary of a verify says so after "intact".
  void NotWhole(const std::string& message);
  // A line of the listing.
  void List(const std::string& line);
  // Like Error, for an entry refused because something is in its place:
  // only the first kExistingShown are said, the rest only counted (a
  // restore over a whole tree would name every entry of it).
  static constexpr uint64_t kExistingShown = 10;
  void Existing(const std::string& message);
  // How many were refused so and not said.
  uint64_t ExistingUnsaid() const {
    const uint64_t n = existing_.load();
    return n > kExistingShown ? n - kExistingShown : 0;
  }

  // total 0: unknown. Also where the summary's time starts.
  // REQUIRES: verb outlives the bar (a literal); called from one thread,
  // as StopProgress and Summary are.
  void StartProgress(const char* verb, uint64_t total);
  void AddProgress(uint64_t bytes) { done_.fetch_add(bytes, std::memory_order_relaxed); }
  // The total grows as a walk that runs beside the work finds more; until
  // EndTotal the bar shows what is done and the rate, as a share of a total
  // still growing would mislead.
  void AddTotal(uint64_t bytes) { total_.fetch_add(bytes, std::memory_order_relaxed); }
  void EndTotal() { totalFinal_.store(true, std::memory_order_relaxed); }
  // The bar's last state stays on screen, unless a summary takes its place.
  void StopProgress();

  // The command's last line when settings.summary: the entries and bytes
  // it packed, restored or checked, the archive's size (0: not known, or
  // not what they came from), the time since StartProgress, and whether
  // anything went wrong (verify: "intact" when nothing did). fromBases:
  // of the entries, those a level keeps in its bases.
  void Summary(uint64_t entries, uint64_t bytes, uint64_t archive, uint64_t fromBases = 0);
  // What a command that stops at the start has not done: "nothing
  // restored", "nothing verified", "nothing listed" (empty for another).
  std::string NothingDone() const;

  bool HadDamage() const { return damage_.load(); }
  bool HadError() const { return error_.load(); }
  // 130 when interrupted, else 2 after an error, else 1 after damage, else 0.
  int ExitCode() const;

 private:
  void Say(FILE* stream, const std::string& line);
  void EndBar();  // with mutex_ held: ends the bar's line, or clears a running bar
  void JoinBar();
  void Draw();  // with mutex_ held
  void Run();

  Settings settings_;
  const bool listingToTerminal_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  bool stopping_ = false;
  bool barShown_ = false;  // the bar's line is not ended
  bool barKept_ = false;   // what is shown is the bar's last state
  const char* verb_ = "";
  std::atomic<uint64_t> total_{0};
  std::atomic<uint64_t> done_{0};
  std::atomic<bool> totalFinal_{false};
  std::chrono::steady_clock::time_point started_;
  std::atomic<bool> damage_{false};
  std::atomic<bool> error_{false};
  std::atomic<bool> notWhole_{false};
  std::atomic<uint64_t> existing_{0};
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_CONSOLE_H_
