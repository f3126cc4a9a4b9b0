// libcurl, opened on first use rather than at program load. libcurl brings some twenty libraries
// with it (TLS, Kerberos, LDAP, SSH, IDN), and mapping and relocating them cost a start more
// than everything else together, although a start without a network need makes no request
// before the run loop. The program is linked against no libcurl: the functions below carry the
// names of the library's own and forward to it, so that callers use the ordinary C API. The
// library is opened by the first call; while it cannot be opened, the calls that create
// something give their failure value (a null handle, CURLE_FAILED_INIT) and the next call tries
// again. The others are only reached with a handle, so with the library open.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <mutex>

namespace {

constexpr const char* kCurlLibraryFile = "libcurl.so.4";

struct CurlApi {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_free) free;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
};

std::atomic<const CurlApi*> CURL_API{nullptr};
std::mutex CURL_API_MUTEX;

template <typename F>
bool resolve(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

// The library's functions, or null when it cannot be opened (or lacks one of them).
const CurlApi* curl_api() {
  if (auto* api = CURL_API.load(std::memory_order_acquire)) return api;
  std::lock_guard lock(CURL_API_MUTEX);
  if (auto* api = CURL_API.load(std::memory_order_acquire)) return api;
  void* lib = ::dlopen(kCurlLibraryFile, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return nullptr;
  static CurlApi api;
  const bool complete =
      resolve(lib, "curl_global_init", api.global_init) &&
      resolve(lib, "curl_easy_init", api.easy_init) &&
      resolve(lib, "curl_easy_cleanup", api.easy_cleanup) &&
      resolve(lib, "curl_easy_reset", api.easy_reset) &&
      resolve(lib, "curl_easy_setopt", api.easy_setopt) &&
      resolve(lib, "curl_easy_getinfo", api.easy_getinfo) &&
      resolve(lib, "curl_easy_perform", api.easy_perform) &&
      resolve(lib, "curl_easy_strerror", api.easy_strerror) &&
      resolve(lib, "curl_free", api.free) && resolve(lib, "curl_slist_append", api.slist_append) &&
      resolve(lib, "curl_slist_free_all", api.slist_free_all) &&
      resolve(lib, "curl_url", api.url) && resolve(lib, "curl_url_cleanup", api.url_cleanup) &&
      resolve(lib, "curl_url_set", api.url_set) && resolve(lib, "curl_url_get", api.url_get);
  if (!complete) {
    ::dlclose(lib);
    return nullptr;
  }
  CURL_API.store(&api, std::memory_order_release);
  return &api;
}

// Only reached with a handle, which only an opened library gives.
const CurlApi& opened() {
  return *CURL_API.load(std::memory_order_acquire);
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  auto* api = curl_api();
  return api ? api->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  auto* api = curl_api();
  return api ? api->easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
  if (curl) opened().easy_cleanup(curl);
}

void curl_easy_reset(CURL* curl) {
  opened().easy_reset(curl);
}

// Every option takes one argument, whose type the option's number range gives (as libcurl itself
// reads it).
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  const auto setopt = opened().easy_setopt;
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = setopt(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = setopt(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = setopt(curl, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = setopt(curl, option, va_arg(args, curl_off_t));
  } else {
    rc = setopt(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

// Every piece of information is written through one pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return opened().easy_getinfo(curl, info, out);
}

CURLcode curl_easy_perform(CURL* curl) {
  return opened().easy_perform(curl);
}

const char* curl_easy_strerror(CURLcode code) {
  auto* api = curl_api();
  return api ? api->easy_strerror(code) : "Failed initialization";
}

void curl_free(void* p) {
  if (p) opened().free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  auto* api = curl_api();
  return api ? api->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (list) opened().slist_free_all(list);
}

CURLU* curl_url() {
  auto* api = curl_api();
  return api ? api->url() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
  if (url) opened().url_cleanup(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
  return opened().url_set(url, part, content, flags);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
  return opened().url_get(url, part, content, flags);
}

}  // extern "C"
