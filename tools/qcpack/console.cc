#include "console.h"

#include <unistd.h>

#include "signals.h"
#include "text.h"

namespace qcpack_cli {

Console::Console(const Settings& settings) : settings_(settings) {}

Console::~Console() { StopProgress(); }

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

void Console::List(const std::string& line) { Say(settings_.listing, line); }

void Console::Say(FILE* stream, const std::string& line) {
  if (settings_.silent) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (barShown_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    barShown_ = false;
  }
  std::fputs(line.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

int Console::ExitCode() const {
  if (Interrupted()) return kExitInterrupted;
  if (error_) return kExitError;
  if (damage_) return kExitDamage;
  return 0;
}

void Console::StartProgress(const char* verb, uint64_t total) {
  if (!settings_.progress || settings_.silent || thread_.joinable()) return;
  verb_ = verb;
  total_ = total;
  started_ = std::chrono::steady_clock::now();
  stopping_ = false;
  thread_ = std::thread([this] { Run(); });
}

void Console::StopProgress() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  // The bar's last state stays on screen, so the rate and size can be read.
  Draw();
  std::fputc('\n', stderr);
  std::fflush(stderr);
  barShown_ = false;
}

void Console::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    Draw();
    wake_.wait_for(lock, std::chrono::milliseconds(200));
  }
}

void Console::Draw() {
  const uint64_t total_ = this->total_.load(std::memory_order_relaxed);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  const uint64_t done = done_.load(std::memory_order_relaxed);
  const double rate = seconds > 0 ? done / seconds : 0;
  std::string line = std::string(verb_) + " ";
  if (total_ != 0) {
    const double fraction = done >= total_ ? 1.0 : double(done) / double(total_);
    const int width = 24;
    const int filled = static_cast<int>(fraction * width);
    line += "[" + std::string(filled, '#') + std::string(width - filled, ' ') + "] ";
    char pct[16];
    std::snprintf(pct, sizeof pct, "%3d%% ", static_cast<int>(fraction * 100));
    line += pct;
    line += HumanBytes(double(done)) + " / " + HumanBytes(double(total_));
  } else {
    line += HumanBytes(double(done));
  }
  line += "  " + HumanBytes(rate) + "/s";
  if (total_ != 0 && rate > 0 && done < total_) {
    line += "  " + Duration(double(total_ - done) / rate) + " left";
  }
  std::fputs(("\r" + line + "\033[K").c_str(), stderr);
  std::fflush(stderr);
  barShown_ = true;
}

}  // namespace qcpack_cli
