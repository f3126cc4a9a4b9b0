#pragma once
// Helpers of the in-process desktop tests: the real GTK shell in the test's own process on a
// throw-away X desktop, with a probe page in the main window that counts the clicks it gets.
#include <brotli/encode.h>

#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/json.h"

namespace quelvo::testing {

// The standard output of a shell command line.
inline std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), p)) out += buffer.data();
    ::pclose(p);
  }
  return out;
}

// A page asset as the embedded table keeps it: Brotli-compressed.
inline std::vector<std::uint8_t> brotli(std::string_view data) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data());
  out.resize(size);
  return out;
}

// The factor by which every bounded wait is stretched: the sanitizer runs' own
// (QUELVO_TEST_TIME_SCALE, set by `./dev test --sanitize`: the instrumented programs are several
// times slower) times the machine's load now (the one-minute load average per processor this
// process may use, at least 1: beside other suites a web process starts a few times slower). The
// bounds only say how long something may take to happen.
inline double time_scale() {
  static const double sanitizer = [] {
    const char* text = std::getenv("QUELVO_TEST_TIME_SCALE");
    const double value = text ? std::atof(text) : 1.0;
    return value > 1.0 ? value : 1.0;
  }();
  double load = 0;
  cpu_set_t cpus;
  const int count = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  if (::getloadavg(&load, 1) != 1) load = 0;
  return sanitizer * std::max(1.0, load / std::max(1, count));
}

// Polls `condition` every 50 ms until it holds or `limit` (stretched by time_scale()) passes; its
// last answer. The default bound is generous: a web process starts many times slower on a loaded
// machine, and only a failing wait ever runs to it.
template <typename F>
bool wait_for(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit * time_scale());
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// The window below the overlays: one button that counts its clicks.
inline constexpr std::string_view kProbePage =
    "<!doctype html><html><head><title>Quelvo</title><script src='/probe.js' defer></script>"
    "</head><body style='margin:0'><button id='probe' style='margin:120px 0 0 120px;"
    "width:240px;height:48px'>probe</button><span id='clicks'>0</span></body></html>";
inline constexpr std::string_view kProbeScript =
    "document.getElementById('probe').addEventListener('click', () => {"
    " const c = document.getElementById('clicks'); c.textContent = String(+c.textContent + 1);"
    " });";

// The page's answers to the test's probes, by name.
class Probe {
 public:
  void put(const std::string& name, util::Json value) {
    std::lock_guard lock(mutex_);
    values_[name] = std::move(value);
  }
  std::optional<util::Json> get(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<util::Json> take(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    auto v = std::move(it->second);
    values_.erase(it);
    return v;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, util::Json> values_;
};

}  // namespace quelvo::testing
