#pragma once
// A loopback HTTP/1.1 server for download and catalogue tests that can misbehave on purpose:
// drop the connection mid-body, stall, answer any status, ignore Range or answer the wrong
// Content-Range, redirect. It is written on plain sockets because each fault needs full control
// of the bytes on the wire (an HTTP library would apply ranges and lengths itself).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quelvo::testing {

struct HttpRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
  std::optional<std::uint64_t> range_start;    // from "Range: bytes=N-"
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const std::string> data = std::make_shared<std::string>();
  std::size_t offset = 0;
  std::size_t length = 0;
  bool send_length = true;  // a Content-Length header for the body
  // Faults while sending the body: stop after `drop_after` bytes (closing the connection), or
  // pause for `stall` after `stall_after` bytes.
  std::optional<std::size_t> drop_after;
  std::optional<std::size_t> stall_after;
  std::chrono::milliseconds stall{0};

  static HttpReply text(int status, std::string body);
  // The whole file, or from the request's range start with 206 and its Content-Range.
  static HttpReply file(std::shared_ptr<const std::string> data, const HttpRequest& req,
                        bool honour_range = true);
};

class FaultServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  explicit FaultServer(Handler handler);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path) const;
  // Requests seen so far, in order.
  std::vector<HttpRequest> requests();

 private:
  void accept_loop();
  void serve(int fd);
  bool wait_stopping(std::chrono::milliseconds d);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace quelvo::testing
