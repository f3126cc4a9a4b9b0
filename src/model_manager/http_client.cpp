/*
 * Runs a single blocking HTTP exchange over libcurl and hands the answer to the caller's hooks as
 * it arrives. perform checks the address and sets up the handle; libcurl then calls on_header,
 * on_body and on_progress from inside curl_easy_perform, and the three share one Exchange on
 * perform's stack. A callback that ends the exchange must record the reason in `stop` before it
 * returns its abort value, because perform reads the ending from there. get builds on perform with
 * hooks that collect the status and the body in memory.
 */
#include "model_manager/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include <fmt/format.h>

namespace quelvo::model_manager::http {
namespace {

using Clock = std::chrono::steady_clock;

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// The local static is initialised once, even when several threads arrive together. It must run
// before the first easy handle is made, since curl_easy_init would otherwise do the global set-up
// itself, which is not thread-safe in every build of libcurl.
void ensure_global_init() {
  static CurlInit init;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative values, which a plain char can hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Line ends are cut only at the back. The bare "\r\n" that closes a head becomes empty, which
// on_header relies on.
std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// Exact matches only, so the caller passes the host in lower case and without a port. The IPv6
// address is accepted with and without brackets.
bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

struct Scheme {
  std::string scheme;
  std::string host;
};

// Uses libcurl's own URL parser, so the scheme and host checked are read the way the transfer
// reads them. A missing part is left empty.
Result<Scheme> parse_url(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return fail("out of memory");
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return fail(fmt::format("invalid URL: {}", url));
  }
  char* scheme = nullptr;
  char* host = nullptr;
  Scheme out;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) out.scheme = lower(scheme);
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) out.host = lower(host);
  // The strings belong to libcurl and were copied by lower; curl_free accepts the null left by a
  // failed call.
  curl_free(scheme);
  curl_free(host);
  return out;
}

// Everything the libcurl callbacks share for one exchange.
struct Exchange {
  const Request* request = nullptr;
  CURL* curl = nullptr;
  Clock::time_point started;
  // Set when the final head ends, so it means something only once head_received is true.
  Clock::time_point head_at;
  // Starts at the end of the head, so the stall limit also covers the wait for the first chunk.
  Clock::time_point last_chunk;
  Outcome outcome;
  std::optional<End> stop;  // why a callback stopped the exchange

  // The head being read; a redirect's or an interim head is discarded at its end.
  Head head;
  bool has_location = false;

  // An unset limit is never over; reaching the limit exactly counts as over.
  bool over(std::optional<Millis> limit, Clock::time_point since, Clock::time_point now) const {
    return limit && now - since >= *limit;
  }
};

// libcurl passes one whole header line per call, and any return value other than its length aborts
// the transfer. With a 302 followed by a 200, the first head is dropped at its blank line and
// on_head sees only the second.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // Every status line starts afresh, so that no length or location of an earlier head leaks into
    // the next.
    ex.head = Head{};
    ex.has_location = false;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // For "HTTP/1.1 206 Partial Content" the three characters after the first space give 206.
      ex.head.status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    }
    return len;
  }
  std::string_view body = trim_ws(line);
  if (body.empty()) {
    const long st = ex.head.status;
    const bool interim = st >= 100 && st < 200;
    // A 3xx answer without a Location, such as 304, is not followed and counts as the final head.
    const bool redirect = st >= 300 && st < 400 && ex.has_location;
    if (interim || redirect) return len;
    ex.outcome.head_received = true;
    ex.head_at = Clock::now();
    ex.last_chunk = ex.head_at;
    // The final address must obey the same rule as the first one.
    char* effective = nullptr;
    curl_easy_getinfo(ex.curl, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective && !check_url(effective)) {
      ex.stop = End::Failed;
      ex.outcome.error = fmt::format("redirected to a refused address: {}", effective);
      return 0;
    }
    if (ex.request->on_head && !ex.request->on_head(ex.head)) {
      ex.stop = End::StoppedByHead;
      return 0;
    }
    return len;
  }
  auto colon = body.find(':');
  if (colon == std::string_view::npos) return len;
  // Header names are case-insensitive, so they are lowered before the comparisons.
  std::string key = lower(trim_ws(body.substr(0, colon)));
  std::string_view value = trim_ws(body.substr(colon + 1));
  if (key == "content-length") {
    std::uint64_t v = 0;
    bool ok = !value.empty();
    // Builds the number digit by digit, "206" as 2, 20, 206. An empty value or one with any other
    // character leaves the length unset instead of half read.
    for (char c : value) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok) ex.head.content_length = v;
  } else if (key == "content-range") {
    ex.head.content_range = std::string(value);
  } else if (key == "location") {
    ex.has_location = true;
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t len = size * n;
  // Asked before the chunk is delivered, so on_chunk gets no data once cancellation has been seen.
  if (ex.request->cancelled && ex.request->cancelled()) {
    ex.stop = End::Cancelled;
    return 0;
  }
  if (!ex.outcome.head_received) return len;  // a redirect's body
  ex.last_chunk = Clock::now();
  if (ex.request->on_chunk && !ex.request->on_chunk(std::string_view(data, len))) {
    ex.stop = End::StoppedByChunk;
    return 0;
  }
  return len;
}

// libcurl calls this regularly even while no data moves, which is what lets a silent connection
// time out or be cancelled. A nonzero result aborts. The limits are thus noticed at the next call,
// not to the millisecond.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& ex = *static_cast<Exchange*>(user);
  const Request& r = *ex.request;
  const auto now = Clock::now();
  if (r.cancelled && r.cancelled()) {
    ex.stop = End::Cancelled;
    return 1;
  }
  if (ex.over(r.total_timeout, ex.started, now)) {
    // The total limit runs from the start of the exchange; the phase it expires in decides which
    // ending is reported.
    ex.stop = ex.outcome.head_received ? End::BodyTimeout : End::HeadTimeout;
    return 1;
  }
  if (!ex.outcome.head_received) {
    if (ex.over(r.head_timeout, ex.started, now)) {
      ex.stop = End::HeadTimeout;
      return 1;
    }
    // The body and stall clocks have not started yet, so their checks must not be reached.
    return 0;
  }
  // This limit caps the whole body even while data flows; the one below restarts with each chunk.
  if (ex.over(r.body_timeout, ex.head_at, now)) {
    ex.stop = End::BodyTimeout;
    return 1;
  }
  if (ex.over(r.stall_timeout, ex.last_chunk, now)) {
    ex.stop = End::Stalled;
    return 1;
  }
  return 0;
}

}  // namespace

Status check_url(std::string_view url) {
  TRY_ASSIGN(Scheme s, parse_url(url));
  if (s.scheme == "https") return {};
  if (s.scheme == "http" && is_loopback_host(s.host)) return {};
  return fail(fmt::format("only HTTPS addresses are allowed: {}", url));
}

// An address that cannot be parsed gets the narrower list.
std::string_view redirect_protocols(std::string_view url) {
  auto s = parse_url(url);
  return s && s->scheme == "http" ? "http,https" : "https";
}

// An error result means that the exchange could not be set up. Once it has started, failures,
// timeouts and stops come back as an Outcome with its `end` set.
Result<Outcome> perform(const Request& request) {
  ensure_global_init();
  TRY(check_url(request.url));
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return fail("the HTTP client could not be initialised");
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& h : request.headers) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (!next) return fail("out of memory");
    // The append returns the head of the same list, so the old pointer is released first; a reset
    // alone would free the list it is about to hold. When the append fails, the old list is still
    // owned and freed.
    headers.release();
    headers.reset(next);
  }

  Exchange ex;
  ex.request = &request;
  ex.curl = curl.get();
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which is unsafe with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Plain HTTP only ever between loopback addresses; elsewhere every hop stays on HTTPS.
  const std::string redirects(redirect_protocols(request.url));
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, redirects.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  if (request.connect_timeout) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout->count()));
  }
  if (request.buffer_size)
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(request.buffer_size));
  // libcurl keeps the pointer and does not copy the list, so `headers` must live until the
  // transfer ends.
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (!request.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  // Progress calls are off by default; without this line on_progress would not run.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);

  ex.started = Clock::now();
  CURLcode rc = curl_easy_perform(c);
  // Looked at before rc: a callback that aborts makes libcurl return an error of its own, which
  // would hide the real reason.
  if (ex.stop) {
    ex.outcome.end = *ex.stop;
  } else if (rc != CURLE_OK) {
    ex.outcome.end = End::Failed;
    ex.outcome.error = curl_easy_strerror(rc);
  } else {
    ex.outcome.end = End::Complete;
  }
  return ex.outcome;
}

// An HTTP error status such as 404 is still a Response, so callers must check `status` themselves.
Result<Response> get(std::string url, std::optional<Millis> head_timeout,
                     std::optional<Millis> body_timeout, std::optional<Millis> total_timeout) {
  Response response;
  Request r;
  r.url = std::move(url);
  r.head_timeout = head_timeout;
  r.body_timeout = body_timeout;
  r.total_timeout = total_timeout;
  r.on_head = [&](const Head& h) {
    response.status = h.status;
    return true;
  };
  r.on_chunk = [&](std::string_view chunk) {
    response.body.append(chunk);
    return true;
  };
  TRY_ASSIGN(Outcome o, perform(r));
  switch (o.end) {
    case End::Complete:
      return response;
    case End::HeadTimeout:
    case End::BodyTimeout:
    case End::Stalled:
      return fail("operation timed out");
    default:
      return fail(o.error.empty() ? std::string("request failed") : o.error);
  }
}

}  // namespace quelvo::model_manager::http
