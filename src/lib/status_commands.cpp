/*
 * Builds the JSON answers about the running program: its live state, whether it can replace its
 * own folder in an update, how keys are named, and the context for telemetry. The update check
 * works in two stages: one function gathers facts from the file system and dpkg's database, and
 * another turns those facts into a record without touching the system. Failing to find or stat the
 * folders is an error, while a reason not to update is a normal answer with an issue in it. The
 * command table at the end connects these builders to the shared state and the platform.
 */
#include "lib/status_commands.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <vector>

#include <fmt/format.h>

#include "app_identity/app_identity.h"
#include "lib/commands.h"
#include "util/fs.h"
#include "updater/updater.h"
#include "util/text.h"

namespace quelvo::status_commands {
namespace {

using util::Json;

// Follows symbolic links, so the device number is that of the target. errno is turned into text at
// once, before another call can change it.
Result<struct stat> metadata_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(util::errno_text(errno));
  return st;
}

// dpkg's name of this machine's architecture, as in the names of its per-package file lists.
std::string_view dpkg_architecture() {
  const auto arch = updater::build_target().arch;
  if (arch == "x86_64") return "amd64";
  if (arch == "aarch64") return "arm64";
  if (arch == "i686") return "i386";
  if (arch == "armv7") return "armhf";
  // An empty answer makes dpkg_owns look only for the list without an architecture in its name.
  return "";
}

// Whether dpkg's database lists `paths` (any of them) as files of the program's package.
bool dpkg_owns(const std::filesystem::path& admin_dir,
               std::initializer_list<std::filesystem::path> paths) {
  const std::string package(updater::kPackageName);
  // dpkg names a list either by package alone or, for multi-arch packages, by package and
  // architecture, as in a name ending ":amd64.list". Both are tried.
  std::vector<std::filesystem::path> lists = {admin_dir / "info" / (package + ".list")};
  if (auto arch = dpkg_architecture(); !arch.empty()) {
    lists.push_back(admin_dir / "info" / fmt::format("{}:{}.list", package, arch));
  }
  for (const auto& list : lists) {
    auto text = util::read_file(list);
    // A list that cannot be read counts as not there, so without a dpkg database the answer is
    // false.
    if (!text) continue;
    std::string_view rest(*text);
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      // A last line without a newline leaves nl at npos: substr has already taken the whole rest,
      // and the empty view ends the loop.
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      for (const auto& path : paths) {
        // Whole lines are compared, so "/opt/app" does not match a listed "/opt/app/bin". The text
        // must be exactly as dpkg writes it, with no trailing slash.
        if (line == path.native()) return true;
      }
    }
  }
  return false;
}

}  // namespace

// Each value is read on its own, so the object is not one snapshot: a setting changed between two
// reads can show up in one field and not in another.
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

// Purely textual: "/opt/app/run" gives "/opt/app", and a bare "run" has no parent and fails.
Result<std::filesystem::path> bundle_path_for(const std::filesystem::path& executable) {
  auto folder = executable.parent_path();
  if (folder.empty()) return fail(fmt::format("{} has no parent folder", executable.string()));
  return folder;
}

// The tests form one chain, so at most one issue is reported and the order picks which. Read-only
// comes first because such a folder also fails the write test and would otherwise get the less
// exact message. A package-managed copy is sent to its package manager before its folder is
// judged.
Json preflight_record(const PreflightFacts& facts) {
  Json issues = Json::array();
  if (facts.read_only) {
    issues.push_back(
        "Quelvo is running from a read-only file system. Copy the Quelvo folder to a folder you "
        "can write, such as your home folder, before using in-app updates.");
  } else if (facts.package_managed) {
    issues.push_back(kPackageManagerIssue);
  } else if (!facts.own_folder) {
    issues.push_back(
        "Quelvo is not running from the folder of its package, so it cannot replace itself. "
        "Unpack the Quelvo package into a folder of its own and start Quelvo from there before "
        "using in-app updates.");
  } else if (!facts.writable) {
    issues.push_back(
        "Quelvo cannot write to its folder or to the folder around it, so it cannot replace "
        "itself. Update it as the user who installed it, or copy the Quelvo folder to a folder "
        "you can write, such as your home folder, and start Quelvo from there.");
  } else if (!facts.same_mount) {
    issues.push_back(
        "Quelvo's folder is on a different disk volume than the folder around it, so it cannot "
        "be replaced in place. Move the Quelvo folder onto one volume and try again.");
  }
  Json j = Json::object();
  j["bundlePath"] = facts.bundle_path;
  j["mountedVolume"] = facts.read_only;
  j["appTranslocated"] = false;
  j["sameMountAsTemp"] = facts.same_mount;
  // Must be read before the next line moves the list away.
  j["canUpdateInPlace"] = issues.empty();
  j["issues"] = std::move(issues);
  return j;
}

// For "/opt/app/run" the folder is "/opt/app" and the folder around it is "/opt"; both must pass
// stat or the check ends with an error.
Result<Json> update_preflight(const Result<std::filesystem::path>& executable,
                              const std::filesystem::path& dpkg_admin_dir) {
  if (!executable) {
    return fail(fmt::format("Failed to locate current executable: {}", executable.error()));
  }
  auto bundle = bundle_path_for(*executable);
  if (!bundle) return fail(fmt::format("Failed to determine app bundle path: {}", bundle.error()));
  PreflightFacts facts;
  facts.bundle_path = util::utf8_lossy(bundle->string());
  auto folder = metadata_of(*bundle);
  if (!folder) return fail(fmt::format("Failed to read app bundle metadata: {}", folder.error()));
  // An update is staged beside the installed folder and swapped for it: the folder around it
  // plays the temporary folder's part.
  const auto around = bundle->parent_path().empty() ? std::filesystem::path("/")
                                                    : bundle->parent_path();
  auto staging = metadata_of(around);
  if (!staging) {
    return fail(fmt::format("Failed to read temp directory metadata: {}", staging.error()));
  }
  // Equal device numbers mean one file system. A rename cannot cross from one to another, so the
  // swap depends on this.
  facts.same_mount = folder->st_dev == staging->st_dev;
  struct statvfs volume {};
  // A failed statvfs counts as not read-only; the write test below still applies.
  facts.read_only = ::statvfs(bundle->c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY);
  facts.package_managed = dpkg_owns(dpkg_admin_dir, {*executable, *bundle});
  facts.own_folder = updater::own_folder(*bundle, executable->filename().string()).has_value();
  // Both folders need write permission. access tests the real user id, not the effective one.
  facts.writable = ::access(around.c_str(), W_OK) == 0 && ::access(bundle->c_str(), W_OK) == 0;
  return preflight_record(facts);
}

Json telemetry_context(const AppState& state, platform::Os& os) {
  auto& mm = *state.model_manager;
  std::string version = "unknown";
  // A failed or blank version leaves "unknown" in place, so os_version is never missing.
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
    // Gives no dpkg directory, so the declared default is used. A failed path lookup is handed
    // over as it is and becomes an error inside update_preflight.
    return status_commands::update_preflight(c.app.platform->os->executable_path());
  });
  // How the page names keys: the platform ("linux", "macos"), and the key that plays fn.
  t.add("get_keyboard_names", [](const Context& c, const Args&) -> Result<util::Json> {
    auto& p = *c.app.platform;
    // A platform may have no input part; empty names are used then, and fn_key_name below becomes
    // null rather than an empty string.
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
