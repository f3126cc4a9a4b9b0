#include "lib/tray.h"

#include <fmt/format.h>

#include "lib/microphone_selection.h"
#include "lib/pipeline.h"
#include "lib/recording.h"
#include "lib/run.h"
#include "log/log.h"

namespace quelvo::embedded {
// Generated from icons/tray-icon.png and icons/tray-icon-disabled.png.
std::span<const std::uint8_t> tray_icon_png();
std::span<const std::uint8_t> tray_icon_disabled_png();
}  // namespace quelvo::embedded

namespace quelvo {
namespace {

using log::kTargetApp;
using platform::MenuEntry;
using platform::MenuEntryKind;

constexpr std::string_view kMicrophoneUnavailableId = "microphone-unavailable";

MenuEntry item(std::string id, std::string text) {
  return MenuEntry{MenuEntryKind::Item, std::move(id), std::move(text)};
}

std::string microphone_text(const audio::AudioInputDevice& d) {
  if (d.detail && d.id == audio::kDefaultDeviceId)
    return fmt::format("System default ({})", *d.detail);
  if (d.detail == "Unavailable") return fmt::format("{} (Unavailable)", d.name);
  return d.name;
}

MenuEntry microphone_submenu(const AppState& state) {
  MenuEntry submenu{MenuEntryKind::Submenu, "microphone-submenu", "Microphone"};
  auto selection = get_microphone_selection_snapshot(*state.model_manager);
  if (!selection) {
    log::error(kTargetApp, "Failed to build microphone submenu: {}", selection.error());
    auto unavailable = item(std::string(kMicrophoneUnavailableId), "Unable to load microphones");
    unavailable.enabled = false;
    submenu.children.push_back(std::move(unavailable));
    return submenu;
  }
  for (const auto& d : selection->devices) {
    // A stored device that is not connected stays visible, marked and selectable.
    MenuEntry entry{MenuEntryKind::Check, d.id, microphone_text(d), d.is_available || d.is_selected,
                    d.is_selected};
    entry.exclusive = true;
    submenu.children.push_back(std::move(entry));
  }
  return submenu;
}

// Stores a choice made in the menu, then brings the menu and the pages up to date.
void choose_microphone(const AppHandle& app, const std::shared_ptr<AppState>& state,
                       std::optional<std::string> device) {
  // A choice that cannot be saved still holds for this run; the log says it was not saved.
  if (auto saved = state->model_manager->set_microphone_device(device); !saved) {
    log::error(kTargetApp, "Failed to set microphone device: {}", saved.error());
  }
  if (auto synced = sync_microphone_selection(app, state); !synced) {
    log::error(kTargetApp, "Failed to set microphone device: {}", synced.error());
    // The menu still shows the click (a desktop toggles the clicked item itself): rebuilt, it
    // shows the choice as it is stored.
    if (app.platform->status_bar->has_icon(kTrayId)) {
      rebuild_tray_menu(app, *state, state->app_enabled->load());
    }
  }
}

}  // namespace

std::span<const std::uint8_t> tray_icon_png() {
  return embedded::tray_icon_png();
}

platform::StatusIconImage tray_image(bool enabled) {
  // Named after the application's identifier, as its icon in the desktop's theme is.
  if (enabled) return {embedded::tray_icon_png(), "dev.quelvo.app-symbolic"};
  return {embedded::tray_icon_disabled_png(), "dev.quelvo.app-disabled-symbolic"};
}

Result<PngSize> decode_rgba_png_header(std::span<const std::uint8_t> png) {
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The signature, then the IHDR chunk: length, type, width, height, bit depth, colour type.
  if (png.size() < 33 || !std::equal(std::begin(kSignature), std::end(kSignature), png.begin())) {
    return fail("the icon image is not a PNG");
  }
  auto be32 = [&](std::size_t at) {
    return std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 |
           std::uint32_t{png[at + 2]} << 8 | png[at + 3];
  };
  if (be32(8) != 13 || std::string_view(reinterpret_cast<const char*>(&png[12]), 4) != "IHDR") {
    return fail("the icon image has no PNG header");
  }
  PngSize size{be32(16), be32(20)};
  if (png[24] != 8 || png[25] != 6) return fail("the icon image is not 8-bit RGBA");
  return size;
}

std::string tray_tooltip(bool enabled, std::string_view fn_label) {
  return enabled ? fmt::format("Quelvo \u2014 Press {} to talk", fn_label)
                 : std::string("Quelvo \u2014 Disabled");
}

namespace {
std::string fn_label(const AppHandle& app) {
  return app.platform->input ? app.platform->input->fn_key_names().label : std::string("fn");
}
}  // namespace

platform::Menu build_tray_menu(const AppState& state, bool enabled) {
  platform::Menu menu;
  menu.push_back(item("open", "Open Quelvo"));
  menu.push_back(item("toggle", enabled ? "Disable Quelvo" : "Enable Quelvo"));
  menu.push_back(microphone_submenu(state));
  menu.push_back(item("check_updates", "Check for updates..."));
  menu.push_back(MenuEntry{MenuEntryKind::Separator});
  menu.push_back(MenuEntry{MenuEntryKind::Quit, "", "Quit Quelvo"});
  return menu;
}

void rebuild_tray_menu(const AppHandle& app, const AppState& state, bool enabled) {
  auto& bar = *app.platform->status_bar;
  if (auto st = bar.set_menu(kTrayId, build_tray_menu(state, enabled)); !st) {
    log::error(kTargetApp, "Failed to rebuild tray menu: {}", st.error());
  }
  (void)bar.set_tooltip(kTrayId, tray_tooltip(enabled, fn_label(app)));
  (void)bar.set_image(kTrayId, tray_image(enabled));
}

Status setup_tray(const AppHandle& app, const std::shared_ptr<AppState>& state) {
  if (!app.platform->status_bar) return fail("this desktop has no status bar");
  // A microphone list that cannot be read yet (the audio system still starting) comes later. The
  // handler is in place before the menu first lists the microphones, so no announcement between
  // the two is missed.
  follow_microphone_changes(app, state);
  auto image = tray_image(true);
  TRY(decode_rgba_png_header(image.png));
  platform::StatusIconDesc desc{std::string(kTrayId), image, true,
                                tray_tooltip(true, fn_label(app)), build_tray_menu(*state, true)};
  desc.later_images.push_back(tray_image(false));
  // The handler holds the platform weakly: the platform holds the status bar, which holds it.
  std::weak_ptr<platform::Platform> weak = app.platform;
  TRY(app.platform->status_bar->create(desc, [weak, state](std::string_view id) {
    if (auto platform = weak.lock()) menu_event_handler(AppHandle{platform}, state, id);
  }));
  log::info(kTargetApp, "System tray icon created");
  return {};
}

void menu_event_handler(const AppHandle& app, const std::shared_ptr<AppState>& state,
                        std::string_view id) {
  if (id == "toggle") {
    set_app_enabled(app, state, !state->app_enabled->load(), SwitchedFrom::StatusBar);
  } else if (id == "open") {
    reveal_main_window(app, "tray menu");
  } else if (id == "check_updates") {
    reveal_main_window(app, "tray update check");
    app.shell().emit("check-for-updates", util::Json(nullptr));
    log::info(kTargetApp, "Check for updates triggered from tray menu");
  } else if (id == audio::kDefaultDeviceId) {
    choose_microphone(app, state, std::nullopt);
  } else if (id.starts_with(audio::kDeviceIdPrefix)) {
    choose_microphone(app, state, std::string(id.substr(audio::kDeviceIdPrefix.size())));
  }
}

void set_app_enabled(const AppHandle& app, const std::shared_ptr<AppState>& state, bool enabled,
                     SwitchedFrom from) {
  state->app_enabled->store(enabled);
  // Switching off drops a press in progress and ends a running recording the way a dismissal
  // does, so the microphone never keeps recording for a switched-off program. A dictation being
  // processed is void as well: its text is neither inserted nor shown.
  if (!enabled) {
    cancel_dictation_for_disabled_app(app, state);
    cancel_processing_and_hide(app, *state);
  }
  if (app.platform->status_bar && app.platform->status_bar->has_icon(kTrayId)) {
    rebuild_tray_menu(app, *state, enabled);
  } else if (from == SwitchedFrom::StatusBar) {
    log::warn(kTargetApp, "Tray 'main' not found");
  }
  app.shell().emit("app-enabled-changed", util::Json(enabled));
  const char* state_text = enabled ? "enabled" : "disabled";
  if (from == SwitchedFrom::StatusBar) {
    log::info(kTargetApp, "Quelvo {}", state_text);
  } else {
    log::info(kTargetApp, "Quelvo {} (from settings UI)", state_text);
  }
}

}  // namespace quelvo
