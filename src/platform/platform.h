#pragma once
// The platform layer: one interface per facility of the target OS, implemented by a backend
// chosen at start-up. `virtual` is an in-process desktop that tests drive and headless runs use.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/accessibility.h"
#include "platform/audio_host.h"
#include "platform/dialog.h"
#include "platform/global_shortcut.h"
#include "platform/input.h"
#include "platform/mouse_tap.h"
#include "platform/opener.h"
#include "platform/os.h"
#include "platform/panel.h"
#include "platform/pasteboard.h"
#include "platform/permissions.h"
#include "platform/process.h"
#include "platform/processes.h"
#include "platform/shell.h"
#include "platform/status_bar.h"
#include "platform/workspace.h"
#include "util/expected.h"

namespace quelvo::platform {

struct Platform {
  std::string backend;
  std::shared_ptr<Shell> shell;
  std::shared_ptr<Os> os;
  std::shared_ptr<Processes> processes;
  std::shared_ptr<Input> input;
  std::shared_ptr<MouseTap> mouse_tap;
  std::shared_ptr<GlobalShortcut> global_shortcut;
  std::shared_ptr<Accessibility> accessibility;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<AudioHost> audio_host;
  std::shared_ptr<Panel> panel;
  std::shared_ptr<Pasteboard> pasteboard;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<StatusBar> status_bar;
  // Add-ons of the shell besides the clipboard.
  std::shared_ptr<Opener> opener;
  std::shared_ptr<Process> process;
  std::shared_ptr<Permissions> permissions;
  std::shared_ptr<Dialog> dialog;
};

// The backend to use: `requested` (the --backend option), else $QUELVO_BACKEND, else the build's
// default. "auto" is "linux" when a display is available ($DISPLAY set) and that backend is built
// into the program, else "virtual".
std::string choose_backend(std::optional<std::string_view> requested = std::nullopt);
// A Wayland session without X11 ($WAYLAND_DISPLAY set, $DISPLAY unset or empty): the desktop
// facilities need X11 (or XWayland), so "auto" runs headless there.
bool wayland_without_x11();
std::string default_backend();

// Creates the facilities of one backend.
Result<std::shared_ptr<Platform>> create(std::string_view backend);

// Backends beside `virtual` (the GTK one) register their factory before start-up.
using BackendFactory = std::function<Result<std::shared_ptr<Platform>>()>;
void register_backend(std::string name, BackendFactory factory);
bool backend_available(std::string_view name);

// The platform of this process, installed once by start-up (or by a test).
void install(std::shared_ptr<Platform> platform);
Platform& current();
bool installed();

}  // namespace quelvo::platform
