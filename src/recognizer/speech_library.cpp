/*
 * Binds the C functions of the speech library at run time and hands out one shared table of them.
 * open_speech_library does the dlopen and dlsym work for a given folder and touches no shared
 * state. speech_api adds the lock, picks the folder and stores the finished table. A table is
 * returned only when every entry resolved, so callers need no null checks on its pointers.
 */
#include "recognizer/speech_library.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "log/log.h"
#include "platform/os.h"
#include "recognizer/recognizer.h"
#include "util/text.h"

namespace quelvo::recognizer {
namespace {

std::string load_error(std::string_view reason) {
  return fmt::format("Failed to load the speech library: {}", reason);
}

std::mutex SPEECH_LIBRARY_LOCK;
// Empty until an open succeeds and not assigned again after that, so the pointers speech_api
// returns stay valid once the lock is released.
std::optional<SpeechApi> SPEECH_LIBRARY;

}  // namespace

Result<SpeechApi> open_speech_library(const std::filesystem::path& dir) {
  const auto file = dir / kSpeechLibraryFile;
  // RTLD_NOW: a missing symbol fails here, not in the middle of a load.
  void* lib = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    // dlerror may return null; the file's path then stands in as the reason.
    const char* why = ::dlerror();
    return fail(load_error(why ? why : util::utf8_lossy(file.native())));
  }
  SpeechApi api{};
  bool missing = false;
  std::string which;
  // The cast takes its type from the slot, which the C header declares. After a failure the
  // lookups go on, but `which` keeps the first missing name for the message.
  auto resolve = [&](auto& slot, const char* symbol) {
    void* p = ::dlsym(lib, symbol);
    if (!p) {
      if (!missing) which = symbol;
      missing = true;
      return;
    }
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(p);
  };
  resolve(api.create_offline_recognizer, "SherpaOnnxCreateOfflineRecognizer");
  resolve(api.destroy_offline_recognizer, "SherpaOnnxDestroyOfflineRecognizer");
  resolve(api.create_offline_stream, "SherpaOnnxCreateOfflineStream");
  resolve(api.destroy_offline_stream, "SherpaOnnxDestroyOfflineStream");
  resolve(api.accept_waveform_offline, "SherpaOnnxAcceptWaveformOffline");
  resolve(api.decode_offline_stream, "SherpaOnnxDecodeOfflineStream");
  resolve(api.get_offline_stream_result_as_json, "SherpaOnnxGetOfflineStreamResultAsJson");
  resolve(api.destroy_offline_stream_result_json, "SherpaOnnxDestroyOfflineStreamResultJson");
  resolve(api.get_version_str, "SherpaOnnxGetVersionStr");
  // Only this path closes the library: on success the handle is dropped unclosed, because the
  // table's pointers lead into the mapped code.
  if (missing) {
    ::dlclose(lib);
    return fail(
        load_error(fmt::format("{} has no function {}", util::utf8_lossy(file.native()), which)));
  }
  return api;
}

Result<const SpeechApi*> speech_api() {
  // Held through the open as well, so threads that race on the first call wait for one attempt
  // instead of each opening the library.
  std::lock_guard lock(SPEECH_LIBRARY_LOCK);
  if (SPEECH_LIBRARY) return &*SPEECH_LIBRARY;
  auto exe = platform::XdgOs().executable_path();
  Result<SpeechApi> api =
      exe ? open_speech_library(exe->parent_path())
          : fail(load_error(fmt::format("the program's folder is unknown: {}", exe.error())));
  if (!api) {
    // A broken installation rather than a fault of the model, so it is logged here as well.
    log::error(kTarget, "{}", api.error());
    return fail(api.error());
  }
  SPEECH_LIBRARY = *api;
  log::info(kTarget, "Speech library {} loaded", SPEECH_LIBRARY->get_version_str());
  return &*SPEECH_LIBRARY;
}

}  // namespace quelvo::recognizer
