#pragma once
// Start-up, the run loop and the one-time clean-up.
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/app_state.h"

namespace quelvo {

// The command line: `--backend virtual|linux|auto` (else $QUELVO_BACKEND, else the build's
// default), `--automation` (WebDriver may drive the main window), `--help` and `--version`.
struct RunOptions {
  std::optional<std::string> backend;
  bool automation = false;
  bool help = false;     // print the usage and end
  bool version = false;  // print the version and end
};
Result<RunOptions> parse_run_options(std::span<const std::string> args);

// The usage line; the man page's synopsis says the same.
inline constexpr std::string_view kUsageLine =
    "quelvo [--backend virtual|linux|auto] [--automation] [--help] [--version]";
// What --help prints: the usage line and one line per option.
std::string usage_text();
// What --version prints: "Quelvo" and the build's version.
std::string version_text();

// The program: start-up in its fixed order, then the run loop. Returns the exit status once the
// run loop has ended. Uses the installed platform, or the backend the options choose. When
// another instance already runs, asks it to show its main window and returns 0.
int run(const RunOptions& options = {});

// The settings window: shown, un-minimised and focused; the reason only goes to the log.
void reveal_main_window(const AppHandle& app, std::string_view reason);

// The exit clean-up; runs at most once per process, whichever caller comes first.
void cleanup_app_processes(const AppHandle& app, const std::shared_ptr<AppState>& state);

// Where the LLM server executable is looked for: the development folder's "binaries" when it
// holds the server, else the executable's folder ("." when unknown).
std::filesystem::path choose_binaries_dir(const std::optional<std::filesystem::path>& exe_path,
                                          std::string_view dev_dir);

}  // namespace quelvo
