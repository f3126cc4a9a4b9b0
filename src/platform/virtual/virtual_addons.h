#pragma once
// The virtual desktop's URL opener, process restart, permissions and message dialogs: each
// records what it was asked to do, and tests can make it fail.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio_host.h"
#include "platform/dialog.h"
#include "platform/opener.h"
#include "platform/permissions.h"
#include "platform/process.h"

namespace quelvo::platform {

struct Platform;
class VirtualAccessibility;

class VirtualOpener final : public Opener {
 public:
  // Every URL handed to the backend, in order.
  std::vector<std::string> opened();
  void set_fails(bool fails);

 protected:
  Status open_url_impl(std::string_view url) override;

 private:
  std::mutex mutex_;
  std::vector<std::string> opened_;
  bool fails_ = false;
};

// A restart is recorded instead of performed (the test process keeps running).
class VirtualProcess final : public Process {
 public:
  int restarts();
  // The executable cannot be started: the check and the restart fail.
  void set_fails(bool fails);
  // The check passes, and the restart fails anyway.
  void set_fails_unchecked(bool fails);

 protected:
  Status check_restart_impl() override;
  Status restart_impl() override;

 private:
  std::mutex mutex_;
  int restarts_ = 0;
  bool fails_ = false;
  bool fails_unchecked_ = false;
};

// Accessibility is the virtual desktop's trust; Microphone holds while the audio host has a
// default input device with a usable configuration. A request of Accessibility asks the
// virtual system to prompt; a request answers the guidance while the permission is missing.
class VirtualPermissions final : public Permissions {
 public:
  VirtualPermissions(std::shared_ptr<VirtualAccessibility> accessibility,
                     std::shared_ptr<AudioHost> audio_host)
      : accessibility_(std::move(accessibility)), audio_host_(std::move(audio_host)) {}
  // The permissions requested so far, in order.
  std::vector<Permission> requests();

 protected:
  bool check_impl(Permission permission) override;
  Result<std::string> request_impl(Permission permission) override;

 private:
  std::shared_ptr<VirtualAccessibility> accessibility_;
  std::shared_ptr<AudioHost> audio_host_;
  std::mutex mutex_;
  std::vector<Permission> requests_;
};

struct VirtualMessage {
  std::string title;
  std::string text;
  bool operator==(const VirtualMessage&) const = default;
};

class VirtualDialog final : public Dialog {
 public:
  std::vector<VirtualMessage> messages();

 protected:
  Status message_impl(std::string_view title, std::string_view text) override;

 private:
  std::mutex mutex_;
  std::vector<VirtualMessage> messages_;
};

// Creates the four add-ons of a virtual platform (its accessibility and audio host must exist).
void connect_virtual_addons(Platform& p);

}  // namespace quelvo::platform
