// Commands of hotkeys, prompts, recording, the overlay page and the microphone list.
#include "audio/devices.h"
#include "lib/commands.h"
#include "lib/hotkeys.h"
#include "lib/microphone_selection.h"
#include "lib/native_hotkeys.h"
#include "lib/recording.h"
#include "log/log.h"
#include "overlay/overlay.h"
#include "prompts/prompts.h"

namespace quelvo::commands {
namespace {

using util::Json;

// The Transcribe hotkey goes through optional_json because it may be absent; the page then gets
// null, which stands for fn alone.
Result<Json> hotkey_config(const Context& c) {
  auto& mm = *c.state->model_manager;
  Json j = Json::object();
  j["transcribe_hotkey"] = optional_json(mm.get_transcribe_hotkey());
  j["translate_hotkey"] = mm.get_translate_hotkey();
  j["ask_hotkey"] = mm.get_ask_hotkey();
  return j;
}

// Sends each mode's current prompt together with its built-in default, so the page can show or
// restore the default without another call.
Result<Json> prompt_settings(const Context& c) {
  auto& mm = *c.state->model_manager;
  Json j = Json::object();
  j["transcribe_prompt"] = mm.get_transcribe_prompt();
  j["default_transcribe_prompt"] = prompts::kDefaultTranscribePrompt;
  j["translate_prompt"] = mm.get_translate_prompt();
  j["default_translate_prompt"] = prompts::kDefaultTranslatePrompt;
  j["ask_prompt"] = mm.get_ask_prompt();
  j["default_ask_prompt"] = prompts::kDefaultAskPrompt;
  return j;
}

// Adapts a call that yields only success or an error to a command body: success becomes a JSON
// null, and the error text is passed on unchanged as the rejection.
Result<Json> status_result(Status st) {
  if (!st) return fail(st.error());
  return null_result();
}

}  // namespace

// Rows added without a Runs value are Sync, so their bodies run on the main thread and hold it
// until they return. A body that may wait on a device or a server needs a worker kind instead.
void add_dictation_commands(Table& t) {
  // Hotkeys.
  t.add("get_hotkey_config", [](const Context& c, const Args&) { return hotkey_config(c); });
  // A missing "hotkey" key arrives as none and is passed on as such, which for Transcribe means fn
  // alone. Both arguments are decoded before the mode name is checked, so a malformed hotkey
  // argument is reported ahead of an unknown mode.
  t.add("set_hotkey_for_mode", [](const Context& c, const Args& a) -> Result<Json> {
    TRY_ASSIGN(auto mode_name, a.text("mode", kMaxNameBytes));
    TRY_ASSIGN(auto hotkey, a.optional_text("hotkey", kMaxHotkeyBytes));
    auto mode = parse_wire_name(mode_name);
    if (!mode) return fail("Invalid hotkey mode");
    // A rejection from here does not mean that nothing changed: the new hotkey may be stored
    // although its shortcut could not be registered.
    TRY(set_mode_hotkey_internal(c.app, c.state, *mode, hotkey));
    return null_result();
  });
  // Takes no mode argument and sets the Transcribe hotkey, by the same path as
  // set_hotkey_for_mode.
  t.add("set_custom_hotkey", [](const Context& c, const Args& a) -> Result<Json> {
    TRY_ASSIGN(auto hotkey, a.optional_text("hotkey", kMaxHotkeyBytes));
    TRY(set_mode_hotkey_internal(c.app, c.state, HotkeyMode::Transcribe, hotkey));
    return null_result();
  });
  t.add("set_recording_hotkey", [](const Context& c, const Args& a) -> Result<Json> {
    TRY_ASSIGN(bool recording, a.flag("recording"));
    // Each shortcut recorder switches capture off when it mounts, and a view may mount while the
    // user holds the hotkey: a switch to the state capture is in already leaves the held hotkey
    // and its pending press alone, or that press's release would be lost and its recording would
    // never stop.
    if (c.state->hotkey_recording->exchange(recording) != recording) {
      // exchange returned the former value, so this runs on a real switch in either direction:
      // false over false skips it, true over false or false over true drops the held mode and the
      // pending press.
      c.state->active_native_mode->set(std::nullopt);
      clear_pending_native_hotkey_press(*c.state);
    }
    log::info(log::kTargetApp, "Hotkey recording mode: {}", recording);
    return null_result();
  });
  // Passes a key event on to the pages under a name that depends on its type. A type other than
  // "up" or "down" emits nothing, yet the call still succeeds.
  t.add("debug_hotkey_event", [](const Context& c, const Args& a) -> Result<Json> {
    TRY_ASSIGN(auto event_type, a.text("eventType", kMaxNameBytes));
    TRY_ASSIGN(auto key, a.text("key", kMaxNameBytes));
    if (event_type == "up") c.app.shell().emit("debug-hotkey-up", Json{{"key", key}});
    if (event_type == "down") c.app.shell().emit("debug-hotkey-down", Json{{"key", key}});
    return null_result();
  });
  t.add("ensure_fn_key_listener", [](const Context& c, const Args&) -> Result<Json> {
    ensure_native_fn_listener(c.app, c.state);
    // The flag is read after the call above, so the page learns whether the listener is marked as
    // running at that moment, not whether this call started it.
    return Json(c.state->fn_listener_running->load());
  });

  // Prompts.
  t.add("get_prompt_settings", [](const Context& c, const Args&) { return prompt_settings(c); });
  // The prompt may be up to 65536 bytes (64 * 1024), and an empty one is not refused here but
  // handed to the setter. Parsing the mode first means an unknown name changes no prompt.
  t.add("set_prompt_for_mode", [](const Context& c, const Args& a) -> Result<Json> {
    TRY_ASSIGN(auto mode_name, a.text("mode", kMaxNameBytes));
    TRY_ASSIGN(auto prompt, a.text("prompt", kMaxTextBytes));
    auto mode = parse_wire_name(mode_name);
    if (!mode) return fail("Invalid prompt mode");
    auto& mm = *c.state->model_manager;
    switch (*mode) {
      case HotkeyMode::Transcribe:
        TRY(mm.set_transcribe_prompt(prompt));
        break;
      case HotkeyMode::Translate:
        TRY(mm.set_translate_prompt(prompt));
        break;
      case HotkeyMode::Ask:
        TRY(mm.set_ask_prompt(prompt));
        break;
    }
    return null_result();
  });
  t.add("set_context_aware_enabled", [](const Context& c, const Args& a) -> Result<Json> {
    TRY_ASSIGN(bool enabled, a.flag("enabled"));
    // The callback changes one field and leaves the rest of the configuration as it is. The log
    // line below gives the requested value; whether it was saved is told by the status checked
    // after it.
    auto saved = c.state->model_manager->update(
        [&](model_manager::AppConfig& config) { config.context_aware_enabled = enabled; });
    log::info(log::kTargetApp, "Context-aware adjustments {}", enabled ? "enabled" : "disabled");
    TRY(saved);
    return null_result();
  });

  // Recording.
  // The microphone's open can wait on the device: off the main thread.
  t.add("start_recording", Runs::Async, [](const Context& c, const Args&) {
    return status_result(start_recording(c.app, c.state));
  });
  t.add("stop_recording_and_transcribe", [](const Context& c, const Args&) {
    return status_result(stop_recording_and_transcribe(c.app, c.state));
  });
  t.add("dismiss_overlay", [](const Context& c, const Args&) -> Result<Json> {
    dismiss_overlay_internal(c.app, c.state, "user");
    return null_result();
  });
  t.add("recording_audio_level", [](const Context& c, const Args&) -> Result<Json> {
    // The lock lasts only for this statement: the level is copied out, and the recorder is free
    // again before the value is guarded and turned into JSON.
    float level = c.state->recorder->lock()->level();
    return Json(audio::guarded_level(level));
  });

  // The overlay page.
  t.add("overlay_ready", [](const Context& c, const Args&) -> Result<Json> {
    overlay::overlay_ready(c.app.platform);
    return null_result();
  });
  t.add("overlay_warmed_up", [](const Context&, const Args&) -> Result<Json> {
    overlay::overlay_warmed_up();
    return null_result();
  });
  // The token is read as an unsigned integer and handed to the overlay unchanged; a missing one
  // rejects the call before the overlay hears of it.
  t.add("overlay_state_painted", [](const Context&, const Args& a) -> Result<Json> {
    TRY_ASSIGN(auto token, a.count("token"));
    overlay::overlay_state_painted(token);
    return null_result();
  });

  // Microphones.
  t.add("get_microphone_selection_state", [](const Context& c, const Args&) -> Result<Json> {
    TRY_ASSIGN(auto state, get_microphone_selection_snapshot(*c.state->model_manager));
    return audio::to_json(state);
  });
  // Answers with the selection state that the change returned, in the same form as
  // get_microphone_selection_state, so the page needs no second call to refresh.
  t.add("set_microphone_device", [](const Context& c, const Args& a) -> Result<Json> {
    TRY_ASSIGN(auto device_id, a.text("deviceId", kMaxNameBytes));
    TRY_ASSIGN(auto state, set_microphone_device(c.app, c.state, device_id));
    return audio::to_json(state);
  });
}

}  // namespace quelvo::commands
