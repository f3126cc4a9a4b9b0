/*
 * Accepts loopback connections on one thread and answers each on a thread of its own: serve reads
 * the request head, records the request, asks the handler for a reply and sends it with the faults
 * that reply carries. The accept loop and the drain at the end of serve poll in 50 ms slices and
 * so notice stopping_ by themselves, while a stalled reply waits on cv_. mutex_ guards requests_
 * and workers_; the handler runs outside it, so it may run on several connections at once.
 */
#include "testing/fault_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

namespace quelvo::testing {
namespace {

bool send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // One send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a client that
    // has already closed into an error return instead of a SIGPIPE that would end the test
    // program.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char can hold, so the cast to unsigned
  // char comes first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  return s;
}

}  // namespace

HttpReply HttpReply::text(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.length = body.size();
  r.data = std::make_shared<std::string>(std::move(body));
  return r;
}

HttpReply HttpReply::file(std::shared_ptr<const std::string> data, const HttpRequest& req,
                          bool honour_range) {
  HttpReply r;
  r.data = std::move(data);
  r.length = r.data->size();
  if (honour_range && req.range_start) {
    // With 10 bytes of data, a start of 4 gives offset 4, length 6 and "bytes 4-9/10"; a start of
    // 10 or 25 is clamped to 10 and answered with 416.
    const std::size_t start = std::min<std::size_t>(*req.range_start, r.data->size());
    if (start >= r.data->size()) return text(416, "");
    r.status = 206;
    r.offset = start;
    r.length = r.data->size() - start;
    r.headers.emplace_back(
        "Content-Range", fmt::format("bytes {}-{}/{}", start, r.data->size() - 1, r.data->size()));
  }
  return r;
}

FaultServer::FaultServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below for url().
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FaultServer::~FaultServer() {
  stopping_ = true;
  cv_.notify_all();
  // Only the acceptor adds to workers_, so once it has ended the list is final.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // The threads are moved out and joined without the lock, because a worker may still need
    // mutex_ to record its request or to leave its stall.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string FaultServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<HttpRequest> FaultServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FaultServer::wait_stopping(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  // True when the server is stopping, false once the whole time has passed; a spurious wake-up
  // does not shorten the stall.
  return cv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

void FaultServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void FaultServer::serve(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  HttpRequest req;
  std::size_t at = 0;
  bool first = true;
  while (at < head.size()) {
    auto nl = head.find("\r\n", at);
    std::string line = head.substr(at, nl - at);
    at = nl + 2;
    if (line.empty()) break;
    if (first) {
      first = false;
      auto sp1 = line.find(' ');
      auto sp2 = line.find(' ', sp1 + 1);
      req.method = line.substr(0, sp1);
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4.
      req.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    req.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
  }
  if (auto it = req.headers.find("range");
      it != req.headers.end() && it->second.starts_with("bytes=")) {
    // stoull stops at the dash: "bytes=100-199" gives 100, and the end is ignored.
    req.range_start = std::stoull(it->second.substr(6));
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded before the reply goes out, so a client that has its answer finds its request in
    // requests().
    requests_.push_back(req);
  }
  HttpReply r = handler_(req);
  std::string out = fmt::format("HTTP/1.1 {} Test\r\n", r.status);
  for (const auto& [k, v] : r.headers) out += fmt::format("{}: {}\r\n", k, v);
  if (r.send_length) out += fmt::format("Content-Length: {}\r\n", r.length);
  out += "Connection: close\r\n\r\n";
  if (!send_all(fd, out.data(), out.size())) return;
  const char* body = r.data->data() + r.offset;
  std::size_t sent = 0;
  // The header above still announces the full length when the body is cut. With length 100,
  // drop_after 40 and stall_after 10, 10 bytes go out, then the pause, then 30 more. A stall point
  // at or beyond the limit causes no pause.
  std::size_t limit = r.drop_after ? std::min(*r.drop_after, r.length) : r.length;
  if (r.stall_after && *r.stall_after < limit) {
    if (!send_all(fd, body, *r.stall_after)) return;
    sent = *r.stall_after;
    if (wait_stopping(r.stall)) return;
  }
  if (!send_all(fd, body + sent, limit - sent)) return;
  ::shutdown(fd, SHUT_WR);
  // Drain until the client closes, so it reads everything before the socket goes away.
  while (!stopping_) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 50);
    if (ready < 0) return;
    if (ready > 0 && ::recv(fd, buf, sizeof(buf), 0) <= 0) return;
  }
}

}  // namespace quelvo::testing
