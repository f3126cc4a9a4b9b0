// The permissions add-on on Linux. There is no system prompt for either permission: a check
// looks whether the program can do the thing now, and a request shows the user what to do.
#include <atspi/atspi.h>
#include <portaudio.h>

#include <atomic>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/linux/linux_addons.h"
#include "platform/linux/portaudio_host.h"

namespace quelvo::platform {
namespace {

// The AT-SPI library connects once per process and aborts the process on later calls when that
// connection failed, so its outcome is kept and nothing else is called after a failure.
std::once_flag ATSPI_ONCE;
bool ATSPI_CONNECTED = false;
std::mutex ATSPI_MUTEX;

}  // namespace

bool atspi_connected() {
  std::call_once(ATSPI_ONCE, [] {
    ATSPI_CONNECTED = atspi_init() == 0;
    // A registry or application that does not answer costs at most 800 ms per call.
    if (ATSPI_CONNECTED) atspi_set_timeout(800, 800);
  });
  return ATSPI_CONNECTED;
}

bool accessibility_readable() {
  if (!atspi_connected()) return false;
  std::lock_guard lock(ATSPI_MUTEX);
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return false;
  GError* error = nullptr;
  gint apps = atspi_accessible_get_child_count(desktop, &error);
  bool readable = error == nullptr && apps >= 0;
  if (error) g_error_free(error);
  g_object_unref(desktop);
  return readable;
}

bool microphone_opens() {
  auto opens = std::make_shared<std::atomic<bool>>(false);
  (void)with_portaudio([opens]() -> Status {
    PaDeviceIndex device = Pa_GetDefaultInputDevice();
    const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
    if (!info || info->maxInputChannels <= 0) return {};
    PaStreamParameters input{};
    input.device = device;
    input.channelCount = 1;
    input.sampleFormat = paFloat32;
    input.suggestedLatency = info->defaultLowInputLatency;
    PaStream* stream = nullptr;
    if (Pa_OpenStream(&stream, &input, nullptr, info->defaultSampleRate,
                      paFramesPerBufferUnspecified, paNoFlag, nullptr, nullptr) == paNoError) {
      opens->store(true);
      Pa_CloseStream(stream);
    }
    return {};
  });
  return opens->load();
}

bool LinuxPermissions::check_impl(Permission permission) {
  if (permission == Permission::Microphone) return microphone_opens();
  // Shared with the task: after a timed-out wait it may still run.
  auto readable = std::make_shared<std::atomic<bool>>(false);
  auto ran = run_on_gtk_thread(*shell_, [readable]() -> Status {
    readable->store(accessibility_readable());
    return {};
  });
  return ran && readable->load();
}

Result<std::string> LinuxPermissions::request_impl(Permission permission) {
  if (check_impl(permission)) return std::string();
  std::optional<std::string> unanswered;
  if (permission == Permission::Microphone) unanswered = audio_system_not_answering();
  std::string guidance = unanswered ? *unanswered : std::string(permission_guidance(permission));
  auto shown = dialog_->message(fmt::format("Quelvo needs {} access", permission_name(permission)),
                                guidance);
  if (!shown) {
    return fail(fmt::format("Failed to show how to grant {} access: {}",
                            permission_name(permission), shown.error()));
  }
  return guidance;
}

}  // namespace quelvo::platform
