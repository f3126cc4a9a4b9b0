#include "lib/status_commands.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "app_identity/app_identity.h"
#include "lib/commands.h"
#include "util/fs.h"
#include "util/text.h"

namespace quelvo::status_commands {
namespace {

using util::Json;

Result<dev_t> device_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(util::errno_text(errno));
  return st.st_dev;
}

}  // namespace

Json app_status(const AppState& state) {
  auto& mm = *state.model_manager;
  auto& server = *state.llm_server;
  Json j = Json::object();
  j["is_recording"] = state.is_recording->get();
  j["active_stt_model"] =
      commands::optional_json(mm.read([](const auto& c) { return c.active_stt_model; }));
  j["active_llm_model"] =
      commands::optional_json(mm.read([](const auto& c) { return c.active_llm_model; }));
  j["has_stt_model_loaded"] = state.speech_model_loaded->load();
  j["llm_server_ready"] = server.ready->load();
  j["llm_server_failed"] = server.failed_flag->load();
  j["llm_error_message"] = commands::optional_json(server.startup_error->get());
  j["llm_polish_enabled"] = mm.read([](const auto& c) { return c.llm_polish_enabled; });
  return j;
}

Result<std::filesystem::path> bundle_path_for(const std::filesystem::path& executable) {
  auto folder = executable.parent_path();
  if (folder.empty()) return fail(fmt::format("{} has no parent folder", executable.string()));
  if (folder.string().find("Contents/MacOS") == std::string::npos) return folder;
  auto bundle = folder.parent_path().parent_path();
  if (bundle.empty() || bundle == folder.parent_path()) {
    return fail(fmt::format("{} has no bundle folder above it", folder.string()));
  }
  return bundle;
}

Json preflight_record(const std::string& bundle_path, bool same_mount) {
  const bool mounted = bundle_path.starts_with("/Volumes/");
  const bool translocated = bundle_path.find("/AppTranslocation/") != std::string::npos;
  Json issues = Json::array();
  if (mounted) {
    issues.push_back(
        "Quelvo is running from a mounted disk image. Move Quelvo.app to Applications before "
        "using in-app updates.");
  } else if (translocated) {
    issues.push_back(
        "Quelvo is running from a translocated location. Move it to Applications and reopen it "
        "before using in-app updates.");
  } else if (!same_mount) {
    issues.push_back(
        "Quelvo is running from a different disk volume, so macOS cannot replace it in place. "
        "Move Quelvo.app to Applications and try again.");
  }
  Json j = Json::object();
  j["bundlePath"] = bundle_path;
  j["mountedVolume"] = mounted;
  j["appTranslocated"] = translocated;
  j["sameMountAsTemp"] = same_mount;
  j["canUpdateInPlace"] = issues.empty();
  j["issues"] = std::move(issues);
  return j;
}

Result<Json> update_preflight(const Result<std::filesystem::path>& executable,
                              const std::filesystem::path& temp_dir) {
  if (!executable) {
    return fail(fmt::format("Failed to locate current executable: {}", executable.error()));
  }
  auto bundle = bundle_path_for(*executable);
  if (!bundle) return fail(fmt::format("Failed to determine app bundle path: {}", bundle.error()));
  const std::string path = util::utf8_lossy(bundle->string());
  auto bundle_dev = device_of(*bundle);
  if (!bundle_dev) {
    return fail(fmt::format("Failed to read app bundle metadata: {}", bundle_dev.error()));
  }
  auto temp_dev = device_of(temp_dir);
  if (!temp_dev) {
    return fail(fmt::format("Failed to read temp directory metadata: {}", temp_dev.error()));
  }
  return preflight_record(path, *bundle_dev == *temp_dev);
}

Json telemetry_context(const AppState& state, platform::Os& os) {
  auto& mm = *state.model_manager;
  std::string version = "unknown";
  if (auto v = os.os_version(); v && !util::is_blank(*v))
    version = util::trim(util::utf8_lossy(*v));
  Json j = Json::object();
  j["app_version"] = kAppVersion;
  j["platform"] = os.platform_name();
  j["os_version"] = version;
  j["stt_model"] =
      commands::optional_json(mm.read([](const auto& c) { return c.active_stt_model; }));
  j["llm_model"] =
      commands::optional_json(mm.read([](const auto& c) { return c.active_llm_model; }));
  return j;
}

}  // namespace quelvo::status_commands

namespace quelvo::commands {

void add_status_commands(Table& t) {
  t.add("get_status", [](const Context& c, const Args&) -> Result<util::Json> {
    return status_commands::app_status(*c.state);
  });
  t.add("get_update_preflight", [](const Context& c, const Args&) -> Result<util::Json> {
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    if (ec) return fail(fmt::format("Failed to read temp directory metadata: {}", ec.message()));
    return status_commands::update_preflight(c.app.platform->os->executable_path(), temp);
  });
  // How the page names keys: the platform ("linux", "macos"), and the key that plays fn.
  t.add("get_keyboard_names", [](const Context& c, const Args&) -> Result<util::Json> {
    auto& p = *c.app.platform;
    auto fn = p.input ? p.input->fn_key_names() : platform::FnKeyNames{};
    util::Json j = util::Json::object();
    j["platform"] = p.os->platform_name();
    j["fn_key_label"] = fn.label;
    j["fn_key_name"] = fn.page_key.empty() ? util::Json(nullptr) : util::Json(fn.page_key);
    return j;
  });
  t.add("get_telemetry_context", [](const Context& c, const Args&) -> Result<util::Json> {
    return status_commands::telemetry_context(*c.state, *c.app.platform->os);
  });
}

}  // namespace quelvo::commands
