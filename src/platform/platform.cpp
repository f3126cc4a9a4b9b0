/*
 * Resolves a backend name, builds that backend's facilities and holds the one platform the process
 * shares. choose_backend yields a name and create turns it into a Platform, directly for "virtual"
 * and through a registered factory for others. Factories must be registered first, since both
 * "auto" and create consult their table.
 */
#include "platform/platform.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/virtual/virtual_addons.h"
#include "platform/virtual/virtual_audio.h"
#include "platform/virtual/virtual_desktop.h"
#include "platform/virtual/virtual_shell.h"
#include "platform/virtual/virtual_status_bar.h"
#include "platform/virtual/virtual_text_input.h"

namespace quelvo::platform {
namespace {
// Guards both g_platform and the factory table; it is not recursive.
std::mutex g_mutex;
std::shared_ptr<Platform> g_platform;

// The table is built on first use, so registering from another file's static initializer works
// too.
std::map<std::string, BackendFactory, std::less<>>& factories() {
  static std::map<std::string, BackendFactory, std::less<>> table;
  return table;
}
}  // namespace

// A later registration under the same name replaces the earlier one; one named "virtual" is never
// used, as create builds that itself.
void register_backend(std::string name, BackendFactory factory) {
  std::lock_guard lock(g_mutex);
  factories().insert_or_assign(std::move(name), std::move(factory));
}

bool backend_available(std::string_view name) {
  if (name == "virtual") return true;
  std::lock_guard lock(g_mutex);
  return factories().contains(name);
}

// An empty option or variable counts as absent. With "" requested, QUELVO_BACKEND=auto and
// DISPLAY=:0, the answer is "linux" if registered, else "virtual". Other names pass through
// unchecked; create rejects unknown ones.
std::string choose_backend(std::optional<std::string_view> requested) {
  std::string choice;
  if (requested && !requested->empty()) {
    choice = *requested;
  } else if (const char* v = std::getenv("QUELVO_BACKEND"); v && *v) {
    choice = v;
  } else {
    choice = QUELVO_DEFAULT_BACKEND;
  }
  if (choice != "auto") return choice;
  const char* display = std::getenv("DISPLAY");
  return display && *display && backend_available("linux") ? "linux" : "virtual";
}

bool wayland_without_x11() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* display = std::getenv("DISPLAY");
  return wayland && *wayland && !(display && *display);
}

std::string default_backend() {
  return choose_backend();
}

Result<std::shared_ptr<Platform>> create(std::string_view backend) {
  if (backend != "virtual") {
    BackendFactory factory;
    {
      // The factory is copied out and called after the lock ends, so it may use the registry
      // itself.
      std::lock_guard lock(g_mutex);
      if (auto it = factories().find(backend); it != factories().end()) factory = it->second;
    }
    if (factory) return factory();
  }
  if (backend == "virtual") {
    auto p = std::make_shared<Platform>();
    p->backend = "virtual";
    p->shell = std::make_shared<VirtualShell>();
    p->os = std::make_shared<XdgOs>();
    // The real processes of the machine: the orphan clean-up ends real server processes.
    p->processes = std::make_shared<ProcProcesses>();
    p->input = std::make_shared<VirtualInput>();
    p->mouse_tap = std::make_shared<VirtualMouseTap>();
    // The shortcut, panel and status bar share this one shell, which must therefore be created
    // before them.
    p->global_shortcut = std::make_shared<VirtualGlobalShortcut>(p->shell);
    p->accessibility = std::make_shared<VirtualAccessibility>();
    p->workspace = std::make_shared<VirtualWorkspace>();
    p->audio_host = std::make_shared<VirtualAudioHost>();
    p->panel = std::make_shared<VirtualPanel>(p->shell);
    p->status_bar = std::make_shared<VirtualStatusBar>(p->shell);
    connect_virtual_text_input(*p);
    connect_virtual_addons(*p);
    return p;
  }
  // Reached only without a usable "linux" factory.
  if (backend == "linux") {
    return fail(
        "the linux backend is not built into this program (GTK 3 and WebKitGTK 4.1 were "
        "missing at build time)");
  }
  return fail(fmt::format("unknown platform backend \"{}\" (use virtual, linux or auto)", backend));
}

// Installing null makes installed() false again.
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
