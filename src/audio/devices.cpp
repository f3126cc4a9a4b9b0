/*
 * Builds the microphone picker's state from the audio host's device list and the stored choice,
 * and turns that state into JSON. The list is rebuilt on each call and nothing is cached here. The
 * stored value is a device name, and an entry's id is that name behind a prefix, so a choice is
 * matched by name alone. A missing host or a failed enumeration is an error, while a stored device
 * that is gone is still listed.
 */
#include "audio/devices.h"

#include <algorithm>

#include "platform/platform.h"
#include "util/text.h"

namespace quelvo::audio {
namespace {

util::Json optional_text(const std::optional<std::string>& v) {
  // An absent value becomes an explicit null, so its key stays in the object.
  return v ? util::Json(*v) : util::Json(nullptr);
}

}  // namespace

Result<AudioInputSelectionState> list_input_devices(const std::optional<std::string>& stored) {
  auto host = platform::current().audio_host;
  if (!host) return fail("Failed to enumerate input devices: no audio host");
  std::optional<std::string> default_name;
  if (auto d = host->default_input_device()) default_name = d->name;
  // Where the default leads: a device of the list, or unknown when the default is the sound
  // system's own name for its routing (ALSA's "default"), which is never shown as its detail.
  auto target = default_name ? host->default_input_target() : std::nullopt;

  auto all = host->devices();
  if (!all) return fail("Failed to enumerate input devices: " + all.error());
  std::vector<std::string> names;
  for (const auto& d : *all) {
    if (!d.supports_input || !d.name) continue;
    // Names identify devices here, so two devices of the same name share one entry.
    if (std::ranges::find(names, *d.name) == names.end()) names.push_back(*d.name);
  }
  // Each name is paired with its lowercased form, so "USB Mic" sorts as "usb mic" but is shown as
  // written.
  std::vector<std::pair<std::string, std::string>> keyed;
  for (auto& n : names) keyed.emplace_back(util::to_lower(n), n);
  std::ranges::stable_sort(keyed, {}, &std::pair<std::string, std::string>::first);

  AudioInputSelectionState state;
  state.devices.push_back(
      {std::string(kDefaultDeviceId), "System default", target, !stored.has_value(), true});
  // Keeps the choice visible, so that selected_device_id has an entry in the list even while the
  // device is unplugged.
  if (stored && std::ranges::find(names, *stored) == names.end()) {
    state.devices.push_back(
        {std::string(kDeviceIdPrefix) + *stored, *stored, "Unavailable", true, false});
  }
  for (const auto& [_, name] : keyed) {
    std::optional<std::string> detail;
    // The routing name itself only repeats the system-default entry, unless it is the choice.
    if (default_name && !target && name == *default_name && stored != name) continue;
    if (target && name == *target) detail = "Current system default";
    state.devices.push_back(
        {std::string(kDeviceIdPrefix) + name, name, detail, stored && *stored == name, true});
  }
  state.selected_device_id =
      stored ? std::string(kDeviceIdPrefix) + *stored : std::string(kDefaultDeviceId);
  // Without a stored choice the label names the device the default leads to, when that is known.
  state.selected_device_label = stored ? *stored : target.value_or("System default");
  state.selected_device_name = stored;
  state.default_device_name = default_name;
  return state;
}

util::Json to_json(const AudioInputDevice& d) {
  util::Json j = util::Json::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["detail"] = optional_text(d.detail);
  j["is_selected"] = d.is_selected;
  j["is_available"] = d.is_available;
  return j;
}

util::Json to_json(const AudioInputSelectionState& s) {
  util::Json devices = util::Json::array();
  for (const auto& d : s.devices) devices.push_back(to_json(d));
  util::Json j = util::Json::object();
  j["devices"] = std::move(devices);
  j["selected_device_id"] = s.selected_device_id;
  j["selected_device_label"] = s.selected_device_label;
  j["selected_device_name"] = optional_text(s.selected_device_name);
  j["default_device_name"] = optional_text(s.default_device_name);
  return j;
}

}  // namespace quelvo::audio
