// The overlay pages in the real GTK shell under Xvfb and openbox, in process, with the program's
// own pages, command table, overlay code, X11 mouse tap and fn key listener: each overlay state,
// shown over the main window's bright page, is compared with a reference picture; a dictation
// (the fn key held through XTest, a recording as the microphone, the synthetic speech model)
// into another program whose focus is in a label shows its text in the result panel exactly, and
// so does a text with quotes, emoji and right-to-left script; the panel's close and Copy buttons
// work under a real pointer (xdotool) without the click reaching the window below, while other
// clicks reach it.
//
// QUELVO_WRITE_REFERENCES=<folder> writes the pictures there instead of comparing them.
#include <gtest/gtest.h>

#include <gdk/gdk.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "e2e/in_process_desktop.h"
#include "lib/app_config.h"
#include "lib/app_state.h"
#include "lib/commands.h"
#include "lib/model_commands.h"
#include "lib/native_hotkeys.h"
#include "lib/page_operations.h"
#include "lib/pipeline.h"
#include "overlay/click_capture.h"
#include "overlay/result_panel.h"
#include "platform/linux/linux_backend.h"
#include "platform/platform.h"
#include "platform/virtual/virtual_desktop.h"
#include "platform/virtual/wav.h"
#include "testing/log_capture.h"
#include "testing/probe_app.h"
#include "testing/temp_dir.h"
#include "util/expected.h"

namespace quelvo {
namespace {

using namespace std::chrono_literals;
using testing::Probe;
using testing::run_command;
using testing::wait_for;
namespace fs = std::filesystem;

const fs::path kSpeechFixtures = QUELVO_SPEECH_FIXTURES_DIR;

// Makes ALSA's default device read the speech recording (its file plugin takes the samples
// without the WAV header), before the microphone is first opened.
Status use_recording_as_microphone(const fs::path& dir) {
  TRY_ASSIGN(auto wav, platform::read_wav(kSpeechFixtures / "audio" / "hello_world.wav"));
  if (wav.config.channels != 1 || wav.config.sample_rate != 16000 || wav.i16.empty()) {
    return fail("the recording is not 16 kHz mono 16-bit");
  }
  std::ofstream(dir / "speech.raw", std::ios::binary)
      .write(reinterpret_cast<const char*>(wav.i16.data()),
             static_cast<std::streamsize>(wav.i16.size() * sizeof(std::int16_t)));
  std::ofstream(dir / "asound.conf") << fmt::format(
      "pcm.speech {{ type file; slave.pcm \"null\"; file \"/dev/null\"; "
      "infile \"{}\"; format \"raw\" }}\npcm.!default speech\n",
      (dir / "speech.raw").string());
  ::setenv("ALSA_CONFIG_PATH",
           ("/usr/share/alsa/alsa.conf:" + (dir / "asound.conf").string()).c_str(), 1);
  return {};
}

struct Origin {
  int x = 0, y = 0;
};

// Where X shows the window titled exactly `title` on the screen.
std::optional<Origin> window_origin(const std::string& title) {
  auto info = run_command(fmt::format("xwininfo -name '{}'", title));
  auto number = [&](std::string_view key) -> std::optional<int> {
    auto at = info.find(key);
    if (at == std::string::npos) return std::nullopt;
    return std::atoi(info.c_str() + at + key.size());
  };
  auto x = number("Absolute upper-left X:"), y = number("Absolute upper-left Y:");
  if (!x || !y) return std::nullopt;
  return Origin{*x, *y};
}

// The keycode of a keysym in the X keyboard map: a keyboard's own key, where xdotool given the
// keysym Control_R would press Control_L along with it.
std::string keycode(std::string_view keysym) {
  auto map = run_command("xmodmap -pke");
  std::size_t at = 0;
  while (at < map.size()) {
    auto end = map.find('\n', at);
    std::string line = map.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? map.size() : end + 1;
    auto eq = line.find('=');
    if (line.rfind("keycode", 0) != 0 || eq == std::string::npos) continue;
    if ((line.substr(eq) + " ").find(fmt::format(" {} ", keysym)) == std::string::npos) continue;
    auto number = line.substr(7, eq - 7);
    number.erase(0, number.find_first_not_of(' '));
    return number.substr(0, number.find(' '));
  }
  return {};
}

// How far a captured picture is from its reference: the share of pixels with a channel more than
// 48 apart, and the mean channel difference.
struct Difference {
  double far_share = 1, mean = 255;
  std::string why;
};

Difference compare(GdkPixbuf* got, GdkPixbuf* want) {
  Difference d;
  int w = gdk_pixbuf_get_width(got), h = gdk_pixbuf_get_height(got);
  if (w != gdk_pixbuf_get_width(want) || h != gdk_pixbuf_get_height(want)) {
    d.why = fmt::format("size {}x{} instead of {}x{}", w, h, gdk_pixbuf_get_width(want),
                        gdk_pixbuf_get_height(want));
    return d;
  }
  long far = 0;
  double sum = 0;
  for (int y = 0; y < h; ++y) {
    const guchar* a = gdk_pixbuf_get_pixels(got) + y * gdk_pixbuf_get_rowstride(got);
    const guchar* b = gdk_pixbuf_get_pixels(want) + y * gdk_pixbuf_get_rowstride(want);
    int na = gdk_pixbuf_get_n_channels(got), nb = gdk_pixbuf_get_n_channels(want);
    for (int x = 0; x < w; ++x) {
      int worst = 0;
      for (int c = 0; c < 3; ++c) {
        int diff = std::abs(a[x * na + c] - b[x * nb + c]);
        worst = std::max(worst, diff);
        sum += diff;
      }
      far += worst > 48;
    }
  }
  d.far_share = static_cast<double>(far) / (w * h);
  d.mean = sum / (3.0 * w * h);
  return d;
}

TEST(OverlayPages, StatesLookAsTheirPicturesAndTheResultPanelWorksUnderARealPointer) {
  testing::TempDir dir;
  ASSERT_TRUE(use_recording_as_microphone(dir.path()));
  platform::register_linux_backend();
  auto created = platform::create("linux");
  ASSERT_TRUE(created) << created.error();
  auto p = *created;
  // The workspace the overlay code sees is a virtual one, so that the overlays sit where their
  // reference pictures were taken and a closed panel raises no window over the window below.
  // It reports the real frontmost application (set below); the Accessibility is the real one.
  auto desktop = p->workspace;
  auto workspace = std::make_shared<platform::VirtualWorkspace>();
  p->workspace = workspace;
  platform::install(p);
  auto& shell = *p->shell;
  auto context = build_context();
  // The window below: a page with one button that counts its clicks. The overlay pages and the
  // page API are the program's own.
  auto page_stream = testing::brotli(testing::kProbePage);
  auto script_stream = testing::brotli(testing::kProbeScript);
  const auto& real = platform::embedded_assets();
  std::vector<platform::AssetEntry> entries{{"/index.html", page_stream, {}},
                                            {"/probe.js", script_stream, {}}};
  for (const auto& e : real.entries()) {
    if (e.path == "/overlay.html" || e.path == "/result-overlay.html" ||
        e.path == platform::kPageApiAsset) {
      entries.push_back(e);
    }
  }
  platform::AssetTable table{entries};
  context.pages.assets = &table;
  shell.set_page_context(context.pages);

  testing::LogCapture log;
  auto state = std::make_shared<AppState>();
  state->model_manager = model_manager::ModelManager::open(dir.path());
  // The synthetic speech model, which hears "Hello world." in the recording.
  auto model = dir.path() / "models" / "stt" / "sensevoice-small";
  fs::create_directories(model);
  fs::copy(kSpeechFixtures / "models" / "sense_voice", model, fs::copy_options::recursive);
  state->model_manager->set_active_stt_model("sensevoice-small");
  model_commands::load_active_speech_model(*state);
  ASSERT_TRUE(state->speech_model_loaded->load()) << "the speech model did not load";
  const std::string fn_key = keycode("Control_R");
  ASSERT_FALSE(fn_key.empty()) << "the keyboard map has no key for Control_R";
  AppHandle app{p};
  // The add-ons' page operations, among them the clipboard's write that the panel's Copy calls.
  add_page_operations(app, state);
  commands::AsyncWorkers pool("e2e", 2);
  Probe probe;
  commands::Context command_context{app, state};
  shell.set_command_handler([&](platform::Invocation& inv) {
    if (inv.command == "probe") {
      probe.put(inv.args->at("name").get<std::string>(), inv.args->at("value"));
      inv.resolve(nullptr);
      return true;
    }
    return commands::invoke_handler(command_context, inv, pool);
  });
  auto ask = [&](std::string_view window, const std::string& name,
                 const std::string& expression) -> std::optional<util::Json> {
    (void)probe.take(name);
    (void)shell.eval(window, fmt::format("window.__QUELVO__.invoke('probe', {{name: '{}', "
                                         "value: {}}})",
                                         name, expression));
    std::optional<util::Json> v;
    wait_for([&] { return (v = probe.take(name)).has_value(); }, 5s);
    return v;
  };
  auto clicks = [&] {
    auto c = ask("main", "clicks", "document.getElementById('clicks').textContent");
    return c ? c->get<std::string>() : std::string("?");
  };
  auto click = [&](double x, double y) {
    run_command(
        fmt::format("xdotool mousemove {} {} click 1", static_cast<int>(x), static_cast<int>(y)));
  };
  auto visible = [&](std::string_view label) {
    auto v = shell.is_visible(label);
    return v && *v;
  };
  // The centre of a reported button on the screen.
  auto centre =
      [&](util::Mutex<overlay::ButtonMetrics>& slot) -> std::optional<platform::Position> {
    auto m = slot.get();
    auto origin = shell.outer_position(overlay::kResultLabel);
    if (!m.visible || !origin) return std::nullopt;
    return platform::Position{origin->x + m.left + m.width / 2, origin->y + m.top + m.height / 2};
  };
  // What X shows in a window's rectangle now.
  auto capture = [&](std::string_view label) -> GdkPixbuf* {
    auto r = shell.post_and_wait<GdkPixbuf*>([&]() -> Result<GdkPixbuf*> {
      auto origin = shell.outer_position(label);
      auto size = shell.outer_size(label);
      if (!origin || !size) return fail("no window");
      return gdk_pixbuf_get_from_window(gdk_get_default_root_window(), static_cast<int>(origin->x),
                                        static_cast<int>(origin->y), static_cast<int>(size->width),
                                        static_cast<int>(size->height));
    });
    return r ? *r : nullptr;
  };
  const char* write_to = std::getenv("QUELVO_WRITE_REFERENCES");
  const std::string text = "Grüße \"quoted\" \\ 'single' <b>&amp; 😀 שלום\u2028end";

  // Started by the driver; it ends on the main thread, which serves its clipboard meanwhile.
  std::optional<testing::ProbeApp> viewer;
  std::promise<std::vector<std::string>> outcome;
  auto result = outcome.get_future();
  std::thread driver([&] {
    std::vector<std::string> failures;
    auto done = [&] {
      outcome.set_value(failures);
      shell.request_exit();
    };
    auto fatal = [&](std::string what) {
      failures.push_back(std::move(what));
      done();
    };
    if (!wait_for([&] { return visible("main") && clicks() == "0"; }, 20s)) {
      return fatal("the main window's page never answered");
    }
    // The application the text is dictated into: another program, its focus in a label that
    // takes no text, clear of the probe button and the overlays.
    viewer.emplace(DESKTOP_PROBE_APP_EXE,
                   std::vector<std::string>{"--name", "quelvo-viewer", "--focus", "label"});
    if (!viewer->ready()) return fatal("the probe application did not start");
    run_command(fmt::format(
        "xdotool search --all --onlyvisible --pid {} --name . windowmove %@ 900 0", viewer->pid()));
    std::optional<platform::RunningApp> front;
    if (!wait_for([&] {
          front = desktop->frontmost_application();
          return front && front->pid == viewer->pid();
        })) {
      return fatal("the probe application never became the frontmost one");
    }
    workspace->set_frontmost(front);
    if (!wait_for([] { return overlay::OVERLAY_READY.load(); })) {
      return fatal("the overlay page never reported ready");
    }
    // Still pictures: no animation and no transition, whatever the frame.
    (void)shell.eval(overlay::kOverlayLabel, "document.documentElement.classList.add('no-motion')");
    // Taken over the main window's bright page, where the overlay shows, so that the pictures
    // show what the overlay leaves of the window below.
    const auto overlay_at = overlay::calc_overlay_position(*p, overlay::kOverlayWidth);
    const platform::Position main_at{overlay_at.x - 300, overlay_at.y - 400};
    (void)shell.set_position("main", main_at);
    // The window manager may place it a frame's width off: the pictures tell where it went.
    wait_for([&] {
      auto o = shell.outer_position("main");
      return o && std::abs(o->x - main_at.x) <= 8 && std::abs(o->y - main_at.y) <= 40;
    });

    struct Shot {
      const char* name;
      const char* state;
      std::optional<std::string> label;
    };
    const Shot shots[] = {{"overlay-recording", "recording", std::nullopt},
                          {"overlay-thinking", "thinking", std::nullopt},
                          {"overlay-notice", "notice", "No input detected"},
                          {"overlay-no-model", "no-model", std::nullopt}};
    for (const auto& shot : shots) {
      overlay::OVERLAY_TRANSIENT_TOKEN.fetch_add(1);
      overlay::set_overlay_state_with_label_internal(p, shot.state, shot.label);
      std::uint64_t token = overlay::OVERLAY_PAINT_TOKEN_COUNTER.load();
      if (!wait_for([&] {
            return visible(overlay::kOverlayLabel) &&
                   overlay::LAST_PAINTED_OVERLAY_TOKEN.load() >= token;
          })) {
        failures.push_back(fmt::format("{}: the state was never painted and shown", shot.name));
        continue;
      }
      std::this_thread::sleep_for(500ms);  // the window manager and X have drawn it
      GdkPixbuf* got = capture(overlay::kOverlayLabel);
      std::string path = fmt::format("{}/{}.png", QUELVO_E2E_REFERENCES, shot.name);
      if (!got) {
        failures.push_back(fmt::format("{}: no picture", shot.name));
      } else if (write_to) {
        gdk_pixbuf_save(got, fmt::format("{}/{}.png", write_to, shot.name).c_str(), "png", nullptr,
                        "compression", "9", nullptr);
      } else if (GdkPixbuf* want = gdk_pixbuf_new_from_file(path.c_str(), nullptr); !want) {
        failures.push_back(fmt::format("{}: no reference picture {}", shot.name, path));
      } else {
        auto d = compare(got, want);
        if (!d.why.empty() || d.far_share > 0.01 || d.mean > 3) {
          failures.push_back(
              fmt::format("{}: differs from {}: {} {:.4f} of the pixels far off, "
                          "mean difference {:.2f}",
                          shot.name, path, d.why, d.far_share, d.mean));
        }
        g_object_unref(want);
      }
      if (got) g_object_unref(got);
      overlay::OVERLAY_TRANSIENT_TOKEN.fetch_add(1);
      overlay::set_overlay_state_with_label_internal(p, "hidden", std::nullopt);
      wait_for([&] { return !visible(overlay::kOverlayLabel); });
    }

    // The result panel up with both buttons reported.
    auto panel_up = [&](std::chrono::milliseconds limit) {
      return wait_for(
          [&] {
            return overlay::RESULT_SHOWING.load() && visible(overlay::kResultLabel) &&
                   centre(overlay::RESULT_CLOSE_BUTTON_METRICS) &&
                   centre(overlay::RESULT_COPY_BUTTON_METRICS);
          },
          limit);
    };
    auto panel_state = [&] {
      return fmt::format("showing {}, visible {}, close {}, copy {}",
                         overlay::RESULT_SHOWING.load(), visible(overlay::kResultLabel),
                         overlay::RESULT_CLOSE_BUTTON_METRICS.get().visible,
                         overlay::RESULT_COPY_BUTTON_METRICS.get().visible);
    };
    auto check_shown = [&](const std::string& want) {
      auto shown =
          ask(overlay::kResultLabel, "text", "document.getElementById('resultText').textContent");
      if (!shown || shown->get<std::string>() != want) {
        failures.push_back(fmt::format("the panel shows {} instead of {:?}",
                                       shown ? shown->dump() : "nothing", want));
      }
    };

    // A dictation into the label: the fn key held for a second while the recording plays. The
    // label takes no text, so the text goes to the result panel.
    run_command(fmt::format("xdotool keydown {}", fn_key));
    bool recording = wait_for([&] { return log.logged("Recording started"); });
    if (recording) std::this_thread::sleep_for(1s);
    run_command(fmt::format("xdotool keyup {}", fn_key));
    if (!recording) return fatal("the fn key did not start a recording");
    if (!panel_up(30s)) {
      return fatal(fmt::format("the dictation never showed the result panel with its buttons ({})",
                               panel_state()));
    }
    if (!log.logged("Insert skipped: focused input is not editable")) {
      failures.push_back("the dictation did not find the focused label");
    }
    check_shown("Hello world.");
    if (!wait_for([] { return overlay::OVERLAY_CLOSE_CLICK_LISTENER_ACTIVE.load(); })) {
      return fatal("the mouse tap is not running");
    }

    // A text with quotes, a backslash, markup, emoji, right-to-left script and a line separator
    // that cannot be inserted goes to the result panel, shown exactly.
    auto show_result = [&] {
      (void)finish_text_output(app, HotkeyMode::Transcribe, text, std::nullopt);
      return panel_up(10s);
    };

    auto button = ask("main", "rect",
                      "(() => { const r = document.getElementById('probe').getBoundingClientRect();"
                      " return {x: r.x + r.width / 2 + window.screenX, y: r.y + r.height / 2 +"
                      " window.screenY}; })()");
    if (!button) return fatal("no button rectangle");
    double bx = (*button)["x"].get<double>(), by = (*button)["y"].get<double>();
    // Moves the panel so that one of its buttons sits over the probe button below.
    auto over_probe = [&](util::Mutex<overlay::ButtonMetrics>& slot) {
      auto m = slot.get();
      // Whole pixels: the window reports where it is in whole pixels, so a fractional target
      // would never be seen reached and the wait would run to its bound.
      platform::Position at{std::floor(bx - m.left - m.width / 2),
                            std::floor(by - m.top - m.height / 2)};
      (void)shell.set_position(overlay::kResultLabel, at);
      wait_for([&] {
        auto o = shell.outer_position(overlay::kResultLabel);
        return o && o->x == at.x && o->y == at.y;
      });
      std::this_thread::sleep_for(300ms);
      return *centre(slot);
    };

    // Close, over the probe button: the panel closes and the window below sees nothing.
    auto close = over_probe(overlay::RESULT_CLOSE_BUTTON_METRICS);
    click(close.x, close.y);
    if (!wait_for(
            [&] { return !overlay::RESULT_SHOWING.load() && !visible(overlay::kResultLabel); })) {
      failures.push_back("a click on the close button did not close the panel");
    }

    // Copy, likewise.
    if (!show_result()) {
      return fatal(fmt::format("the result panel did not show again ({})", panel_state()));
    }
    check_shown(text);
    auto copy = over_probe(overlay::RESULT_COPY_BUTTON_METRICS);
    click(copy.x, copy.y);
    if (!wait_for(
            [&] { return !overlay::RESULT_SHOWING.load() && !visible(overlay::kResultLabel); })) {
      failures.push_back("a click on Copy did not close the panel");
    }
    auto pasted = run_command("xclip -o -selection clipboard");
    if (pasted != text) failures.push_back(fmt::format("the clipboard holds {:?}", pasted));
    if (auto c = clicks(); c != "0") {
      failures.push_back(
          fmt::format("clicks on the panel's buttons reached the window below "
                      "({} clicks)",
                      c));
    }

    // Shown again, the panel is where the overlay code put it, not where it was moved to while
    // it showed before.
    if (!show_result()) return fatal("the result panel did not show a third time");
    auto put = overlay::LAST_RESULT_OVERLAY_TARGET_POS.get();
    auto where = window_origin("Quelvo Result");
    if (!put || !where || where->x != static_cast<int>(put->x) ||
        where->y != static_cast<int>(put->y)) {
      failures.push_back(fmt::format(
          "the panel shows at {} instead of {}",
          where ? fmt::format("{},{}", where->x, where->y) : "no place",
          put ? fmt::format("{},{}", static_cast<int>(put->x), static_cast<int>(put->y)) : "?"));
    }
    // Clicks off the buttons, on the panel and beside it, reach the window below.
    click(bx, by);
    if (!wait_for([&] { return clicks() == "1"; })) {
      failures.push_back("a click beside the panel did not reach the window below");
    }
    // The panel's text over the button.
    const platform::Position on_text{std::floor(bx - 100),
                                     std::floor(by - overlay::kResultHeight / 2)};
    (void)shell.set_position(overlay::kResultLabel, on_text);
    wait_for([&] {
      auto o = shell.outer_position(overlay::kResultLabel);
      return o && o->x == on_text.x && o->y == on_text.y;
    });
    std::this_thread::sleep_for(300ms);
    click(bx, by);
    if (!wait_for([&] { return clicks() == "2"; })) {
      failures.push_back("a click on the panel's text did not reach the window below");
    }
    if (!overlay::RESULT_SHOWING.load())
      failures.push_back("a click off the buttons closed the panel");
    overlay::dismiss_result_overlay(p);
    done();
  });

  auto code = shell.run(
      [&]() -> Status {
        for (const auto& w : context.windows) TRY(shell.create_window(w));
        TRY(shell.show("main"));
        overlay::ensure_overlay_window(p);
        overlay::ensure_overlay_close_click_listener(p, [] {});
        ensure_native_fn_listener(app, state);
        return {};
      },
      [](platform::RunEvent) {});
  driver.join();
  viewer.reset();
  ASSERT_TRUE(code) << code.error();
  auto failures = result.get();
  EXPECT_EQ(failures, std::vector<std::string>{});
  if (!failures.empty()) {
    for (const auto& line : log.lines()) std::fprintf(stderr, "log: %s\n", line.message.c_str());
  }
  EXPECT_EQ(write_to, nullptr) << "pictures written to " << write_to << "; nothing compared";
}

}  // namespace
}  // namespace quelvo
