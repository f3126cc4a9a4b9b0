#pragma once
// Picking LLM server processes and wrapper shells that an earlier run left behind out of a
// process listing.
#include <string>
#include <string_view>
#include <vector>

namespace quelvo::llm_server {

struct OrphanQuery {
  std::string own_pid;                       // never a candidate
  std::string own_uid;                       // only this user's processes are candidates
  std::vector<std::string> candidate_paths;  // server executables, as text
};

// The listing holds "uid pid ppid command..." lines. A line is stale when it belongs to the
// user, its parent is process 1 and its command is a server executable (by path or bare name)
// or a wrapper shell. Gives the pid texts in listing order.
std::vector<std::string> find_stale_orphans(std::string_view listing, const OrphanQuery& query);

}  // namespace quelvo::llm_server
