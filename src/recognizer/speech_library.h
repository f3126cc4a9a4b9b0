#pragma once
// The speech library: sherpa-onnx's C API, with ONNX Runtime beneath it, opened on first use
// rather than at program load, so that a start without a speech model never maps either. The
// functions are those of the C header, reached through pointers resolved from the library.
#include <sherpa-onnx/c-api/c-api.h>

#include <filesystem>
#include <string_view>

#include "util/expected.h"

namespace quelvo::recognizer {

inline constexpr std::string_view kSpeechLibraryFile = "libsherpa-onnx-c-api.so";

struct SpeechApi {
  decltype(&SherpaOnnxCreateOfflineRecognizer) create_offline_recognizer;
  decltype(&SherpaOnnxDestroyOfflineRecognizer) destroy_offline_recognizer;
  decltype(&SherpaOnnxCreateOfflineStream) create_offline_stream;
  decltype(&SherpaOnnxDestroyOfflineStream) destroy_offline_stream;
  decltype(&SherpaOnnxAcceptWaveformOffline) accept_waveform_offline;
  decltype(&SherpaOnnxDecodeOfflineStream) decode_offline_stream;
  decltype(&SherpaOnnxGetOfflineStreamResultAsJson) get_offline_stream_result_as_json;
  decltype(&SherpaOnnxDestroyOfflineStreamResultJson) destroy_offline_stream_result_json;
  decltype(&SherpaOnnxGetVersionStr) get_version_str;
};

// Opens the library file in `dir` (ONNX Runtime is found beside it) and resolves every function;
// "Failed to load the speech library: {reason}" otherwise. An opened library stays loaded for
// the rest of the process.
Result<SpeechApi> open_speech_library(const std::filesystem::path& dir);

// The process's speech library, from the executable's folder: opened by the first call that
// needs it, the same one for every later call. A failure is not kept, so a later call tries
// again (after the files were put back, say).
Result<const SpeechApi*> speech_api();

}  // namespace quelvo::recognizer
