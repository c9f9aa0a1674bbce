#include "tools/qcpack/base/console.h"

#include <unistd.h>

#include "tools/qcpack/base/signals.h"
#include "tools/qcpack/base/text.h"

namespace qcpack_cli {

namespace {

// The bar's text: what is done and the rate; with a total that is final,
// also the share and the time left.
std::string ProgressLine(const char* verb, uint64_t done, uint64_t total, bool totalFinal, double seconds) {
  const double rate = seconds > 0 ? done / seconds : 0;
  std::string line = std::string(verb) + " ";
  if (total != 0 && totalFinal) {
    const double fraction = done >= total ? 1.0 : double(done) / double(total);
    const int width = 24;
    const int filled = static_cast<int>(fraction * width);
    line += "[" + std::string(filled, '#') + std::string(width - filled, ' ') + "] ";
    char pct[16];
    std::snprintf(pct, sizeof pct, "%3d%% ", static_cast<int>(fraction * 100));
    line += pct;
    line += HumanBytes(double(done)) + " / " + HumanBytes(double(total));
  } else if (total != 0) {
    line += HumanBytes(double(done)) + " of " + HumanBytes(double(total)) + " found so far";
  } else {
    line += HumanBytes(double(done));
  }
  line += "  " + HumanBytes(rate) + "/s";
  if (total != 0 && totalFinal && rate > 0 && done < total) {
    line += "  " + Duration(double(total - done) / rate) + " left";
  }
  return line;
}

}  // namespace

Console::Console(const Settings& settings)
    : settings_(settings), listingToTerminal_(settings.listing != nullptr && isatty(fileno(settings.listing)) != 0) {}

Console::~Console() {
  StopProgress();
  std::lock_guard<std::mutex> lock(mutex_);
  EndBar();
  if (settings_.listing != nullptr) std::fflush(settings_.listing);
}

void Console::Error(const std::string& message) {
  error_ = true;
  Say(stderr, "qcpack: " + message);
}

void Console::Damage(const std::string& message) {
  damage_ = true;
  Say(stderr, "qcpack: " + message);
}

void Console::Existing(const std::string& message) {
  error_ = true;
  if (existing_.fetch_add(1) < kExistingShown) Say(stderr, "qcpack: " + message);
}

void Console::Warning(const std::string& message) {
  if (!settings_.quiet) Say(stderr, "qcpack: warning: " + message);
}

void Console::Changed(const std::string& message) {
  damage_.store(true);
  Warning(message);
}

void Console::NotWhole(const std::string& message) {
  notWhole_.store(true);
  Warning(message);
}

void Console::List(const std::string& line) { Say(settings_.listing, line); }

void Console::Say(FILE* stream, const std::string& line) {
  if (settings_.silent) return;
  std::lock_guard<std::mutex> lock(mutex_);
  EndBar();
  // The listing is written a buffer at a time (a write a line made list
  // slow): flushed on a terminal, and before anything said elsewhere, so
  // that what goes to one file keeps its order.
  const bool listing = stream == settings_.listing;
  if (!listing && settings_.listing != nullptr) std::fflush(settings_.listing);
  std::fputs(line.c_str(), stream);
  std::fputc('\n', stream);
  if (!listing || listingToTerminal_) std::fflush(stream);
}

int Console::ExitCode() const {
  if (Interrupted()) return kExitInterrupted;
  if (error_) return kExitError;
  if (damage_) return kExitDamage;
  return 0;
}

void Console::StartProgress(const char* verb, uint64_t total) {
  if (thread_.joinable()) return;
  started_ = std::chrono::steady_clock::now();
  if (!settings_.progress || settings_.silent) return;
  verb_ = verb;
  total_ = total;
  totalFinal_ = total != 0;
  stopping_ = false;
  thread_ = std::thread([this] { Run(); });
}

void Console::JoinBar() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Console::StopProgress() {
  if (!thread_.joinable()) return;
  JoinBar();
  std::lock_guard<std::mutex> lock(mutex_);
  // The bar's last state stays on screen, so the rate and size can be
  // read; its line is ended by what comes next.
  Draw();
  barKept_ = true;
}

void Console::EndBar() {
  if (!barShown_) return;
  std::fputs(barKept_ ? "\n" : "\r\033[K", stderr);
  std::fflush(stderr);
  barShown_ = barKept_ = false;
}

void Console::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    Draw();
    wake_.wait_for(lock, std::chrono::milliseconds(200));
  }
}

void Console::Draw() {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  const std::string line = ProgressLine(verb_, done_.load(std::memory_order_relaxed),
                                        total_.load(std::memory_order_relaxed),
                                        totalFinal_.load(std::memory_order_relaxed), seconds);
  std::fputs(("\r" + line + "\033[K").c_str(), stderr);
  std::fflush(stderr);
  barShown_ = true;
}

std::string Console::NothingDone() const {
  const std::string& c = settings_.command;
  if (c == "unpack") return "nothing restored";
  if (c == "verify") return "nothing verified";
  if (c == "list") return "nothing listed";
  return std::string();
}

void Console::Summary(uint64_t entries, uint64_t bytes, uint64_t archive, uint64_t fromBases) {
  if (!settings_.summary || settings_.silent) return;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  const std::string& c = settings_.command;
  std::string line = c == "pack" ? "packed " : c == "verify" ? "verified " : "unpacked ";
  line += std::to_string(entries) + (entries == 1 ? " entry, " : " entries, ") + HumanBytes(double(bytes));
  if (fromBases != 0) {
    line += fromBases == entries ? (entries == 1 ? ", from its bases" : ", all from its bases")
                                 : ", " + std::to_string(fromBases) + " of them from its bases";
  }
  if (archive != 0) {
    line += " (archive " + HumanBytes(double(archive));
    if (bytes != 0) {
      char ratio[32];
      std::snprintf(ratio, sizeof ratio, ", %.1f%%", 100.0 * double(archive) / double(bytes));
      line += ratio;
    }
    line += ")";
  }
  char took[32];
  if (seconds < 60) {
    std::snprintf(took, sizeof took, " in %.1f s", seconds);
  } else {
    std::snprintf(took, sizeof took, " in %s", Duration(seconds).c_str());
  }
  line += took;
  // How it went, as the exit status has it.
  if (error_ && damage_) {
    line += c == "pack" ? ": errors and changed files, named above" : ": errors and damage, named above";
  } else if (error_) {
    line += ": errors, named above";
  } else if (damage_) {
    line += c == "pack" ? ": files changed while packed, named above" : ": damage found, named above";
  } else if (c == "verify") {
    line += notWhole_ ? ": intact as packed, but not every entry whole (named above)" : ": intact";
  }
  JoinBar();
  std::lock_guard<std::mutex> lock(mutex_);
  // In the place of the bar's last state, which it sums up.
  if (barShown_) {
    std::fputs("\r\033[K", stderr);
    barShown_ = barKept_ = false;
  }
  if (settings_.listing != nullptr) std::fflush(settings_.listing);
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace qcpack_cli
