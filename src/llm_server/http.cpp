/*
 * Runs one blocking HTTP exchange at a time on a libcurl easy handle that the client owns. A
 * request first resets the handle's options, then installs callbacks that write into locals of the
 * running call, so one client must not serve two threads at once. The callbacks stop a transfer
 * through their return value and leave flags behind. After the transfer, the POST path reads those
 * flags together with libcurl's result code to tell a refused peer, an abandoned request, an
 * oversized body and a transport failure apart.
 */
#include "llm_server/http.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

namespace quelvo::llm_server {
namespace {

// Threads that create their first clients together wait here until libcurl's global setup has
// finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// Reports the bytes as consumed; with no write callback, libcurl would print the body to stdout.
size_t discard(char*, size_t size, size_t n, void*) {
  return size * n;
}

struct BodySink {
  HttpResponse* response;
  std::size_t max_body;
};

// Stops the transfer (a short count makes libcurl abort it) once the body would pass its limit.
size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  std::string& body = sink->response->body;
  // The body never exceeds the limit, so this subtraction cannot wrap. With a limit of 10 and 8
  // bytes held, 2 more fit, while 3 stop the transfer and leave the 8 in place.
  if (size * n > sink->max_body - body.size()) {
    sink->response->too_large = true;
    return 0;
  }
  body.append(data, size * n);
  return size * n;
}

// Gets one header line per call, line ending included: "Content-Type: text/html\r\n" stores
// "text/html". A later matching line replaces an earlier one.
size_t header_line(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  constexpr std::string_view kName = "content-type:";
  if (line.size() > kName.size()) {
    bool match = true;
    for (std::size_t i = 0; i < kName.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) {
        match = false;
        break;
      }
    }
    if (match) {
      auto value = line.substr(kName.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() &&
             (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
      *static_cast<std::string*>(user) = std::string(value);
    }
  }
  // Lines that do not match must report their full length too, or libcurl would abort the
  // transfer.
  return size * n;
}

// Remembers the refusal, because libcurl gives the same result code for it as for an abandoned
// transfer.
struct SendCheck {
  const std::function<bool()>* may_send;
  bool refused = false;
};

int ask_may_send(void* user, char*, char*, int, int) {
  auto* check = static_cast<SendCheck*>(user);
  if ((*check->may_send)()) return CURL_PREREQFUNC_OK;
  check->refused = true;
  return CURL_PREREQFUNC_ABORT;
}

int ask_abandon(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const std::function<bool()>*>(user))() ? 1 : 0;
}

void common_options(CURL* h, const std::string& url, std::chrono::milliseconds timeout) {
  // Clears the pointers to the previous call's locals; live connections survive the reset.
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Matches every host, so proxy settings from the environment are ignored as well.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
}

}  // namespace

std::unique_ptr<HttpClient> HttpClient::create(std::string* error) {
  global_init();
  CURL* h = curl_easy_init();
  if (!h) {
    if (error) *error = "failed to initialise the HTTP client";
    return nullptr;
  }
  return std::unique_ptr<HttpClient>(new HttpClient(h));
}

HttpClient::~HttpClient() {
  curl_easy_cleanup(static_cast<CURL*>(handle_));
}

long HttpClient::get_status(const std::string& url, std::chrono::milliseconds timeout) {
  auto* h = static_cast<CURL*>(handle_);
  common_options(h, url, timeout);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  // An HTTP error such as 503 is a completed transfer and is returned as 503; a failed transfer
  // gives 0.
  if (curl_easy_perform(h) != CURLE_OK) return 0;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

Result<HttpResponse> HttpClient::post_json(const std::string& url, std::string_view body,
                                           std::chrono::milliseconds timeout, std::size_t max_body,
                                           std::string_view api_key,
                                           const std::function<bool()>& abandon,
                                           const std::function<bool()>& may_send) {
  auto* h = static_cast<CURL*>(handle_);
  common_options(h, url, timeout);
  HttpResponse response;
  BodySink sink{&response, max_body};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  if (!api_key.empty()) {
    headers = curl_slist_append(headers, ("Authorization: Bearer " + std::string(api_key)).c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl does not copy the body, so it must outlive the transfer; the explicit size is needed
  // because a string_view need not end in a null byte.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.content_type);
  if (abandon) {
    // The progress callback is off by default and would not be called without this.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, ask_abandon);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &abandon);
  }
  SendCheck check{&may_send};
  if (may_send) {
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, ask_may_send);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &check);
  }
  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  // The handle uses this list during the transfer, so it is freed only afterwards.
  curl_slist_free_all(headers);
  // Must come before the next check, which would report a refusal as abandoned.
  if (check.refused) return fail(std::string(kRefusedPeer));
  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(std::string(kAbandoned));
  if (rc != CURLE_OK) {
    // The stable description of the failure (the error buffer adds timings that vary).
    std::string description = curl_easy_strerror(rc);
    if (response.status == 0) return fail(description);
    // An oversized body ends up here too, with both `too_large` and `body_error` set, so callers
    // need to look at `too_large` first.
    response.body_error = description;
  }
  return response;
}

}  // namespace quelvo::llm_server
