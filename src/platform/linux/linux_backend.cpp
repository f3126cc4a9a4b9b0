#include "platform/linux/linux_backend.h"

#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "app_identity/app_identity.h"
#include "platform/backend_module.h"
#include "platform/linux/linux_addons.h"
#include "platform/linux/linux_desktop.h"
#include "platform/linux/linux_global_shortcut.h"
#include "platform/linux/linux_input.h"
#include "platform/linux/linux_shell.h"
#include "platform/linux/linux_status_bar.h"
#include "platform/linux/portaudio_host.h"
#include "platform/linux/x11_mouse_tap.h"
#include "platform/platform.h"
#include "platform/virtual/virtual_desktop.h"

namespace quelvo::platform {
namespace {

// The real shell, status bar and add-ons, the X11 keyboard (the modifier listener, the paste
// chord), global shortcuts and mouse tap, the microphone (PortAudio), pasteboard, Accessibility
// and workspace; the panels stay the in-process virtual ones.
Result<std::shared_ptr<Platform>> create_linux() {
  TRY_ASSIGN(auto shell, LinuxShell::create());
  auto p = std::make_shared<Platform>();
  p->backend = "linux";
  p->shell = shell;
  p->os = std::make_shared<XdgOs>();
  p->processes = std::make_shared<ProcProcesses>();
  // X speaks device pixels, GDK places windows in logical ones: the pointer, the mouse tap and
  // the screens are turned into logical pixels with the scale the shell's monitor snapshot holds.
  std::weak_ptr<Shell> scale_shell = shell;
  x11::DeviceScale scale = [scale_shell] {
    auto s = scale_shell.lock();
    auto m = s ? s->primary_monitor() : std::nullopt;
    return m ? m->scale_factor : 1.0;
  };
  p->input = std::make_shared<LinuxInput>(std::string{}, scale);
  p->mouse_tap = std::make_shared<X11MouseTap>(scale);
  TRY_ASSIGN(p->global_shortcut, LinuxGlobalShortcut::create(p->shell));
  p->workspace = std::make_shared<LinuxWorkspace>(scale);
  p->accessibility = std::make_shared<LinuxAccessibility>(p->shell, p->workspace);
  // The main thread never waits for PortAudio's start, which can hang (portaudio_host.h).
  std::weak_ptr<Shell> weak_shell = shell;
  p->audio_host = std::make_shared<PortAudioHost>(PortAudioStart{.must_not_wait = [weak_shell] {
    auto s = weak_shell.lock();
    return s && s->is_main_thread();
  }});
  p->panel = std::make_shared<VirtualPanel>(p->shell);
  p->status_bar = std::make_shared<LinuxStatusBar>(p->shell);
  p->pasteboard = std::make_shared<LinuxPasteboard>(p->shell);
  install_linux_addons(*p);
  return p;
}

}  // namespace

void register_linux_backend() {
  register_backend("linux", create_linux);
}

}  // namespace quelvo::platform

static_assert(
    std::is_same_v<decltype(&quelvo_create_platform), quelvo::platform::BackendModuleEntry>);

extern "C" void quelvo_create_platform(
    const char* version, quelvo::Result<std::shared_ptr<quelvo::platform::Platform>>* out) {
  // kAppVersion here is the module's own, compiled in.
  if (std::string_view(version) != quelvo::kAppVersion) {
    *out = quelvo::fail(fmt::format("the module is of version {}, the program of {}",
                                    quelvo::kAppVersion, version));
    return;
  }
  *out = quelvo::platform::create_linux();
}
