#pragma once
// The program's own process: starting it again in place (after an update).
#include "util/expected.h"

namespace quelvo::platform {

class Process {
 public:
  virtual ~Process() = default;
  // Whether the restart can start the program's executable, with why not. The caller checks
  // before its clean-up, which a restart that then fails could not undo.
  Status check_restart() { return check_restart_impl(); }
  // Replaces the running program with a fresh start of its own executable, with the same
  // arguments and environment. Returns only when that fails. The caller runs the program's
  // clean-up first: nothing of this run (threads, child processes) survives the restart.
  Status restart() { return restart_impl(); }

 protected:
  virtual Status check_restart_impl() = 0;
  virtual Status restart_impl() = 0;
};

}  // namespace quelvo::platform
