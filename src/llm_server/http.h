#pragma once
// A small blocking HTTP client over libcurl for the loopback server: one easy handle per client,
// no proxy (the server is always on 127.0.0.1), no signals.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.h"

namespace quelvo::llm_server {

// The failure of a request whose `abandon` answered true.
inline constexpr std::string_view kAbandoned = "abandoned";
// The failure of a request whose `may_send` answered false once it was connected.
inline constexpr std::string_view kRefusedPeer = "refused peer";

struct HttpResponse {
  long status = 0;
  std::string content_type;  // the Content-Type header's value, if any
  std::string body;
  // Set when the transfer failed after the status had arrived (the body could not be read).
  std::optional<std::string> body_error;
  // The body grew past the limit of the request, which then stopped receiving it.
  bool too_large = false;
};

class HttpClient {
 public:
  // None when libcurl cannot create a handle; `error` then says why.
  static std::unique_ptr<HttpClient> create(std::string* error = nullptr);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET on a connection of its own, closed once the answer is in: the status, or 0 when no
  // status arrived within `timeout` (the body is not kept). A kept-alive connection would make
  // the server look at it many times a second while it waits for the next request.
  long get_status(const std::string& url, std::chrono::milliseconds timeout);

  // POST of a JSON body. Fails with the transport's description when no status arrived;
  // `timeout` (0: none) bounds the whole exchange. A response body longer than `max_body` bytes
  // is not received further: the response then has `too_large` set. A non-empty `api_key` goes
  // as "Authorization: Bearer <api_key>". `abandon`, when given, is asked about once a second
  // (and whenever data moves); once it answers true the exchange ends with kAbandoned.
  // `may_send`, when given, is asked once the connection is made and before any byte of the
  // request goes out; when it answers false nothing is sent and the exchange ends with
  // kRefusedPeer.
  Result<HttpResponse> post_json(const std::string& url, std::string_view body,
                                 std::chrono::milliseconds timeout, std::size_t max_body,
                                 std::string_view api_key,
                                 const std::function<bool()>& abandon = {},
                                 const std::function<bool()>& may_send = {});

 private:
  explicit HttpClient(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace quelvo::llm_server
