#pragma once
// The processes of the machine: user, pid, parent pid and command line of each, as
// "ps -axo uid=,pid=,ppid=,command=" shows them.
#include <sys/types.h>

#include <string>
#include <vector>

#include "util/expected.h"

namespace quelvo::platform {

struct ProcessEntry {
  uid_t uid = 0;  // the effective user
  pid_t pid = 0;
  pid_t ppid = 0;
  // The arguments joined with single blanks, line feeds shown as blanks and other control
  // characters as '?'; "[name]" for a process without arguments (a kernel thread), with
  // " <defunct>" after it for a zombie. Other bytes are kept as they are (ps shows those that
  // are not text in its locale as '?').
  std::string command;

  bool operator==(const ProcessEntry&) const = default;
};

class Processes {
 public:
  virtual ~Processes() = default;
  // Every process the caller may see, in pid order. Fails only when nothing can be listed.
  virtual Result<std::vector<ProcessEntry>> list() = 0;
};

// Linux: read from /proc, without starting a process. A process that ends while it is being
// read is left out.
class ProcProcesses : public Processes {
 public:
  Result<std::vector<ProcessEntry>> list() override;
};

}  // namespace quelvo::platform
