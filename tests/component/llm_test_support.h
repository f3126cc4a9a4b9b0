#pragma once
// Helpers for the tests that run the LLM server controller against the real stand-in process.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gguf_writer.h"
#include "llm_server/llm_server.h"
#include "llm_server/server_process.h"
#include "testing/log_capture.h"

namespace quelvo::llm_server::testing {

using namespace std::chrono_literals;

// The folder of the built stand-in (bin/, next to the quelvo executable).
inline std::filesystem::path standin_dir() {
  return std::filesystem::path(LLAMA_SERVER_EXE).parent_path();
}

// Polls `done` every 10 ms until it holds or `limit` has passed (real time).
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// The processes of the group that still run (a zombie that nobody reaped yet does not count: it
// holds no memory and ends with its reaper).
inline std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> members;
  if (group <= 0) return members;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read with read(2): a process that ends between the open and the read makes the read fail
    // (ESRCH), which a stream would throw as an exception; such a process is gone anyway.
    std::string stat;
    const int fd = ::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) continue;
    stat.assign(buffer, static_cast<std::size_t>(n));
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == group && state != "Z") members.push_back(std::stoi(name));
  }
  return members;
}

inline bool group_alive(pid_t group) {
  return !group_members(group).empty();
}

inline pid_t wrapper_pid(LlmServer& server) {
  auto slot = server.child->lock();
  return *slot ? (*slot)->pid() : -1;
}

using quelvo::testing::LogCapture;

// A result as text, so that a comparison that fails shows the error or the value it holds.
inline std::string described(const Result<std::string>& result) {
  return result ? "answer: \"" + *result + "\"" : "error: " + result.error();
}
inline std::string described(const std::unexpected<std::string>& error) {
  return "error: " + error.error();
}

// A model file that the stand-in loads, with steering keys set by `steer`.
inline std::filesystem::path write_model(const std::filesystem::path& path,
                                         const std::function<void(gguf::Writer&)>& steer = {}) {
  auto model = gguf::Writer::tiny_model();
  if (steer) steer(model);
  std::filesystem::create_directories(path.parent_path());
  (void)model.write(path);
  return path;
}

}  // namespace quelvo::llm_server::testing
