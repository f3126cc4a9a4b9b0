#pragma once
// Whose socket listens on a loopback port. The server's port is chosen before the server binds
// it, and every local user can read it on the wrapper's command line, so another process may
// bind it first; the program talks to a port only once the socket that takes connections to
// 127.0.0.1 on it is shown to be held by the server process it started itself.
#include <sys/types.h>

#include <cstdint>

#include "util/expected.h"

namespace quelvo::llm_server {

// The socket inode of the listening TCP socket that takes connections to 127.0.0.1:`port` (bound
// to 127.0.0.1, to any IPv4 address, or to any IPv6 address or its IPv4-mapped forms), read from
// /proc/net/tcp and /proc/net/tcp6. Fails when none listens there, or when more than one does.
Result<std::uint64_t> loopback_listener(std::uint16_t port);

// Whether process `pid` holds the socket `inode` among its open files (/proc/PID/fd).
bool holds_socket(pid_t pid, std::uint64_t inode);

// The process of the group led by `wrapper` (the wrapper itself or one of its children) that
// holds the socket listening on 127.0.0.1:`port`, and that socket's inode; fails with what was
// found otherwise.
struct OwnListener {
  pid_t pid = 0;
  std::uint64_t inode = 0;
};
Result<OwnListener> own_listener(pid_t wrapper, std::uint16_t port);

// Whether the socket listening on 127.0.0.1:`port` is still `listener`'s, held by its process.
bool still_own_listener(const OwnListener& listener, std::uint16_t port);

}  // namespace quelvo::llm_server
