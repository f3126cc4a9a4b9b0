#pragma once
// A small blocking HTTP client over libcurl for the catalogue request and model downloads: time
// limits for the connection, the response head, the gap between two body chunks and the whole
// exchange, redirects, a streamed body, and a cancel check.
//
// Only HTTPS is spoken with other hosts. Plain HTTP is accepted only for loopback addresses (the
// test servers), and a redirect never leaves HTTPS once it was used.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace quelvo::model_manager::http {

using Millis = std::chrono::milliseconds;

struct Head {
  long status = 0;
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> content_range;  // the raw header value
};

struct Request {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<Millis> connect_timeout;
  std::optional<Millis> head_timeout;   // from the start until the final response head
  std::optional<Millis> body_timeout;   // from the head until the end of the body
  std::optional<Millis> stall_timeout;  // longest gap between two body chunks
  std::optional<Millis> total_timeout;  // the whole exchange
  int max_redirects = 10;
  // A CA bundle to trust instead of the system's (empty: the system's).
  std::string ca_file;
  std::size_t buffer_size = 0;  // 0: libcurl's default
  // Called once with the final response head; false stops the exchange.
  std::function<bool(const Head&)> on_head;
  // Called for each body chunk; false stops the exchange.
  std::function<bool(std::string_view)> on_chunk;
  // Polled before each chunk and while waiting; true stops the exchange.
  std::function<bool()> cancelled;
};

enum class End {
  Complete,     // the body ended normally
  Failed,       // the client reported an error (`error` holds its text)
  HeadTimeout,  // no response head within head_timeout
  BodyTimeout,  // the body did not end within body_timeout / total_timeout
  Stalled,      // no chunk within stall_timeout
  StoppedByHead,
  StoppedByChunk,
  Cancelled,
};

struct Outcome {
  End end = End::Complete;
  bool head_received = false;
  std::string error;
};

// Whether the URL may be fetched: https, or http to a loopback host.
Status check_url(std::string_view url);

// The schemes a redirect may lead to from `url`: "https" once HTTPS is used, "http,https" from a
// plain HTTP (loopback) address.
std::string_view redirect_protocols(std::string_view url);

// Runs one exchange to its end. Fails only when the client cannot be built or the URL is refused.
Result<Outcome> perform(const Request& request);

struct Response {
  long status = 0;
  std::string body;
};

// A GET that collects the whole body.
Result<Response> get(std::string url, std::optional<Millis> head_timeout,
                     std::optional<Millis> body_timeout, std::optional<Millis> total_timeout);

}  // namespace quelvo::model_manager::http
