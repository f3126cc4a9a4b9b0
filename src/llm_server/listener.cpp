#include "llm_server/listener.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/processes.h"
#include "util/fs.h"
#include "util/text.h"

namespace quelvo::llm_server {
namespace {

constexpr std::string_view kListenState = "0A";

// One 32-bit word of an address as /proc/net/tcp prints it: the bytes in network order read as
// a number of this processor's byte order, in hex.
std::string proc_word(std::uint32_t network_order) {
  return fmt::format("{:08X}", network_order);
}

// Whether a local address of /proc/net/tcp (IPv4) or /proc/net/tcp6 takes connections to
// 127.0.0.1.
bool takes_loopback(std::string_view address, bool v6) {
  const std::string loopback = proc_word(htonl(INADDR_LOOPBACK));
  const std::string any = proc_word(0);
  if (!v6) return address == loopback || address == any;
  const std::string mapped = proc_word(0) + proc_word(0) + proc_word(htonl(0xFFFF));
  return address == any + any + any + any || address == mapped + loopback ||
         address == mapped + any;
}

// The inodes of the listening sockets in one table that take connections to 127.0.0.1:port.
Status collect(const char* table, bool v6, std::uint16_t port, std::set<std::uint64_t>& inodes) {
  auto text = util::read_file(table);
  if (!text) {
    // A system without IPv6 has no tcp6 table.
    if (v6) return {};
    return fail(fmt::format("cannot read {}: {}", table, text.error()));
  }
  // The table prints ports as four upper-case hex digits, so they can be compared as text: 8080
  // becomes "1F90".
  const std::string wanted_port = fmt::format("{:04X}", port);
  std::string_view rest = *text;
  bool header = true;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline consumes the whole rest, which ends the loop.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (header) {
      header = false;
      continue;
    }
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    std::array<std::string_view, 10> fields{};
    // Columns are padded with runs of spaces, so each field starts at the next non-space
    // character.
    std::size_t count = 0;
    std::size_t at = 0;
    while (count < fields.size()) {
      at = line.find_first_not_of(' ', at);
      if (at == std::string_view::npos) break;
      auto stop = line.find(' ', at);
      fields[count++] =
          line.substr(at, stop == std::string_view::npos ? line.size() - at : stop - at);
      if (stop == std::string_view::npos) break;
      at = stop;
    }
    // A line with fewer than ten fields has no inode column and is skipped.
    if (count < fields.size() || fields[3] != kListenState) continue;
    auto colon = fields[1].find(':');
    if (colon == std::string_view::npos || fields[1].substr(colon + 1) != wanted_port) continue;
    if (!takes_loopback(fields[1].substr(0, colon), v6)) continue;
    const std::string inode_text(fields[9]);
    char* parsed_end = nullptr;
    const unsigned long long inode = std::strtoull(inode_text.c_str(), &parsed_end, 10);
    // The whole field must be a number; an empty parse or trailing characters drop the line.
    if (parsed_end == inode_text.c_str() || *parsed_end != '\0') continue;
    inodes.insert(inode);
  }
  return {};
}

}  // namespace

Result<std::uint64_t> loopback_listener(std::uint16_t port) {
  std::set<std::uint64_t> inodes;
  // Both tables fill one set, so separate IPv4 and IPv6 sockets on the port count as two
  // listeners.
  TRY(collect("/proc/net/tcp", false, port, inodes));
  TRY(collect("/proc/net/tcp6", true, port, inodes));
  if (inodes.empty()) return fail(fmt::format("nothing listens on port {}", port));
  // Inode 0: a socket that no process holds any more.
  if (inodes.size() > 1 || *inodes.begin() == 0) {
    return fail(fmt::format("more than one socket listens on port {}", port));
  }
  return *inodes.begin();
}

bool holds_socket(pid_t pid, std::uint64_t inode) {
  const std::string folder = fmt::format("/proc/{}/fd", pid);
  DIR* dir = ::opendir(folder.c_str());
  // The folder cannot be opened when the process has ended or its descriptors may not be read;
  // either way the socket is not shown to be its.
  if (!dir) return false;
  const std::string wanted = fmt::format("socket:[{}]", inode);
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const std::string link = folder + "/" + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    // readlink adds no terminator, so the length comes from n; a descriptor closed since the
    // listing gives -1 and is passed over. The wanted text has at most 29 characters, so a target
    // cut off at 64 cannot match it.
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

Result<OwnListener> own_listener(pid_t wrapper, std::uint16_t port) {
  TRY_ASSIGN(const std::uint64_t inode, loopback_listener(port));
  std::vector<pid_t> candidates = {wrapper};
  // If the children cannot be listed, the wrapper alone is checked.
  if (auto children = platform::ProcProcesses().list_children(wrapper)) {
    for (const auto& child : *children) candidates.push_back(child.pid);
  }
  for (pid_t pid : candidates) {
    if (holds_socket(pid, inode)) return OwnListener{pid, inode};
  }
  return fail(fmt::format("the socket listening on port {} is not the LLM server's", port));
}

bool still_own_listener(const OwnListener& listener, std::uint16_t port) {
  // A default-constructed OwnListener names no socket and is refused before /proc is read.
  if (listener.pid <= 0 || listener.inode == 0) return false;
  auto now = loopback_listener(port);
  // Both checks are needed: the port may have passed to another socket, and the pid may have ended
  // or been reused.
  return now && *now == listener.inode && holds_socket(listener.pid, listener.inode);
}

}  // namespace quelvo::llm_server
