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

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "e2e/overlay_desktop.h"
#include "lib/app_state.h"
#include "lib/commands.h"
#include "lib/model_commands.h"
#include "lib/native_hotkeys.h"
#include "lib/page_operations.h"
#include "lib/pipeline.h"
#include "overlay/click_capture.h"
#include "overlay/result_panel.h"
#include "platform/virtual/virtual_desktop.h"
#include "platform/virtual/wav.h"
#include "testing/log_capture.h"
#include "testing/probe_app.h"
#include "testing/temp_dir.h"

namespace quelvo {
namespace {

using namespace std::chrono_literals;
using testing::Box;
using testing::Picture;
using testing::run_command;
using testing::stop;
using testing::wait_for;
using testing::wait_until;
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

Difference compare(const Picture& got, const Picture& want) {
  Difference d;
  const int w = got.box.width, h = got.box.height;
  if (w != want.box.width || h != want.box.height) {
    d.why = fmt::format("size {}x{} instead of {}x{}", w, h, want.box.width, want.box.height);
    return d;
  }
  long far = 0;
  double sum = 0;
  for (std::size_t i = 0; i < got.pixels.size(); ++i) {
    int worst = 0;
    for (int shift : {0, 8, 16}) {
      int diff = std::abs(static_cast<int>((got.pixels[i] >> shift) & 0xFF) -
                          static_cast<int>((want.pixels[i] >> shift) & 0xFF));
      worst = std::max(worst, diff);
      sum += diff;
    }
    far += worst > 48;
  }
  d.far_share = static_cast<double>(far) / (w * h);
  d.mean = sum / (3.0 * w * h);
  return d;
}

TEST(OverlayPages, StatesLookAsTheirPicturesAndTheResultPanelWorksUnderARealPointer) {
  testing::TempDir dir;
  ASSERT_TRUE(use_recording_as_microphone(dir.path()));
  // The window below: a page with one button that counts its clicks. The overlay pages and the
  // page API are the program's own.
  // The workspace the overlay code sees is a virtual one, so that the overlays sit where their
  // reference pictures were taken and a closed panel raises no window over the window below.
  // It reports the real frontmost application (set below); the Accessibility is the real one.
  std::shared_ptr<platform::Workspace> desktop;
  auto workspace = std::make_shared<platform::VirtualWorkspace>();
  testing::OverlayDesktop harness({"/overlay.html", "/result-overlay.html"},
                                  [&](platform::Platform& platform) {
                                    desktop = platform.workspace;
                                    platform.workspace = workspace;
                                  });
  ASSERT_EQ(harness.error, "");
  auto& p = harness.p;
  auto& shell = harness.shell();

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
  commands::Context command_context{app, state};
  harness.handle([&](platform::Invocation& inv) {
    return commands::invoke_handler(command_context, inv, pool);
  });
  auto click = [&](double x, double y) {
    run_command(
        fmt::format("xdotool mousemove {} {} click 1", static_cast<int>(x), static_cast<int>(y)));
  };
  auto visible = [&](std::string_view label) { return harness.visible(label); };
  // The centre of a reported button on the screen.
  auto centre =
      [&](util::Mutex<overlay::ButtonMetrics>& slot) -> std::optional<platform::Position> {
    auto m = slot.get();
    auto origin = shell.outer_position(overlay::kResultLabel);
    if (!m.visible || !origin) return std::nullopt;
    return platform::Position{origin->x + m.left + m.width / 2, origin->y + m.top + m.height / 2};
  };
  testing::Screen screen;
  ASSERT_TRUE(screen.open()) << "cannot open the display";
  // What X shows in a window's rectangle now (the desktop runs at scale 1: logical pixels are
  // device pixels).
  auto capture = [&](std::string_view label) -> Picture {
    auto origin = shell.outer_position(label);
    auto size = shell.outer_size(label);
    if (!origin || !size) return {};
    return screen.grab(Box{static_cast<int>(origin->x), static_cast<int>(origin->y),
                           static_cast<int>(size->width), static_cast<int>(size->height)});
  };
  // Moves a window and waits until it shows there, within `slack` pixels (the window manager
  // may place it a frame's width off).
  auto move = [&](std::string_view label, platform::Position at, int slack_x, int slack_y) {
    (void)shell.set_position(label, at);
    wait_until(fmt::format("the {} window to move to {},{}", label, at.x, at.y), [&] {
      auto o = shell.outer_position(label);
      return o && std::abs(o->x - at.x) <= slack_x && std::abs(o->y - at.y) <= slack_y;
    });
  };
  const char* write_to = std::getenv("QUELVO_WRITE_REFERENCES");
  const std::string text = "Grüße \"quoted\" \\ 'single' <b>&amp; 😀 שלום\u2028end";

  // Started by the driver; it ends on the main thread, which serves its clipboard meanwhile.
  std::optional<testing::ProbeApp> viewer;
  auto failed = harness.run(
      [&] {
        overlay::ensure_overlay_close_click_listener(p, [] {});
        ensure_native_fn_listener(app, state);
      },
      [&](std::vector<std::string>& failures) {
        wait_until(
            "the main window's page to answer",
            [&] { return visible("main") && harness.clicks() == "0"; }, 60s);
        // The application the text is dictated into: another program, its focus in a label
        // that takes no text, clear of the probe button and the overlays.
        viewer.emplace(DESKTOP_PROBE_APP_EXE,
                       std::vector<std::string>{"--name", "quelvo-viewer", "--focus", "label"});
        if (!viewer->ready()) stop("the probe application did not start");
        run_command(
            fmt::format("xdotool search --all --onlyvisible --pid {} --name . windowmove %@ 900 0",
                        viewer->pid()));
        std::optional<platform::RunningApp> front;
        wait_until("the probe application to become the frontmost one", [&] {
          front = desktop->frontmost_application();
          return front && front->pid == viewer->pid();
        });
        workspace->set_frontmost(front);
        wait_until("the overlay page to report ready",
                   [] { return overlay::OVERLAY_READY.load(); });
        // Still pictures: no animation and no transition, whatever the frame.
        (void)shell.eval(overlay::kOverlayLabel,
                         "document.documentElement.classList.add('no-motion')");
        // Taken over the main window's bright page, where the overlay shows, so that the
        // pictures show what the overlay leaves of the window below.
        const auto overlay_at = overlay::calc_overlay_position(*p, overlay::kOverlayWidth);
        move("main", {overlay_at.x - 300, overlay_at.y - 400}, 8, 40);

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
          wait_until(fmt::format("{}: the state to be painted and shown", shot.name), [&] {
            return visible(overlay::kOverlayLabel) &&
                   overlay::LAST_PAINTED_OVERLAY_TOKEN.load() >= token;
          });
          // The window manager and X draw it after the page has painted: the picture is taken
          // once it matches its reference (or, when writing them, once two in a row agree).
          const fs::path reference =
              fs::path(QUELVO_E2E_REFERENCES) / (std::string(shot.name) + ".png");
          auto want = write_to ? std::optional<Picture>() : testing::load_png(reference);
          if (!write_to && !want) {
            failures.push_back(
                fmt::format("{}: no reference picture {}", shot.name, reference.string()));
          } else {
            Picture got;
            Difference d;
            const bool settled = wait_for(
                [&] {
                  Picture before = std::exchange(got, capture(overlay::kOverlayLabel));
                  if (got.pixels.empty()) return false;
                  if (write_to) return got.pixels == before.pixels;
                  d = compare(got, *want);
                  return d.why.empty() && d.far_share <= 0.01 && d.mean <= 3;
                },
                10s);
            if (write_to) {
              if (!settled)
                failures.push_back(fmt::format("{}: the picture never settled", shot.name));
              testing::save_png(got, fs::path(write_to) / (std::string(shot.name) + ".png"));
            } else if (!settled) {
              failures.push_back(
                  fmt::format("{}: differs from {}: {} {:.4f} of the pixels far off, "
                              "mean difference {:.2f}",
                              shot.name, reference.string(),
                              got.pixels.empty() ? "no picture" : d.why, d.far_share, d.mean));
            }
          }
          overlay::OVERLAY_TRANSIENT_TOKEN.fetch_add(1);
          overlay::set_overlay_state_with_label_internal(p, "hidden", std::nullopt);
          wait_until(fmt::format("{}: the overlay to hide", shot.name),
                     [&] { return !visible(overlay::kOverlayLabel); });
        }

        // The result panel up with both buttons reported.
        auto panel_up = [&](std::string_view after, std::chrono::milliseconds limit) {
          if (!wait_for(
                  [&] {
                    return overlay::RESULT_SHOWING.load() && visible(overlay::kResultLabel) &&
                           centre(overlay::RESULT_CLOSE_BUTTON_METRICS) &&
                           centre(overlay::RESULT_COPY_BUTTON_METRICS);
                  },
                  limit)) {
            stop(fmt::format(
                "{}, the result panel did not show with its buttons (showing {}, visible {}, "
                "close {}, copy {})",
                after, overlay::RESULT_SHOWING.load(), visible(overlay::kResultLabel),
                overlay::RESULT_CLOSE_BUTTON_METRICS.get().visible,
                overlay::RESULT_COPY_BUTTON_METRICS.get().visible));
          }
        };
        auto check_shown = [&](const std::string& want) {
          auto shown = harness.ask(overlay::kResultLabel, "text",
                                   "document.getElementById('resultText').textContent");
          if (!shown || shown->get<std::string>() != want) {
            failures.push_back(fmt::format("the panel shows {} instead of {:?}",
                                           shown ? shown->dump() : "nothing", want));
          }
        };

        // A dictation into the label: the fn key held for a second while the recording plays.
        // The label takes no text, so the text goes to the result panel.
        run_command(fmt::format("xdotool keydown {}", fn_key));
        bool recording = wait_for([&] { return log.logged("Recording started"); }, 30s);
        if (recording) std::this_thread::sleep_for(1s);
        run_command(fmt::format("xdotool keyup {}", fn_key));
        if (!recording) stop("the fn key did not start a recording within 30 s");
        panel_up("after the dictation", 30s);
        if (!log.logged("Insert skipped: focused input is not editable")) {
          failures.push_back("the dictation did not find the focused label");
        }
        check_shown("Hello world.");
        wait_until("the mouse tap to run",
                   [] { return overlay::OVERLAY_CLOSE_CLICK_LISTENER_ACTIVE.load(); });

        // A text with quotes, a backslash, markup, emoji, right-to-left script and a line
        // separator that cannot be inserted goes to the result panel, shown exactly.
        auto show_result = [&](std::string_view which) {
          (void)finish_text_output(app, HotkeyMode::Transcribe, text, std::nullopt);
          panel_up(which, 10s);
        };

        auto button = harness.probe_button();
        if (!button) stop("the page gave no rectangle of its button");
        const double bx = button->x, by = button->y;
        // Moves the panel so that one of its buttons sits over the probe button below.
        auto over_probe = [&](util::Mutex<overlay::ButtonMetrics>& slot) {
          auto m = slot.get();
          // Whole pixels: the window reports where it is in whole pixels, so a fractional
          // target would never be seen reached and the wait would run to its bound.
          move(overlay::kResultLabel,
               {std::floor(bx - m.left - m.width / 2), std::floor(by - m.top - m.height / 2)}, 0,
               0);
          std::this_thread::sleep_for(300ms);
          auto c = centre(slot);
          if (!c) stop("the panel's button is no longer reported");
          return *c;
        };
        auto closed = [&] {
          return !overlay::RESULT_SHOWING.load() && !visible(overlay::kResultLabel);
        };
        // Waits for a click on a panel's button to close it; a wait that runs on says where the
        // click went, for a failure's message.
        auto wait_closed = [&](std::string_view what, platform::Position clicked) {
          if (!wait_for(closed, 10s)) {
            auto o = shell.outer_position(overlay::kResultLabel);
            const std::string said = fmt::format(
                "{}: after 10 s the panel still shows (showing {}, mapped {}, at {}); clicked at "
                "{:.0f},{:.0f}; clicks that reached the window below: {}",
                what, overlay::RESULT_SHOWING.load(), visible(overlay::kResultLabel),
                o ? fmt::format("{},{}", o->x, o->y) : "no place", clicked.x, clicked.y,
                harness.clicks());
            std::fprintf(stderr, "%s\n", said.c_str());
            std::fflush(stderr);
          }
          wait_until(what, closed);
        };

        // Close, over the probe button: the panel closes and the window below sees nothing.
        auto close = over_probe(overlay::RESULT_CLOSE_BUTTON_METRICS);
        click(close.x, close.y);
        wait_closed("a click on the close button to close the panel", close);

        // Copy, likewise.
        show_result("shown again");
        check_shown(text);
        auto copy = over_probe(overlay::RESULT_COPY_BUTTON_METRICS);
        click(copy.x, copy.y);
        wait_closed("a click on Copy to close the panel", copy);
        auto pasted = run_command("xclip -o -selection clipboard");
        if (pasted != text) failures.push_back(fmt::format("the clipboard holds {:?}", pasted));
        if (auto c = harness.clicks(); c != "0") {
          failures.push_back(
              fmt::format("clicks on the panel's buttons reached the window below "
                          "({} clicks)",
                          c));
        }

        // Shown again, the panel is where the overlay code put it, not where it was moved to
        // while it showed before.
        show_result("shown a third time");
        auto put = overlay::LAST_RESULT_OVERLAY_TARGET_POS.get();
        auto where = window_origin("Quelvo Result");
        if (!put || !where || where->x != static_cast<int>(put->x) ||
            where->y != static_cast<int>(put->y)) {
          failures.push_back(fmt::format(
              "the panel shows at {} instead of {}",
              where ? fmt::format("{},{}", where->x, where->y) : "no place",
              put ? fmt::format("{},{}", static_cast<int>(put->x), static_cast<int>(put->y))
                  : "?"));
        }
        // Clicks off the buttons, on the panel and beside it, reach the window below.
        click(bx, by);
        wait_until("a click beside the panel to reach the window below",
                   [&] { return harness.clicks() == "1"; });
        // The panel's text over the button.
        move(overlay::kResultLabel,
             {std::floor(bx - 100), std::floor(by - overlay::kResultHeight / 2)}, 0, 0);
        std::this_thread::sleep_for(300ms);
        click(bx, by);
        wait_until("a click on the panel's text to reach the window below",
                   [&] { return harness.clicks() == "2"; });
        if (!overlay::RESULT_SHOWING.load()) {
          failures.push_back("a click off the buttons closed the panel");
        }
        overlay::dismiss_result_overlay(p);
      });
  viewer.reset();
  EXPECT_EQ(failed, std::vector<std::string>{});
  if (!failed.empty()) {
    for (const auto& line : log.lines()) std::fprintf(stderr, "log: %s\n", line.message.c_str());
  }
  EXPECT_EQ(write_to, nullptr) << "pictures written to " << write_to << "; nothing compared";
}

}  // namespace
}  // namespace quelvo
