/*
 * Keeps in memory what the program asked of the desktop, and answers with failures when told to.
 * Every object has its own mutex, and its getters copy the state out under it, so results stay
 * valid while other threads go on. The permissions hold no grant of their own: they ask the
 * accessibility object and the audio host each time.
 */
#include "platform/virtual/virtual_addons.h"

#include "platform/platform.h"
#include "platform/virtual/virtual_desktop.h"

namespace quelvo::platform {

std::vector<std::string> VirtualOpener::opened() {
  std::lock_guard lock(mutex_);
  return opened_;
}
void VirtualOpener::set_fails(bool fails) {
  std::lock_guard lock(mutex_);
  fails_ = fails;
}
Status VirtualOpener::open_url_impl(std::string_view url) {
  std::lock_guard lock(mutex_);
  // Returns before recording, so opened() lists only the opens that succeeded.
  if (fails_) return fail("no handler for the address");
  opened_.emplace_back(url);
  return {};
}

int VirtualProcess::restarts() {
  std::lock_guard lock(mutex_);
  return restarts_;
}
void VirtualProcess::set_fails(bool fails) {
  std::lock_guard lock(mutex_);
  fails_ = fails;
}
void VirtualProcess::set_fails_unchecked(bool fails) {
  std::lock_guard lock(mutex_);
  fails_unchecked_ = fails;
}
Status VirtualProcess::check_restart_impl() {
  std::lock_guard lock(mutex_);
  if (fails_) return fail("Failed to restart: the executable cannot be started");
  return {};
}
Status VirtualProcess::restart_impl() {
  std::lock_guard lock(mutex_);
  // Tested again, since a restart can come without a check; the counter rises only when both
  // switches are off.
  if (fails_) return fail("Failed to restart: the executable cannot be started");
  if (fails_unchecked_) return fail("Failed to restart: the start failed after all");
  ++restarts_;
  return {};
}

std::vector<Permission> VirtualPermissions::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}
bool VirtualPermissions::check_impl(Permission permission) {
  if (permission == Permission::Accessibility) return accessibility_->is_trusted();
  auto device = audio_host_->default_input_device();
  return device && audio_host_->default_input_config(*device).has_value();
}
Result<std::string> VirtualPermissions::request_impl(Permission permission) {
  {
    // The lock covers only the record, and is released before the calls into the other objects.
    std::lock_guard lock(mutex_);
    requests_.push_back(permission);
  }
  if (permission == Permission::Accessibility) (void)accessibility_->prompt_for_trust();
  // Checked after the prompt, so a trust granted by the prompt already gives the empty answer
  // here.
  if (check_impl(permission)) return std::string();
  return std::string(permission_guidance(permission));
}

std::vector<VirtualMessage> VirtualDialog::messages() {
  std::lock_guard lock(mutex_);
  return messages_;
}
Status VirtualDialog::message_impl(std::string_view title, std::string_view text) {
  std::lock_guard lock(mutex_);
  messages_.push_back({std::string(title), std::string(text)});
  return {};
}

void connect_virtual_addons(Platform& p) {
  p.opener = std::make_shared<VirtualOpener>();
  p.process = std::make_shared<VirtualProcess>();
  // The cast is unchecked, so p.accessibility must hold a VirtualAccessibility; both pointers are
  // copied now and later replacements go unseen.
  p.permissions = std::make_shared<VirtualPermissions>(
      std::static_pointer_cast<VirtualAccessibility>(p.accessibility), p.audio_host);
  p.dialog = std::make_shared<VirtualDialog>();
}

}  // namespace quelvo::platform
