#pragma once
// The processes of the machine: user, pid, parent pid and command line of each, as
// "ps -axo uid=,pid=,ppid=,command=" shows them.
#include <sys/types.h>

#include <functional>
#include <optional>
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

// Keeps a process of a listing or leaves it out, by its user, pid and parent: its command is
// not read yet when the filter is asked.
using ProcessFilter = std::function<bool(const ProcessEntry&)>;

class Processes {
 public:
  virtual ~Processes() = default;
  // Every process the caller may see, in pid order. Fails only when nothing can be listed.
  virtual Result<std::vector<ProcessEntry>> list() = 0;
  // The processes that `wanted` keeps, in pid order. A backend that can tell the user and the
  // parent apart from the command reads the command of the kept ones only; this one filters
  // the whole list.
  virtual Result<std::vector<ProcessEntry>> list_where(const ProcessFilter& wanted);
  // The processes whose parent is `parent` and that `wanted` keeps (none: every one of them), in
  // pid order. A backend that can read a process's parent alone reads nothing else of the
  // others; this one filters list_where's answer.
  virtual Result<std::vector<ProcessEntry>> list_children(pid_t parent,
                                                          const ProcessFilter& wanted = {});
};

// Linux: read from /proc, without starting a process. A process that ends while it is being
// read is left out.
// The command line (/proc/N/cmdline) is read only for the processes a filter keeps: reading it
// takes a lock of the other process's memory map, which a busy process holds for long.
// A listing of the children of another process takes them from the kernel's lists of the
// parent's threads (/proc/P/task/T/children); one of this program's own children, or one where
// the kernel keeps no such lists, reads /proc/N/stat of each process, which the kernel makes at
// a fraction of the cost of /proc/N/status. The rest is read only of that parent's children.
class ProcProcesses : public Processes {
 public:
  Result<std::vector<ProcessEntry>> list() override;
  Result<std::vector<ProcessEntry>> list_where(const ProcessFilter& wanted) override;
  Result<std::vector<ProcessEntry>> list_children(pid_t parent,
                                                  const ProcessFilter& wanted = {}) override;

 private:
  Result<std::vector<ProcessEntry>> scan(std::optional<pid_t> parent, const ProcessFilter& wanted);
};

}  // namespace quelvo::platform
