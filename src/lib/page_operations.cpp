#include "lib/page_operations.h"

#include <functional>
#include <optional>

#include <fmt/format.h>

#include "app_identity/app_identity.h"
#include "lib/run.h"
#include "log/log.h"
#include "util/thread.h"

namespace quelvo {
namespace {

void answer(const platform::Invocation& call, const Status& st) {
  if (st) {
    call.resolve(nullptr);
  } else {
    call.reject(st.error());
  }
}

Result<std::string> text_arg(const platform::Invocation& call, std::string_view key) {
  if (call.args && call.args->is_object()) {
    auto it = call.args->find(std::string(key));
    if (it != call.args->end() && it->is_string()) return it->get<std::string>();
  }
  return fail(
      fmt::format("invalid args `{}` for command `{}`: expected a string", key, call.command));
}

}  // namespace

void add_page_operations(const AppHandle& app, const std::shared_ptr<AppState>& state,
                         updater::Settings updater_settings) {
  auto& shell = app.shell();
  // The shell keeps these handlers, and the platform owns the shell: the handlers hold the
  // platform weakly so the two never keep each other alive.
  std::weak_ptr<platform::Platform> weak = app.platform;
  // An add-on's operation of one text argument `key`: `run` answers it with the add-on's outcome,
  // or none when the platform lacks the add-on.
  using TextRun = std::function<std::optional<Status>(platform::Platform&, const std::string&)>;
  auto text_operation = [weak](const char* key, const char* unavailable, TextRun run) {
    return [weak, key, unavailable, run](platform::Invocation& call) {
      auto p = weak.lock();
      if (!p) return call.reject("the program is shutting down");
      auto text = text_arg(call, key);
      if (!text) return call.reject(text.error());
      auto outcome = run(*p, *text);
      if (!outcome) return call.reject(unavailable);
      answer(call, *outcome);
    };
  };
  shell.add_operation("opener|open_url",
                      text_operation("url", "the URL opener is not available",
                                     [](platform::Platform& p, const std::string& url) {
                                       return p.opener ? std::optional(p.opener->open_url(url))
                                                       : std::nullopt;
                                     }));
  shell.add_operation("clipboard|write_text",
                      text_operation("text", "the clipboard is not available",
                                     [](platform::Platform& p, const std::string& text) {
                                       return p.clipboard
                                                  ? std::optional(p.clipboard->write_text(text))
                                                  : std::nullopt;
                                     }));
  shell.add_operation("process|restart", [weak, state](platform::Invocation& call) {
    auto p = weak.lock();
    if (!p) return call.reject("the program is shutting down");
    AppHandle app{p};
    if (!app.platform->process) return call.reject("restarting is not available");
    auto& process = *app.platform->process;
    // The clean-up cannot be undone, and it ends the page's own processes too: a restart that
    // cannot start is refused before it, while the program is whole and the page can say so.
    if (auto ready = process.check_restart(); !ready) {
      log::error(log::kTargetApp, "Relaunch refused: {}", ready.error());
      return call.reject(ready.error());
    }
    log::info(log::kTargetApp, "Relaunching to run the installed update");
    // Nothing of this run survives the restart: its clean-up runs first.
    cleanup_app_processes(app, state);
    auto restarted = process.restart();
    if (restarted) return call.resolve(nullptr);  // a backend that records restarts (tests)
    // A failure comes back here after the clean-up: the program has no helpers left and ends
    // rather than run on without them.
    log::error(log::kTargetApp, "Relaunch failed: {}; Quelvo quits", restarted.error());
    answer(call, restarted);
    app.shell().request_exit(1);
  });
  // The update check and the install reach the network and the disk: each runs on a thread of its
  // own and answers the page from there.
  auto settings = std::make_shared<const updater::Settings>(std::move(updater_settings));
  auto offer = std::make_shared<updater::LastOffer>();
  shell.add_operation("updater|check", [settings, offer](platform::Invocation& call) {
    auto started = util::spawn_detached("updater-check", [settings, offer, call] {
      auto update = updater::check(*settings, kAppVersion);
      offer->remember(update ? *update : std::nullopt);
      if (!update) return call.reject(update.error());
      if (!*update) return call.resolve(nullptr);
      call.resolve(updater::to_handle(**update));
    });
    if (!started) call.reject(started.error());
  });
  shell.add_operation(
      "updater|download_and_install", [weak, settings, offer](platform::Invocation& call) {
        const util::Json* handle = nullptr;
        if (call.args && call.args->is_object() && call.args->contains("update")) {
          handle = &(*call.args)["update"];
        }
        if (!handle)
          return call.reject("invalid args `update` for command `updater|download_and_install`");
        // Only what the last check offered is installed, whatever else the handle carries.
        auto update = offer->claim(*handle, kAppVersion);
        if (!update) {
          log::error(updater::kLogTarget, "Update refused: {}", update.error());
          return call.reject(update.error());
        }
        auto started = util::spawn_detached(
            "updater-install", [weak, settings, call, update = std::move(*update)] {
              auto progress = [weak](const util::Json& message) {
                if (auto p = weak.lock()) p->shell->emit(kUpdaterProgressEvent, message);
              };
              answer(call, updater::download_and_install(*settings, update, progress));
            });
        if (!started) call.reject(started.error());
      });
  struct Row {
    const char* check;
    const char* request;
    platform::Permission permission;
  };
  for (const Row& row : {Row{"permissions|check_accessibility", "permissions|request_accessibility",
                             platform::Permission::Accessibility},
                         Row{"permissions|check_microphone", "permissions|request_microphone",
                             platform::Permission::Microphone}}) {
    auto permission = row.permission;
    // A check may wait on a device or the accessibility bus: off the main thread.
    shell.add_operation(row.check, [weak, permission](platform::Invocation& call) {
      auto started = util::spawn_detached("permission-check", [weak, permission, call] {
        auto p = weak.lock();
        if (!p) return call.reject("the program is shutting down");
        if (!p->permissions) return call.reject("the permission checks are not available");
        call.resolve(p->permissions->check(permission));
      });
      if (!started) call.reject(started.error());
    });
    shell.add_operation(row.request, [weak, permission](platform::Invocation& call) {
      auto started = util::spawn_detached("permission-ask", [weak, permission, call] {
        auto p = weak.lock();
        if (!p) return call.reject("the program is shutting down");
        if (!p->permissions) return call.reject("the permission checks are not available");
        auto guidance = p->permissions->request(permission);
        if (!guidance) return call.reject(guidance.error());
        call.resolve(*guidance);
      });
      if (!started) call.reject(started.error());
    });
  }
}

}  // namespace quelvo
