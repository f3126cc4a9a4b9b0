#include "platform/linux/linux_addons.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/platform.h"

namespace quelvo::platform {

Status run_on_gtk_thread(Shell& shell, std::function<Status()> task) {
  if (shell.is_main_thread()) return task();
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Status> result;
  };
  auto slot = std::make_shared<Slot>();
  shell.post([slot, task = std::move(task)] {
    Status result = task();
    std::lock_guard lock(slot->mutex);
    slot->result = std::move(result);
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mutex);
  if (!slot->cv.wait_for(lock, std::chrono::seconds(5), [&] { return slot->result.has_value(); })) {
    return fail("the main thread did not run the task within 5 s");
  }
  return *slot->result;
}

void install_linux_addons(Platform& p) {
  p.clipboard = std::make_shared<LinuxClipboard>(p.shell);
  p.opener = std::make_shared<LinuxOpener>();
  p.process = std::make_shared<LinuxProcess>();
  auto dialog = std::make_shared<LinuxDialog>(p.shell);
  p.dialog = dialog;
  p.permissions = std::make_shared<LinuxPermissions>(p.shell, dialog);
}

}  // namespace quelvo::platform
