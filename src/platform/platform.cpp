#include "platform/platform.h"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "platform/virtual/virtual_addons.h"
#include "platform/virtual/virtual_audio.h"
#include "platform/virtual/virtual_desktop.h"
#include "platform/virtual/virtual_shell.h"
#include "platform/virtual/virtual_text_input.h"

namespace quelvo::platform {
namespace {
std::mutex g_mutex;
std::shared_ptr<Platform> g_platform;
}  // namespace

std::string default_backend() {
  const char* v = std::getenv("QUELVO_BACKEND");
  if (v && *v) return v;
  return QUELVO_DEFAULT_BACKEND;
}

Result<std::shared_ptr<Platform>> create(std::string_view backend) {
  if (backend == "virtual") {
    auto p = std::make_shared<Platform>();
    p->backend = "virtual";
    p->shell = std::make_shared<VirtualShell>();
    p->os = std::make_shared<XdgOs>();
    // The real processes of the machine: the orphan clean-up ends real server processes.
    p->processes = std::make_shared<ProcProcesses>();
    p->input = std::make_shared<VirtualInput>();
    p->global_shortcut = std::make_shared<VirtualGlobalShortcut>(p->shell);
    p->accessibility = std::make_shared<VirtualAccessibility>();
    p->workspace = std::make_shared<VirtualWorkspace>();
    p->audio_host = std::make_shared<VirtualAudioHost>();
    p->panel = std::make_shared<VirtualPanel>(p->shell);
    connect_virtual_text_input(*p);
    connect_virtual_addons(*p);
    return p;
  }
  return fail(fmt::format("unknown platform backend \"{}\"", backend));
}

void install(std::shared_ptr<Platform> platform) {
  std::lock_guard lock(g_mutex);
  g_platform = std::move(platform);
}

Platform& current() {
  std::lock_guard lock(g_mutex);
  if (!g_platform) {
    // Code that runs before start-up installs a backend (tests of single modules) gets the
    // default one.
    auto created = create(default_backend());
    g_platform = created ? *created : nullptr;
  }
  return *g_platform;
}

bool installed() {
  std::lock_guard lock(g_mutex);
  return g_platform != nullptr;
}

}  // namespace quelvo::platform
