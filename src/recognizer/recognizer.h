#pragma once
// RecognizerManager: the speech recognizer behind one mutex (AppState's `recognizer`), which
// callers hold for a whole load or decode. A model counts as loaded exactly while the engine
// handle is present.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quelvo::recognizer {

inline constexpr std::string_view kTarget = "quelvo_app_lib::recognizer";

class RecognizerManager {
 public:
  RecognizerManager() = default;
  RecognizerManager(const RecognizerManager&) = delete;
  RecognizerManager& operator=(const RecognizerManager&) = delete;

  bool is_loaded() const { return engine_ != nullptr; }
  const std::optional<std::string>& model_id() const { return model_id_; }

  // Tests of the dictation flow that need a "loaded" model without a real engine behind it.
  void set_engine_for_testing(std::shared_ptr<void> engine, std::string model_id) {
    engine_ = std::move(engine);
    model_id_ = std::move(model_id);
  }

  // Destroys the engine handle; no model is current afterwards.
  void unload() {
    engine_.reset();
    model_id_.reset();
  }

 private:
  // The engine handle (the offline recognizer of the loaded model); none while nothing is loaded.
  std::shared_ptr<void> engine_;
  std::optional<std::string> model_id_;
};

}  // namespace quelvo::recognizer
