#pragma once
// Another GTK application for desktop tests and benchmarks (tests/e2e/desktop_probe_app.cpp), on
// the accessibility bus, and a bounded wait that keeps this program's main loop running (it
// serves the clipboard it owns meanwhile).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quelvo::testing {

// Iterates the default main context until `done` or the limit; false on the limit.
bool spin_main_loop_until(const std::function<bool()>& done,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));

// Starts the probe program with these arguments (without NO_AT_BRIDGE, so that it is on the
// accessibility bus) and waits at most 20 s for its "ready"; it ends when this object goes.
class ProbeApp {
 public:
  ProbeApp(const std::string& program, std::vector<std::string> args);
  ~ProbeApp();
  ProbeApp(const ProbeApp&) = delete;
  ProbeApp& operator=(const ProbeApp&) = delete;

  bool ready() const { return ready_; }
  std::int32_t pid() const { return pid_; }
  // Closes its input and waits at most 5 s for it to end, then kills it.
  void end();

 private:
  int pid_ = 0;
  int stdin_ = -1;
  bool ready_ = false;
};

}  // namespace quelvo::testing
