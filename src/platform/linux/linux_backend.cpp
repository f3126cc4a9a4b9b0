#include "platform/linux/linux_backend.h"

#include "platform/linux/linux_addons.h"
#include "platform/linux/linux_global_shortcut.h"
#include "platform/linux/linux_input.h"
#include "platform/linux/linux_shell.h"
#include "platform/platform.h"
#include "platform/virtual/virtual_audio.h"
#include "platform/virtual/virtual_desktop.h"
#include "platform/virtual/virtual_text_input.h"

namespace quelvo::platform {
namespace {

// The real shell and add-ons, the X11 keyboard (the modifier listener, the pointer, the paste
// chord) and global shortcuts; the facilities that have no Linux form yet (Accessibility
// inspection, workspace, audio, panels, pasteboard) stay the in-process virtual ones.
Result<std::shared_ptr<Platform>> create_linux() {
  TRY_ASSIGN(auto shell, LinuxShell::create());
  auto p = std::make_shared<Platform>();
  p->backend = "linux";
  p->shell = shell;
  p->os = std::make_shared<XdgOs>();
  p->processes = std::make_shared<ProcProcesses>();
  p->input = std::make_shared<VirtualInput>();
  p->accessibility = std::make_shared<VirtualAccessibility>();
  p->workspace = std::make_shared<VirtualWorkspace>();
  p->audio_host = std::make_shared<VirtualAudioHost>();
  p->panel = std::make_shared<VirtualPanel>(p->shell);
  connect_virtual_text_input(*p);
  install_linux_addons(*p);
  // After the virtual text input, which wires its paste handler into a virtual keyboard.
  p->input = std::make_shared<LinuxInput>();
  TRY_ASSIGN(p->global_shortcut, LinuxGlobalShortcut::create(p->shell));
  return p;
}

}  // namespace

void register_linux_backend() {
  register_backend("linux", create_linux);
}

}  // namespace quelvo::platform
