// The clean-up of servers left behind by an earlier run (a crash, a forced kill).
#include "llm_server/orphans.h"

#include <unistd.h>

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "llm_server/llm_server.h"
#include "llm_server/server_process.h"
#include "log/log.h"
#include "platform/platform.h"
#include "util/clock.h"
#include "util/process.h"
#include "util/text.h"

namespace quelvo::llm_server {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBareNames[] = {"llama-server", "llama-server-aarch64-apple-darwin"};
// Every wrapper shell's script text starts with a comment that names it so.
constexpr std::string_view kWrapperMarker = "quelvo-llm-wrapper";
constexpr auto kKillPause = 150ms;

std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool is_server_command(std::string_view command, const OrphanQuery& query) {
  for (const auto& path : query.candidate_paths) {
    if (command.starts_with(path)) return true;
  }
  for (std::string_view name : kBareNames) {
    if (command == name) return true;
    if (command.starts_with(name) && command.size() > name.size() && command[name.size()] == ' ')
      return true;
    if (command.starts_with("(") && command.substr(1).starts_with(name)) return true;
  }
  return command.find(kWrapperMarker) != std::string_view::npos;
}

}  // namespace

std::vector<std::string> find_stale_orphans(std::span<const platform::ProcessEntry> processes,
                                            const OrphanQuery& query) {
  std::vector<std::string> stale;
  for (const auto& process : processes) {
    if (process.uid != query.own_uid) continue;
    if (process.pid == query.own_pid) continue;
    if (process.ppid != 1) continue;
    // Compared as text, with bytes that are not UTF-8 replaced, like the candidate paths.
    const std::string text = util::utf8_lossy(process.command);
    std::string command;
    for (std::string_view t : tokens(text)) {
      if (!command.empty()) command.push_back(' ');
      command.append(t);
    }
    if (is_server_command(command, query)) stale.push_back(std::to_string(process.pid));
  }
  return stale;
}

Result<std::vector<std::string>> LlmServer::find_stale_orphans() const {
  OrphanQuery query;
  query.own_pid = ::getpid();
  query.own_uid = ::geteuid();
  auto add_folder = [&](const std::filesystem::path& dir) {
    for (std::string_view name : kBareNames) {
      query.candidate_paths.push_back(util::utf8_lossy((dir / name).string()));
    }
  };
  add_folder(binaries_dir);
  if (auto dev = dev_binaries_dir()) add_folder(*dev);

  // Only orphans (parent 1) of this user can match, so only their user and command lines are
  // read; the user id lets the clean-up leave other users' servers alone.
  TRY_ASSIGN(auto processes,
             platform::current().processes->list_children(1, [&](const platform::ProcessEntry& p) {
               return p.uid == query.own_uid && p.pid != query.own_pid;
             }));
  return llm_server::find_stale_orphans(processes, query);
}

void LlmServer::end_stale_orphans(const Result<std::vector<std::string>>& found) {
  end_listed_orphans(found);
  // Once the servers that used them are gone, the key folders of ended runs go too (a run that
  // was killed could not remove its own).
  ServerKey::remove_stale();
}

void LlmServer::end_listed_orphans(const Result<std::vector<std::string>>& found) {
  if (!found) {
    log::warn(kTarget, "Failed to inspect running processes for stale llama-server: {}",
              found.error());
    return;
  }
  const auto& stale = *found;
  if (stale.empty()) return;

  std::vector<std::string> quoted;
  for (const auto& pid : stale) quoted.push_back(util::debug_quote(pid));
  log::warn(kTarget, "Found {} stale llama-server process(es); cleaning them up: [{}]",
            stale.size(), fmt::join(quoted, ", "));
  for (const auto& pid : stale) (void)util::run_capture("/bin/kill", {"-TERM", pid});
  util::clock().sleep_for(kKillPause);
  for (const auto& pid : stale) (void)util::run_capture("/bin/kill", {"-KILL", pid});
  util::clock().sleep_for(kKillPause);
}

void LlmServer::cleanup_stale_orphan_processes() {
  end_stale_orphans(find_stale_orphans());
}

}  // namespace quelvo::llm_server
