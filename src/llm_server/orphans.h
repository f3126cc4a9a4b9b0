#pragma once
// Picking LLM server processes and wrapper shells that an earlier run left behind out of a
// process listing.
#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processes.h"

namespace quelvo::llm_server {

struct OrphanQuery {
  pid_t own_pid = 0;                         // never a candidate
  uid_t own_uid = 0;                         // only this user's processes are candidates
  std::vector<std::string> candidate_paths;  // server executables, as text
};

// A process is stale when it belongs to the user, its parent is process 1 and its command (runs
// of blanks taken as one) is a server executable (by path or bare name) or a wrapper shell.
// Gives the pid texts in listing order.
std::vector<std::string> find_stale_orphans(std::span<const platform::ProcessEntry> processes,
                                            const OrphanQuery& query);

}  // namespace quelvo::llm_server
