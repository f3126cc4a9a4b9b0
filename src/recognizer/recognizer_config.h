#pragma once
// The sherpa-onnx offline recognizer configuration for one model: the common values and the
// family's own record. The configuration points into texts that this object owns, so it is
// neither copied nor moved.
#include <sherpa-onnx/c-api/c-api.h>

#include <deque>
#include <string>

#include "recognizer/recognizer.h"

namespace quelvo::recognizer {

class OfflineConfig {
 public:
  explicit OfflineConfig(const ModelFiles& files);
  OfflineConfig(const OfflineConfig&) = delete;
  OfflineConfig& operator=(const OfflineConfig&) = delete;

  const SherpaOnnxOfflineRecognizerConfig& get() const { return config_; }

 private:
  const char* keep(const std::filesystem::path& path);

  std::deque<std::string> texts_;  // stable addresses
  SherpaOnnxOfflineRecognizerConfig config_;
};

}  // namespace quelvo::recognizer
