// The checks in front of the backends' facility implementations.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "platform/audio_host.h"
#include "platform/global_shortcut.h"
#include "platform/input.h"
#include "platform/opener.h"
#include "platform/panel.h"
#include "platform/pasteboard.h"
#include "platform/permissions.h"
#include "platform/status_bar.h"
#include "platform/workspace.h"
#include "util/text.h"

namespace quelvo::platform {

std::expected<void, TapFailure> Input::run_modifier_tap(TapCallback callback,
                                                        std::function<void()> installed) {
  // An empty callback comes back as CreateTap, a value the backend may also return, and the
  // backend is not called.
  if (!callback) return std::unexpected(TapFailure::CreateTap);
  // Calling an empty std::function throws std::bad_function_call, so a no-op stands in and
  // backends can call `installed` without testing it.
  if (!installed) installed = [] {};
  return run_modifier_tap_impl(std::move(callback), std::move(installed));
}

Status GlobalShortcut::register_shortcut(std::string_view text, ShortcutHandler handler) {
  if (!handler) return fail("a shortcut needs a handler");
  return register_impl(text, std::move(handler));
}

// Fallback for a backend that doesn't override it: nothing is posted, and the error names the key
// code but neither the direction nor the flags.
Status Input::post_key_event_impl(std::uint16_t key_code, bool, std::uint64_t) {
  return fail(fmt::format("failed to create key event for key code {}", key_code));
}

// Default built on items_impl, for backends without a direct way to read text. The first match in
// item order wins; an unreadable pasteboard and one without text both give none.
std::optional<std::string> Pasteboard::plain_text_impl() {
  auto items = items_impl();
  if (!items) return std::nullopt;
  for (const auto& item : *items) {
    for (const auto& e : item) {
      // A string entry without data doesn't end the search: later entries and later items still
      // get their turn.
      if (e.type == kPasteboardTypeString && e.data) return e.data;
    }
  }
  return std::nullopt;
}

bool Workspace::activate_application(std::string_view bundle_id) {
  if (bundle_id.empty()) return false;
  return activate_application_impl(bundle_id);
}

namespace {
// Shared by the Panel methods below, which hand the label on unchanged. It tests for emptiness
// only, not whether a window of that label exists.
Status check_label(std::string_view label) {
  if (label.empty()) return fail("window label is empty");
  return {};
}
}  // namespace

Status Panel::promote(std::string_view label) {
  TRY(check_label(label));
  return promote_impl(label);
}
Status Panel::configure(std::string_view label, const PanelConfig& config) {
  TRY(check_label(label));
  return configure_impl(label, config);
}
Result<NativeWindowState> Panel::native_window(std::string_view label) {
  TRY(check_label(label));
  return native_window_impl(label);
}
Status Panel::set_native_window(std::string_view label, const NativeWindowState& state) {
  TRY(check_label(label));
  return set_native_window_impl(label, state);
}
Status Panel::order_front_regardless(std::string_view label) {
  TRY(check_label(label));
  return order_front_regardless_impl(label);
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy matching with one back-track point: the last "*" seen and where its run ends now.
  std::size_t p = 0, t = 0;
  // Example: "a*bc" against "abxbc". The star is met at t = 1, "b" matches, then "c" fails on "x".
  // The star takes over "b", then "x", and matching restarts at t = 3, where "bc" fits and both
  // strings end together.
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // The star is tested before the literal comparison, so a "*" in the text can't use up the
    // pattern's star as a plain character: "*" has to match "*a" too.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // The star swallows one more character and the pattern restarts just behind it. Earlier
      // stars need no second look, since the latest one can absorb whatever they could. `resume`
      // grows each time, so the loop ends.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // What is left of the pattern must have been stars, which match nothing: "ab*" accepts "ab",
  // while "abc" stops at p = 2 and is refused.
  return p == pattern.size();
}

Status Opener::open_url(std::string_view url) {
  // The bytes are read as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be
  // negative and count as control characters. This runs before the scope check because a "*" there
  // matches control characters too.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      return fail(fmt::format("Not allowed to open url {}: it contains a control character",
                              util::debug_quote(url)));
    }
  }
  for (std::string_view pattern : kOpenerScope) {
    // One matching pattern is enough. The pattern has to cover the whole URL, and letters are
    // compared with their case.
    if (glob_match(pattern, url)) return open_url_impl(url);
  }
  return fail(fmt::format("Not allowed to open url {}", url));
}

std::string_view permission_name(Permission permission) {
  // Any value but Accessibility reads as Microphone, here and in permission_guidance, so a further
  // permission needs a branch in both.
  return permission == Permission::Accessibility ? "Accessibility" : "Microphone";
}

std::string_view permission_guidance(Permission permission) {
  if (permission == Permission::Accessibility) {
    return "Quelvo reads the focused text field through the desktop's accessibility bus. Turn on "
           "assistive technologies in your desktop's accessibility settings (the at-spi2-core "
           "package must be installed), then log out and back in.";
  }
  return "Quelvo could not open a microphone. Connect an input device, check in your sound "
         "settings that it is selected and not muted, and make sure your user may use audio "
         "devices.";
}

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I24:
      return "I24";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
  }
  // Reached only by a value that is none of the cases above. With no default label, compilers can
  // warn when an enumerator lacks its case.
  return "F32";
}

Result<StreamConfig> AudioHost::default_input_config(const AudioDevice& device) {
  if (!device.supports_input) return fail("the device does not support input");
  return default_input_config_impl(device);
}

Result<std::unique_ptr<InputStream>> AudioHost::build_input_stream(const AudioDevice& device,
                                                                   const StreamConfig& config,
                                                                   InputCallbacks callbacks) {
  if (config.channels == 0) return fail("the stream needs at least one channel");
  if (config.sample_rate == 0) return fail("the stream needs a sample rate");
  if (config.format == SampleFormat::I16 && !callbacks.on_i16) {
    return fail("a 16-bit stream needs a 16-bit data callback");
  }
  if (config.format == SampleFormat::F32 && !callbacks.on_f32) {
    return fail("a float stream needs a float data callback");
  }
  // Past this point the format is I16 or F32 and its own data callback is set; the callback for
  // the other format may still be empty.
  if (config.format != SampleFormat::I16 && config.format != SampleFormat::F32) {
    return fail(
        fmt::format("sample format {} is not supported", sample_format_name(config.format)));
  }
  // Errors are dropped when the caller gave no handler. `callbacks` is this function's own copy,
  // so filling it in doesn't show to the caller.
  if (!callbacks.on_error) callbacks.on_error = [](const StreamError&) {};
  return build_input_stream_impl(device, config, std::move(callbacks));
}

void AudioHost::on_devices_changed(std::function<void()> handler) {
  std::lock_guard lock(handler_mutex_);
  // Replaces the earlier handler; an empty one ends the notices. An announcement that has already
  // copied the old handler still runs it.
  devices_changed_ = std::move(handler);
}

void AudioHost::announce_devices_changed() {
  std::function<void()> handler;
  {
    // The handler is copied under the lock and called after its release, so it may itself call
    // on_devices_changed without waiting for a lock its own thread holds.
    std::lock_guard lock(handler_mutex_);
    handler = devices_changed_;
  }
  if (handler) handler();
}

namespace {
// Every item that can be selected carries an id; only submenus hold entries.
Status check_menu(const Menu& menu, bool nested) {
  for (const auto& e : menu) {
    const bool selectable = e.kind == MenuEntryKind::Item || e.kind == MenuEntryKind::Check;
    // Other kinds of entry, submenus included, pass without an id, since they are not selectable
    // here.
    if (selectable && e.id.empty()) return fail(fmt::format("menu item \"{}\" has no id", e.text));
    if (e.kind != MenuEntryKind::Submenu && !e.children.empty()) {
      return fail(fmt::format("menu entry \"{}\" is no submenu but holds entries", e.text));
    }
    if (e.kind == MenuEntryKind::Submenu) {
      // The top level is checked with `nested` false and a submenu's entries with true, so a
      // submenu inside a submenu is refused before its own entries are looked at.
      if (nested) return fail("submenus nest only one level deep");
      TRY(check_menu(e.children, true));
    }
  }
  return {};
}
}  // namespace

namespace {
Status check_image(const StatusIconImage& image) {
  if (image.png.empty()) return fail("a status-bar icon needs an image");
  // The name becomes a file name and is looked up in icon themes.
  bool plain = !image.icon_name.empty() && image.icon_name.front() != '.' &&
               std::ranges::all_of(image.icon_name, [](char c) {
                 // std::isalnum is undefined for negative values other than EOF, which a plain
                 // char may hold, hence the cast. No "/" gets through, and the test of the first
                 // character refuses "..".
                 return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                        c == '_';
               });
  // An empty name ends up here as well: the && chain stops before front(), which must not be
  // called on an empty string.
  if (!plain) return fail(fmt::format("\"{}\" is no icon name", image.icon_name));
  return {};
}
}  // namespace

Status StatusBar::create(const StatusIconDesc& desc, MenuHandler handler) {
  if (desc.id.empty()) return fail("a status-bar icon needs an id");
  TRY(check_image(desc.image));
  if (!handler) return fail("a status-bar icon needs a menu handler");
  if (has_icon_impl(desc.id))
    return fail(fmt::format("status-bar icon {} exists already", desc.id));
  // The last of the checks, all made before create_impl, so a refused description never reaches
  // the backend.
  TRY(check_menu(desc.menu, false));
  return create_impl(desc, std::move(handler));
}

Status StatusBar::set_menu(std::string_view id, const Menu& menu) {
  // The icon is looked up first, so an unknown id is what gets reported even when the menu is
  // wrong too. The menu then meets the same rules as in create.
  if (!has_icon(id)) return fail(fmt::format("status-bar icon {} not found", id));
  TRY(check_menu(menu, false));
  return set_menu_impl(id, menu);
}

Status StatusBar::set_tooltip(std::string_view id, std::string_view tooltip) {
  if (!has_icon(id)) return fail(fmt::format("status-bar icon {} not found", id));
  return set_tooltip_impl(id, tooltip);
}

Status StatusBar::set_image(std::string_view id, const StatusIconImage& image) {
  if (!has_icon(id)) return fail(fmt::format("status-bar icon {} not found", id));
  // Same image check as in create, so a later change can't bring in a name or an empty image that
  // creation refuses.
  TRY(check_image(image));
  return set_image_impl(id, image);
}

}  // namespace quelvo::platform
