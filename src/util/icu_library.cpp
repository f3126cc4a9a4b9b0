// ICU's common library, opened on first use rather than at program load: a headless start needs
// none of it, and mapping ICU and its data library cost a start some milliseconds. The program is
// linked against no ICU: the functions below carry the library's own (version-suffixed) names, as
// its headers spell them, and forward to it, so that callers use the ordinary C API. The library
// is opened by the first call; while it cannot be opened, every call gives its failure value (an
// error status, no property, an unassigned character) and the next call tries again.
// ICU's White_Space property has a table of its own in util/text.cpp, since trimming runs at
// start.
#include <dlfcn.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include <atomic>
#include <mutex>

namespace {

// Expands the argument first: `u_charType` becomes "u_charType_72" under ICU's renaming.
#define QUELVO_ICU_NAME_(x) #x
#define QUELVO_ICU_NAME(x) QUELVO_ICU_NAME_(x)

constexpr const char* kIcuLibraryFile = "libicuuc.so." QUELVO_ICU_NAME(U_ICU_VERSION_MAJOR_NUM);

struct IcuApi {
  decltype(&u_strToLower) str_to_lower;
  decltype(&u_hasBinaryProperty) has_binary_property;
  decltype(&u_charType) char_type;
  decltype(&ucnv_open) converter_open;
  decltype(&ucnv_close) converter_close;
  decltype(&ucnv_convert) convert;
};

std::atomic<const IcuApi*> ICU_API{nullptr};
std::mutex ICU_API_MUTEX;

template <typename F>
bool resolve(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

// The library's functions, or null when it cannot be opened (or lacks one of them).
const IcuApi* icu_api() {
  if (auto* api = ICU_API.load(std::memory_order_acquire)) return api;
  std::lock_guard lock(ICU_API_MUTEX);
  if (auto* api = ICU_API.load(std::memory_order_acquire)) return api;
  void* lib = ::dlopen(kIcuLibraryFile, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return nullptr;
  static IcuApi api;
  const bool complete =
      resolve(lib, QUELVO_ICU_NAME(u_strToLower), api.str_to_lower) &&
      resolve(lib, QUELVO_ICU_NAME(u_hasBinaryProperty), api.has_binary_property) &&
      resolve(lib, QUELVO_ICU_NAME(u_charType), api.char_type) &&
      resolve(lib, QUELVO_ICU_NAME(ucnv_open), api.converter_open) &&
      resolve(lib, QUELVO_ICU_NAME(ucnv_close), api.converter_close) &&
      resolve(lib, QUELVO_ICU_NAME(ucnv_convert), api.convert);
  if (!complete) {
    ::dlclose(lib);
    return nullptr;
  }
  ICU_API.store(&api, std::memory_order_release);
  return &api;
}

// Sets the failure every call without the library reports.
void set_missing(UErrorCode* status) {
  if (status && U_SUCCESS(*status)) *status = U_MISSING_RESOURCE_ERROR;
}

}  // namespace

extern "C" {

int32_t u_strToLower(UChar* dest, int32_t dest_capacity, const UChar* src, int32_t src_length,
                     const char* locale, UErrorCode* status) {
  auto* api = icu_api();
  if (!api) {
    set_missing(status);
    return 0;
  }
  return api->str_to_lower(dest, dest_capacity, src, src_length, locale, status);
}

UBool u_hasBinaryProperty(UChar32 c, UProperty which) {
  auto* api = icu_api();
  return api ? api->has_binary_property(c, which) : false;
}

int8_t u_charType(UChar32 c) {
  auto* api = icu_api();
  return api ? api->char_type(c) : static_cast<int8_t>(U_UNASSIGNED);
}

UConverter* ucnv_open(const char* name, UErrorCode* status) {
  auto* api = icu_api();
  if (!api) {
    set_missing(status);
    return nullptr;
  }
  return api->converter_open(name, status);
}

// Only reached with a converter, which only an opened library gives.
void ucnv_close(UConverter* converter) {
  if (auto* api = icu_api()) api->converter_close(converter);
}

int32_t ucnv_convert(const char* to_name, const char* from_name, char* target,
                     int32_t target_capacity, const char* source, int32_t source_length,
                     UErrorCode* status) {
  auto* api = icu_api();
  if (!api) {
    set_missing(status);
    return 0;
  }
  return api->convert(to_name, from_name, target, target_capacity, source, source_length, status);
}

}  // extern "C"
