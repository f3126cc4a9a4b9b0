#pragma once
// The microphone list: the system default first, a chosen device that is missing, then every
// input device once, sorted by name without regard to case.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"
#include "util/json.h"

namespace quelvo::audio {

inline constexpr std::string_view kDefaultDeviceId = "microphone::default";
inline constexpr std::string_view kDeviceIdPrefix = "microphone::device::";

struct AudioInputDevice {
  std::string id;
  std::string name;
  std::optional<std::string> detail;
  bool is_selected = false;
  bool is_available = true;
  bool operator==(const AudioInputDevice&) const = default;
};

struct AudioInputSelectionState {
  std::vector<AudioInputDevice> devices;
  std::string selected_device_id;
  std::string selected_device_label;
  std::optional<std::string> selected_device_name;
  std::optional<std::string> default_device_name;
};

Result<AudioInputSelectionState> list_input_devices(const std::optional<std::string>& stored);

util::Json to_json(const AudioInputDevice& device);
util::Json to_json(const AudioInputSelectionState& state);

}  // namespace quelvo::audio
