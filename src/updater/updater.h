#pragma once
// The in-app updater: its settings, the update check against the configured endpoints, the
// download of the package with its minisign signature verified against the configured public key,
// and the replacement of the installed folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"
#include "util/json.h"

namespace quelvo::updater {

struct Settings {
  // URL templates with {{current_version}}, {{target}}, {{arch}} and {{bundle_type}}.
  std::vector<std::string> endpoints;
  // Base64 of a minisign public key file (comment line, key line).
  std::string pubkey;
  bool dangerous_insecure_transport_protocol = false;
  // A CA bundle to trust instead of the system's (empty: the system's).
  std::string ca_file;
  // The folder the program is installed in, which an install replaces.
  std::filesystem::path install_dir;
};

// The deployment settings of this build; the installed folder is the executable's.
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
util::Json to_handle(const Update& update);
Result<Update> from_handle(const util::Json& handle);

// Reads one answer of the update service (status 2xx body). Fails with the texts that the
// settings page shows.
Result<Update> read_answer(std::string_view body, const Target& target);

// Asks each endpoint in turn; no value when no newer version is offered.
Result<std::optional<Update>> check(const Settings& settings, std::string_view current_version);

// Verifies a minisign signature (the base64 of the signature file, or its text) of `data`
// against the public key (the base64 of the key file), including the trusted comment.
Status verify_signature(std::string_view pubkey, std::string_view signature, std::string_view data);

// A download message for the page: "Started" (content length), "Progress" (chunk length),
// "Finished".
using Progress = std::function<void(const util::Json& message)>;

// Downloads the package, verifies it, and replaces the installed folder with its contents.
Status download_and_install(const Settings& settings, const Update& update,
                            const Progress& progress);

// Unpacks the gzip-compressed tar package beside `install_dir`, then swaps the unpacked folder
// for it in one rename. On failure the installed folder stays as it was.
Status install(const std::filesystem::path& install_dir, std::string_view package);

}  // namespace quelvo::updater
