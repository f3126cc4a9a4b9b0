#pragma once
// The in-app updater: its settings, the update check against the configured endpoints, the
// download of the package with its minisign signature verified against the configured public key,
// and the replacement of the installed folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"
#include "util/json.h"

namespace quelvo::updater {

// The target of the updater's log lines.
inline constexpr std::string_view kLogTarget = "quelvo_updater";

// The package that the program is installed from, and the manifest file in its installed folder:
// the first line names the package and its version ("quelvo-app 0.5.9"), then every file of the
// folder follows, one relative path per line (the manifest itself too).
inline constexpr std::string_view kPackageName = "quelvo-app";
inline constexpr std::string_view kManifestName = "quelvo-app.manifest";

struct Manifest {
  std::string package;
  std::string version;
  std::vector<std::string> files;
};
Result<Manifest> read_manifest(const std::filesystem::path& folder);

// Whether `folder` is the program's own installed folder, with why not: its manifest names the
// package and lists the executable's file name. Only such a folder is ever replaced whole.
Status own_folder(const std::filesystem::path& folder, std::string_view executable_name);

struct Settings {
  // URL templates with {{current_version}}, {{target}}, {{arch}} and {{bundle_type}}.
  std::vector<std::string> endpoints;
  // Base64 of a minisign public key file (comment line, key line).
  std::string pubkey;
  bool dangerous_insecure_transport_protocol = false;
  // A CA bundle to trust instead of the system's (empty: the system's).
  std::string ca_file;
  // The folder the program is installed in, which an install replaces, and the file name of the
  // program's executable in it.
  std::filesystem::path install_dir;
  std::string executable_name = "quelvo";
};

// The deployment settings of this build; the installed folder is the executable's (as it was at
// the start).
Settings configured_settings();

// Refuses an endpoint that is not https while insecure transport is off.
Status validate_settings(const Settings& settings);

// The operating system, architecture and package kind that the placeholders stand for.
struct Target {
  std::string os;
  std::string arch;
  std::string bundle_type;
};
Target build_target();

// The URL with every placeholder replaced, in plain and in percent-encoded spelling.
std::string fill_placeholders(std::string url, std::string_view current_version,
                              const Target& target);

// A semantic version: the order of major, minor, patch, then pre-release identifiers.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};
Result<Version> parse_version(std::string_view text);
// Negative, zero or positive as `a` is lower than, equal to or higher than `b`.
int compare_versions(const Version& a, const Version& b);

struct Update {
  std::string version;
  std::string current_version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};
// The update as the page gets it: its version names it when the page asks for the install.
util::Json to_handle(const Update& update);

// Reads one answer of the update service (status 2xx body). Fails with the texts that the
// settings page shows.
Result<Update> read_answer(std::string_view body, const Target& target);

// Asks each endpoint in turn; no value when no newer version is offered. Logs the outcome.
Result<std::optional<Update>> check(const Settings& settings, std::string_view current_version);

// The update that the last check offered: the only one that an install takes. The page names it
// by its version in the handle it got; the address and the signature are the check's own, so a
// page cannot have another package installed, nor an older one.
class LastOffer {
 public:
  // The outcome of a check that answered: the update it offered, or none.
  void remember(std::optional<Update> offered);
  // The offered update that `handle` names, when it is newer than `running_version`.
  Result<Update> claim(const util::Json& handle, std::string_view running_version) const;

 private:
  mutable std::mutex mutex_;
  std::optional<Update> offered_;
};

// Verifies a minisign signature (the base64 of the signature file, or its text) of `data`
// against the public key (the base64 of the key file), including the trusted comment.
Status verify_signature(std::string_view pubkey, std::string_view signature, std::string_view data);

// A download message for the page: "Started" (content length), "Progress" (chunk length),
// "Finished".
using Progress = std::function<void(const util::Json& message)>;

// Downloads the package, verifies it, and replaces the installed folder with its contents. Logs
// each step's outcome.
Status download_and_install(const Settings& settings, const Update& update,
                            const Progress& progress);

// What an install requires of the package: the version it must hold and the executable's name.
struct Expected {
  std::string version;
  std::string executable_name = "quelvo";
};

// Replaces `install_dir`, which must be the program's own folder, with the one folder that the
// gzip-compressed tar package holds. The package's listing is checked first (package_archive.h:
// only files, folders and links inside the folder, no more than a bound of unpacked bytes for
// its size); unpacked into a staging folder beside `install_dir`, the folder must carry a
// manifest of the package with the expected version that lists the executable. It takes the old
// folder's mode and is swapped for it in one rename; then the staging folder, now holding the old
// version, is removed. On failure the installed folder stays as it was, and nothing of the
// staging stays.
Status install(const std::filesystem::path& install_dir, std::string_view package,
               const Expected& expected);

// Removes the staging folders that installs into `install_dir` left when their process ended
// before it could (a kill, a crash, a power cut); those of an install still running stay.
// Answers what was removed.
std::vector<std::filesystem::path> remove_interrupted_installs(
    const std::filesystem::path& install_dir);

}  // namespace quelvo::updater
