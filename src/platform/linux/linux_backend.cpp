#include "platform/linux/linux_backend.h"

#include "platform/linux/linux_addons.h"
#include "platform/linux/linux_shell.h"
#include "platform/linux/x11_mouse_tap.h"
#include "platform/platform.h"
#include "platform/virtual/virtual_audio.h"
#include "platform/virtual/virtual_desktop.h"
#include "platform/virtual/virtual_text_input.h"

namespace quelvo::platform {
namespace {

// The real shell, add-ons and mouse tap; the facilities that have no Linux form yet (key tap, global
// shortcuts, Accessibility inspection, workspace, audio, panels, pasteboard) stay the in-process
// virtual ones.
Result<std::shared_ptr<Platform>> create_linux() {
  TRY_ASSIGN(auto shell, LinuxShell::create());
  auto p = std::make_shared<Platform>();
  p->backend = "linux";
  p->shell = shell;
  p->os = std::make_shared<XdgOs>();
  p->processes = std::make_shared<ProcProcesses>();
  p->input = std::make_shared<VirtualInput>();
  p->mouse_tap = std::make_shared<X11MouseTap>();
  p->global_shortcut = std::make_shared<VirtualGlobalShortcut>(p->shell);
  p->accessibility = std::make_shared<VirtualAccessibility>();
  p->workspace = std::make_shared<VirtualWorkspace>();
  p->audio_host = std::make_shared<VirtualAudioHost>();
  p->panel = std::make_shared<VirtualPanel>(p->shell);
  connect_virtual_text_input(*p);
  install_linux_addons(*p);
  return p;
}

}  // namespace

void register_linux_backend() {
  register_backend("linux", create_linux);
}

}  // namespace quelvo::platform
