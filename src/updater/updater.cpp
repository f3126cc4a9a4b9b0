/*
 * Finds, verifies and installs new versions of the program. `check` asks the configured endpoints
 * in turn and yields an error, no update, or an `Update`; `LastOffer` keeps such an offer behind a
 * mutex and gives it back only for the version it names. `download_and_install` collects the
 * package in memory, verifies its signature and only then lets `install` touch the disk. `install`
 * unpacks into a staging folder beside the installation and swaps the two folders with one rename,
 * so a failure before the swap leaves the installed version as it was.
 * `remove_interrupted_installs` clears staging folders that were left behind.
 */
#include "updater/updater.h"

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <regex>

#include <fmt/format.h>

#include "app_identity/app_identity.h"
#include "log/log.h"
#include "model_manager/http_client.h"
#include "platform/os.h"
#include "updater/package_archive.h"
#include "util/fs.h"
#include "util/text.h"

namespace quelvo::updater {
namespace {

namespace http = model_manager::http;
using util::Json;

constexpr std::string_view kTarget = kLogTarget;
// The largest package accepted, so that a wrong answer cannot fill the memory.
constexpr std::uint64_t kMaxPackageBytes = 1ull << 30;

// Replaces from left to right and continues behind each inserted text, so a `to` that contains
// `from` is not replaced again. `from` must not be empty: an empty text is found at every
// position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Gives an empty view when the URL has no `://`, which validate_settings then refuses like any
// other scheme that is not `https`.
std::string_view scheme_of(std::string_view url) {
  auto colon = url.find("://");
  return colon == std::string_view::npos ? std::string_view{} : url.substr(0, colon);
}

// Decodes standard base64 with padding. `what` only names the input in the error text.
Result<std::string> base64_decode(std::string_view text, std::string_view what) {
  // Decoded bytes are fewer than the base64 characters they come from, so a buffer of the input's
  // size is enough; it is cut to the real length afterwards.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  // Line breaks within the text are skipped. With a null end pointer libsodium fails unless the
  // whole text was consumed, so trailing characters that are not base64 are an error and not
  // silently dropped.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), "\r\n", &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return fail(fmt::format("the {} is not valid base64", what));
  }
  out.resize(length);
  return out;
}

// Splits at `\n` and drops one `\r` before it. A final line break adds no empty line, but empty
// lines in between are kept: "a\r\n\nb\n" gives "a", "" and "b". The views point into `text`, so
// its owner must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A signature file given either as its text or as the base64 of its text.
Result<std::string> signature_text(std::string_view signature) {
  if (signature.starts_with("untrusted comment:")) return std::string(signature);
  return base64_decode(signature, "signature");
}

// Checks the shape and the range of each field, not whether the day exists in its month:
// 2024-02-30T10:00:00Z passes. A second of 60 is allowed for leap seconds. The expression is
// compiled once, at the first call.
bool valid_date_time(const std::string& text) {
  static const std::regex kRfc3339(
      R"(\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])[Tt ]([01]\d|2[0-3]):[0-5]\d:([0-5]\d|60)(\.\d+)?([Zz]|[+-]([01]\d|2[0-3]):[0-5]\d))");
  return std::regex_match(text, kRfc3339);
}

// The two errors differ on purpose of their use in check_endpoints: a value that is not a string
// carries the "failed to deserialize" prefix and lets the next endpoint be tried, while a missing
// or null field has no such prefix and fails the whole check.
Result<std::string> field_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return fail(fmt::format("the `{}` field was not set on the updater response", key));
  }
  if (!it->is_string()) {
    return fail(fmt::format("failed to deserialize update response: `{}` is not a string", key));
  }
  return it->get<std::string>();
}

// An empty text is not a number, so callers need no separate test for it.
bool numeric(std::string_view id) {
  return !id.empty() &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name that staging folders of installs into `dir` begin with: hidden, beside it.
std::string staging_prefix(const std::filesystem::path& dir) {
  // A normalized path with a trailing slash has an empty file name, so the name is then taken from
  // its parent: both /opt/demo and /opt/demo/ give ".demo.update-".
  const std::filesystem::path d = dir.lexically_normal();
  const auto base = d.filename().empty() ? d.parent_path().filename() : d.filename();
  return "." + base.string() + ".update-";
}

}  // namespace

// The first line holds the package's name and version, divided by the first space; each further
// line that is not empty names one file. "demo 1.4.0" gives the package "demo" and the version
// "1.4.0". The files are listed as written and are not looked up on disk.
Result<Manifest> read_manifest(const std::filesystem::path& folder) {
  const auto path = folder / kManifestName;
  auto text = util::read_file(path);
  if (!text) return fail(fmt::format("{} cannot be read: {}", path.string(), text.error()));
  auto lines = lines_of(*text);
  if (lines.empty()) return fail(fmt::format("{} is empty", path.string()));
  Manifest m;
  const auto first = lines.front();
  const auto space = first.find(' ');
  if (space == std::string_view::npos) {
    return fail(
        fmt::format("{} does not begin with the package's name and version", path.string()));
  }
  m.package = std::string(first.substr(0, space));
  m.version = std::string(util::trim(first.substr(space + 1)));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!lines[i].empty()) m.files.emplace_back(lines[i]);
  }
  return m;
}

// Succeeds when the folder's manifest names this program's package and lists its executable,
// compared character by character. `install` applies it both to the folder about to be replaced
// and to the unpacked one, so both sides of the swap meet the same condition.
Status own_folder(const std::filesystem::path& folder, std::string_view executable_name) {
  TRY_ASSIGN(auto manifest, read_manifest(folder));
  if (manifest.package != kPackageName) {
    return fail(fmt::format("its manifest belongs to the package {}, not {}", manifest.package,
                            kPackageName));
  }
  if (std::ranges::find(manifest.files, executable_name) == manifest.files.end()) {
    return fail(fmt::format("its manifest does not list {}", executable_name));
  }
  return {};
}

Settings configured_settings() {
  Settings settings;
  std::string host = QUELVO_UPDATER_HOST;
  settings.pubkey = QUELVO_UPDATER_PUBKEY;
#if QUELVO_UPDATER_OVERRIDES
  // A test build takes the service, its key and the CA bundle to trust from the environment, so
  // that whole-program tests reach a loopback service of their own. Deployment builds leave this
  // out: nothing but the build decides whose packages the program installs.
  const auto given = [](const char* name) {
    // A variable that is set but empty counts as not given, so it cannot blank out the built-in
    // value.
    const char* v = std::getenv(name);
    return v && *v ? std::optional<std::string>(v) : std::nullopt;
  };
  if (auto v = given("QUELVO_UPDATER_HOST")) host = *v;
  if (auto v = given("QUELVO_UPDATER_PUBKEY")) settings.pubkey = *v;
  if (auto v = given("QUELVO_UPDATER_CA_FILE")) settings.ca_file = *v;
#endif
  // The placeholders stay in the endpoint here; fill_placeholders fills them in at each check,
  // when the running version is known.
  settings.endpoints = {host + "/api/updates/{{target}}/{{arch}}/{{current_version}}"};
  // Without a known executable path the folder and the name are not set here, and `install`
  // refuses an empty folder.
  if (auto exe = platform::startup_executable_path()) {
    settings.install_dir = exe->parent_path();
    settings.executable_name = exe->filename().string();
  }
  return settings;
}

Status validate_settings(const Settings& settings) {
  if (settings.dangerous_insecure_transport_protocol) return {};
  for (const auto& endpoint : settings.endpoints) {
    if (scheme_of(endpoint) != "https") {
      return fail("The configured updater endpoint must use a secure protocol like `https`.");
    }
  }
  return {};
}

// The parts are fixed when the program is built. They fill the endpoint's placeholders and form
// the keys that read_answer looks up, such as "linux-x86_64-tar.gz" and "linux-x86_64".
Target build_target() {
#if defined(__x86_64__)
  constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
  constexpr const char* kArch = "aarch64";
#elif defined(__i386__)
  constexpr const char* kArch = "i686";
#elif defined(__arm__)
  constexpr const char* kArch = "armv7";
#else
  constexpr const char* kArch = "unknown";
#endif
  return {"linux", kArch, "tar.gz"};
}

// With version 1.2.0 on an x86_64 build, "/{{target}}/{{arch}}/{{current_version}}" becomes
// "/linux/x86_64/1.2.0". Values are inserted as they are, without any URL escaping.
std::string fill_placeholders(std::string url, std::string_view current_version,
                              const Target& target) {
  const std::pair<std::string_view, std::string_view> names[] = {
      {"current_version", current_version},
      {"target", target.os},
      {"arch", target.arch},
      {"bundle_type", target.bundle_type}};
  for (const auto& [name, value] : names) {
    // In a format string a doubled brace stands for one, so this pattern yields the name between
    // two literal braces on each side. The next line looks for the same placeholder with its
    // braces percent-encoded, in capital hex digits only.
    url = replace_all(std::move(url), fmt::format("{{{{{}}}}}", name), value);
    url = replace_all(std::move(url), fmt::format("%7B%7B{}%7D%7D", name), value);
  }
  return url;
}

// Splits a semantic version into three numbers and its pre-release identifiers; build metadata is
// dropped. "1.4.0-rc.2+b7" gives 1, 4, 0 and the identifiers "rc" and "2".
Result<Version> parse_version(std::string_view text) {
  auto bad = [&] { return fail(fmt::format("invalid semantic version `{}`", text)); };
  std::string_view rest = text;
  // The metadata has to go first: in "1.2.3+a-b" the dash belongs to it and would otherwise be
  // taken for the start of a pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) rest = rest.substr(0, plus);
  std::string_view pre;
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    if (pre.empty()) return bad();
  }
  Version v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    auto part = rest.substr(0, dot);
    // Refuses empty parts, signs, letters and leading zeros: "0" is fine, "01" is not.
    if (!numeric(part) || (part.size() > 1 && part[0] == '0')) return bad();
    std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
    if ((i < 2) == (dot == std::string_view::npos)) return bad();
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  // Dots become line breaks so that lines_of can do the splitting. Without a pre-release the text
  // is empty, there are no lines, and `v.pre` stays empty.
  const std::string ids = replace_all(std::string(pre), ".", "\n");
  for (auto id : lines_of(ids)) {
    if (id.empty()) return bad();
    v.pre.emplace_back(id);
  }
  return v;
}

// Gives -1, 0 or 1 in the order of semantic versioning: 1.4.0-rc < 1.4.0-rc.1 < 1.4.0 < 1.4.1.
// parse_version drops build metadata, so versions that differ only in it compare equal.
int compare_versions(const Version& a, const Version& b) {
  const std::pair<std::uint64_t, std::uint64_t> cores[] = {
      {a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}};
  for (auto [x, y] : cores) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A version with pre-release identifiers comes before the same version without.
  if (a.pre.empty() || b.pre.empty()) return int(a.pre.empty()) - int(b.pre.empty());
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    if (x == y) continue;
    const bool nx = numeric(x), ny = numeric(y);
    if (nx && ny) {
      // Comparing the lengths first and then the digits orders numbers of any size without
      // converting them: "9" comes before "10", which a plain text comparison would reverse.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      return x < y ? -1 : 1;
    }
    // A numeric identifier comes before one with letters, so 1.0.0-2 is older than 1.0.0-beta.
    if (nx != ny) return nx ? -1 : 1;
    return x < y ? -1 : 1;
  }
  // All shared identifiers are equal at this point, so the version with more of them is the newer
  // one.
  return a.pre.size() == b.pre.size() ? 0 : (a.pre.size() < b.pre.size() ? -1 : 1);
}

// The JSON form of an update that callers can pass around. LastOffer::claim reads only its
// `version`, so changes to the other fields have no effect there.
Json to_handle(const Update& update) {
  return Json{{"version", update.version}, {"currentVersion", update.current_version},
              {"body", update.notes},      {"date", update.pub_date},
              {"downloadUrl", update.url}, {"signature", update.signature}};
}

// Reads a release answer. The start of an error text matters: check_endpoints moves on to the next
// endpoint for errors that begin with "failed to deserialize update response: " and gives up on
// the others, so rewording a message here can change the control flow there.
Result<Update> read_answer(std::string_view body, const Target& target) {
  auto parsed = util::parse_strict(body);
  if (!parsed)
    return fail(fmt::format("failed to deserialize update response: {}", parsed.error()));
  const Json& answer = *parsed;
  if (!answer.is_object()) {
    return fail("failed to deserialize update response: the answer is not an object");
  }
  Update u;
  auto version = answer.find("version");
  if (version == answer.end() || !version->is_string()) {
    return fail("failed to deserialize update response: missing field `version`");
  }
  u.version = version->get<std::string>();
  if (auto v = parse_version(u.version); !v) {
    return fail(fmt::format("failed to deserialize update response: {}", v.error()));
  }
  // Notes are optional, and a value that is not a string is ignored, unlike a bad `pub_date`,
  // which fails the answer.
  if (auto notes = answer.find("notes"); notes != answer.end() && notes->is_string()) {
    u.notes = notes->get<std::string>();
  }
  if (auto date = answer.find("pub_date"); date != answer.end() && !date->is_null()) {
    // A value of another type is dumped as JSON only so that the error can show it.
    u.pub_date = date->is_string() ? date->get<std::string>() : date->dump();
    if (!date->is_string() || !valid_date_time(u.pub_date)) {
      return fail(fmt::format("invalid value for `pub_date`: {}", u.pub_date));
    }
  }
  // The URL and signature stand either in the answer itself or, when it has `platforms`, in the
  // entry for this build. Version, notes and date are taken from the top level in both cases.
  const Json* entry = &answer;
  if (auto platforms = answer.find("platforms"); platforms != answer.end()) {
    if (!platforms->is_object()) {
      return fail("failed to deserialize update response: `platforms` is not an object");
    }
    const std::string with_kind =
        fmt::format("{}-{}-{}", target.os, target.arch, target.bundle_type);
    const std::string plain = fmt::format("{}-{}", target.os, target.arch);
    // The key with the bundle type wins over the plain one. The plain key is tried only when the
    // first is absent, not when its entry is malformed.
    auto it = platforms->find(with_kind);
    if (it == platforms->end()) it = platforms->find(plain);
    if (it == platforms->end() || !it->is_object()) {
      return fail(
          fmt::format("the platform `{}` was not found on the response `platforms` object", plain));
    }
    entry = &*it;
  }
  TRY_ASSIGN(u.url, field_text(*entry, "url"));
  TRY_ASSIGN(u.signature, field_text(*entry, "signature"));
  return u;
}

namespace {

// The check's text for a service it could not reach (no name resolution, no connection, no
// answer in time): what happened in words a user can act on, with the client's own reason.
std::string unreachable_service_text(std::string_view cause) {
  return fmt::format(
      "Quelvo couldn't reach the update service ({}). Check your internet connection and try "
      "again.",
      cause);
}

// Asks the endpoints in order and stops at the first decisive answer: a 204, a readable release,
// or an answer whose error rules out going on. An empty optional means that the service answered
// and there is nothing newer.
Result<std::optional<Update>> check_endpoints(const Settings& settings,
                                              std::string_view current_version) {
  if (settings.endpoints.empty()) return fail("Updater does not have any endpoints set.");
  TRY_ASSIGN(auto running, parse_version(current_version));
  const Target target = build_target();
  // The latest failure worth showing. It is reported only when no endpoint gives an update.
  std::optional<std::string> remembered;
  std::optional<Update> found;
  for (const auto& endpoint : settings.endpoints) {
    http::Request request;
    request.url = fill_placeholders(endpoint, current_version, target);
    request.headers = {"Accept: application/json",
                       fmt::format("User-Agent: quelvo-updater/{}", kAppVersion)};
    request.ca_file = settings.ca_file;
    request.connect_timeout = std::chrono::seconds(10);
    request.total_timeout = std::chrono::seconds(30);
    long status = 0;
    std::string body;
    // Accepts every status, so that 204 and failures can be told apart after the transfer.
    request.on_head = [&](const http::Head& head) {
      status = head.status;
      return true;
    };
    // The answer is held in memory, so a chunk that would take it past 1 MiB (1,048,576 bytes) is
    // refused.
    request.on_chunk = [&](std::string_view chunk) {
      if (body.size() + chunk.size() > (1u << 20)) return false;
      body.append(chunk);
      return true;
    };
    auto outcome = http::perform(request);
    std::string error;
    std::string shown;  // what the user reads, when it is not the error itself
    // Only a failure before any response head counts as an unreachable service and gets the
    // friendlier text. A transfer cut short after the head is an error for a 2xx status; for other
    // statuses the status check below decides.
    if (!outcome) {
      error = outcome.error();
    } else if (!outcome->head_received &&
               (outcome->end == http::End::Failed || outcome->end == http::End::HeadTimeout)) {
      error = outcome->error.empty() ? "no answer in time" : outcome->error;
      shown = unreachable_service_text(error);
    } else if (outcome->end != http::End::Complete && status / 100 == 2) {
      error = outcome->error.empty() ? "the answer did not arrive in full" : outcome->error;
    }
    if (!error.empty()) {
      log::error(kTarget, "failed to check for updates: {}", error);
      remembered = shown.empty() ? error : shown;
      continue;
    }
    // "No update" is a full answer, so the remaining endpoints are not asked.
    if (status == 204) {
      log::debug(kTarget, "update endpoint returned 204 No Content");
      return std::optional<Update>{};
    }
    // `remembered` is left alone, so the reason an earlier endpoint failed is still the one
    // reported; if there is none, the general text at the end is used.
    if (status < 200 || status > 299) {
      log::error(kTarget, "update endpoint did not respond with a successful status code");
      continue;
    }
    // An answer that cannot be read counts as no answer from this endpoint; one that can be read
    // ends the loop, and its missing fields fail the check.
    auto update = read_answer(body, target);
    if (!update && update.error().starts_with("failed to deserialize update response: ")) {
      log::error(kTarget, "{}", update.error());
      remembered = update.error();
      continue;
    }
    if (!update) return fail(update.error());
    update->current_version = std::string(current_version);
    found = std::move(*update);
    remembered.reset();
    break;
  }
  if (!found) {
    if (remembered) return fail(*remembered);
    return fail("Could not fetch a valid release JSON from the remote");
  }
  TRY_ASSIGN(auto offered, parse_version(found->version));
  // An equal or older version counts as no update, so the check does not offer a downgrade.
  if (compare_versions(offered, running) <= 0) {
    log::info(kTarget, "Update check: version {} is offered, not newer than {}", found->version,
              current_version);
    return std::optional<Update>{};
  }
  return found;
}

}  // namespace

// Wraps check_endpoints to log whichever of the three outcomes it had, and returns that outcome
// unchanged.
Result<std::optional<Update>> check(const Settings& settings, std::string_view current_version) {
  log::info(kTarget, "Checking for updates of version {}", current_version);
  auto outcome = check_endpoints(settings, current_version);
  if (!outcome) {
    log::error(kTarget, "Update check failed: {}", outcome.error());
  } else if (!*outcome) {
    log::info(kTarget, "Update check: no newer version is offered");
  } else {
    log::info(kTarget, "Update check: version {} is offered at {}", (*outcome)->version,
              (*outcome)->url);
  }
  return outcome;
}

// Replaces the previous offer as a whole; an empty optional withdraws it, so that later claims
// fail.
void LastOffer::remember(std::optional<Update> offered) {
  std::lock_guard lock(mutex_);
  offered_ = std::move(offered);
}

// Turns a handle back into the stored update. The handle only names a version; the URL and
// signature come from the remembered offer, so a caller cannot substitute its own. The offer is
// copied under the lock and stays stored, so a failed install can be claimed again.
Result<Update> LastOffer::claim(const Json& handle, std::string_view running_version) const {
  auto named = handle.is_object() ? handle.find("version") : handle.end();
  if (!handle.is_object() || named == handle.end() || !named->is_string()) {
    return fail("the update handle has no `version`");
  }
  const std::string version = named->get<std::string>();
  std::lock_guard lock(mutex_);
  if (!offered_ || offered_->version != version) {
    return fail(fmt::format("version {} was not offered by the last update check", version));
  }
  // Compared with the running version again, since the offer is stored without regard to whether
  // it is newer.
  TRY_ASSIGN(auto offered, parse_version(offered_->version));
  TRY_ASSIGN(auto running, parse_version(running_version));
  if (compare_versions(offered, running) <= 0) {
    return fail(fmt::format("version {} is not newer than the running version {}", version,
                            running_version));
  }
  return *offered_;
}

// Verifies a minisign signature over `data`. `pubkey` is the base64 of a whole key file, whose
// second line is base64 again. Two signatures must hold: the one over the package, and the global
// one that binds the trusted comment to it.
Status verify_signature(std::string_view pubkey, std::string_view signature,
                        std::string_view data) {
  // Must come before the other libsodium calls here. It returns 1 when the library is already
  // initialized, so only negative values are failures.
  if (sodium_init() < 0) return fail("the signature check could not start");
  TRY_ASSIGN(auto key_file, base64_decode(pubkey, "public key"));
  auto key_lines = lines_of(key_file);
  if (key_lines.size() < 2) return fail("the public key is not a minisign public key");
  TRY_ASSIGN(auto key, base64_decode(key_lines[1], "public key"));
  // Two bytes of algorithm, eight of key ID and 32 of Ed25519 key: 42 in all. The exact size makes
  // the fixed offsets below valid.
  if (key.size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || !key.starts_with("Ed")) {
    return fail("the public key is not a minisign Ed25519 public key");
  }
  TRY_ASSIGN(auto sig_file, signature_text(signature));
  auto sig_lines = lines_of(sig_file);
  if (sig_lines.size() < 4 || !sig_lines[0].starts_with("untrusted comment:") ||
      !sig_lines[2].starts_with("trusted comment: ")) {
    return fail("the signature is not a minisign signature");
  }
  // The layout mirrors the key's, with a 64-byte signature in place of the key: 2 + 8 + 64 = 74
  // bytes.
  TRY_ASSIGN(auto sig, base64_decode(sig_lines[1], "signature"));
  if (sig.size() != 2 + 8 + crypto_sign_BYTES)
    return fail("the signature is not a minisign signature");
  const std::string_view algorithm = std::string_view(sig).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") {
    return fail("the signature uses an unknown algorithm");
  }
  // Compares the eight-byte key IDs that follow the algorithm. This gives a clearer error for a
  // wrong key; the proof itself is the verification below.
  if (sig.compare(2, 8, key, 2, 8) != 0) {
    return fail("the signature was made by another key than the configured one");
  }
  const auto* pk = reinterpret_cast<const unsigned char*>(key.data() + 10);
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig.data() + 10);
  // Declared outside the branch because `message` may point into it until the verification is
  // done.
  unsigned char digest[crypto_generichash_BYTES_MAX];
  const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t message_size = data.size();
  // "ED" signs the 64-byte BLAKE2b hash of the data, "Ed" the data itself. Using the wrong form
  // would make a genuine signature fail.
  if (algorithm == "ED") {
    crypto_generichash(digest, sizeof digest, message, message_size, nullptr, 0);
    message = digest;
    message_size = sizeof digest;
  }
  if (crypto_sign_verify_detached(sig_bytes, message, message_size, pk) != 0) {
    return fail("the update package's signature does not match it");
  }
  TRY_ASSIGN(auto global, base64_decode(sig_lines[3], "signature"));
  if (global.size() != crypto_sign_BYTES) return fail("the signature is not a minisign signature");
  // The global signature covers the 64 raw signature bytes, without algorithm and key ID, followed
  // by the comment without its "trusted comment: " prefix.
  std::string signed_comment = sig.substr(10);
  signed_comment.append(sig_lines[2].substr(std::string_view("trusted comment: ").size()));
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), pk) != 0) {
    return fail("the signature's trusted comment does not match it");
  }
  return {};
}

namespace {

// Runs download, signature check and install strictly in that order, each step returning at its
// first failure. The package stays in memory until the signature has been verified.
Status download_verify_install(const Settings& settings, const Update& update,
                               const Progress& progress) {
  http::Request request;
  request.url = update.url;
  request.ca_file = settings.ca_file;
  request.connect_timeout = std::chrono::seconds(15);
  request.stall_timeout = std::chrono::seconds(60);
  std::string package;
  // Refuses a failed status or a declared size above the limit before any data is collected.
  // `contentLength` is left out of the event when the server gives no length, so listeners must
  // cope without it.
  request.on_head = [&](const http::Head& head) {
    if (head.status < 200 || head.status > 299) return false;
    if (head.content_length && *head.content_length > kMaxPackageBytes) return false;
    Json data = Json::object();
    if (head.content_length) data["contentLength"] = *head.content_length;
    progress(Json{{"event", "Started"}, {"data", data}});
    return true;
  };
  request.on_chunk = [&](std::string_view chunk) {
    // Counted again here, since a response may declare no length at all.
    if (package.size() + chunk.size() > kMaxPackageBytes) return false;
    package.append(chunk);
    progress(Json{{"event", "Progress"}, {"data", {{"chunkLength", chunk.size()}}}});
    return true;
  };
  log::info(kTarget, "Downloading update {} from {}", update.version, update.url);
  TRY_ASSIGN(auto outcome, http::perform(request));
  if (outcome.end != http::End::Complete) {
    return fail(fmt::format("the update package could not be downloaded: {}",
                            outcome.error.empty() ? "the server refused it" : outcome.error));
  }
  log::info(kTarget, "Downloaded update {}: {} bytes", update.version, package.size());
  // Marks the end of the download only; the signature check and the install can still fail after
  // it.
  progress(Json{{"event", "Finished"}, {"data", Json::object()}});
  TRY(verify_signature(settings.pubkey, update.signature, package));
  log::info(kTarget, "The signature of update {} is valid", update.version);
  log::info(kTarget, "Installing update {} into {}", update.version,
            util::utf8_lossy(settings.install_dir.string()));
  if (auto st = install(settings.install_dir, package,
                        Expected{update.version, settings.executable_name});
      !st) {
    return fail(fmt::format("Quelvo could not install version {}: {}", update.version, st.error()));
  }
  log::info(kTarget, "Installed update {} into {}; it runs after a restart", update.version,
            util::utf8_lossy(settings.install_dir.string()));
  return {};
}

}  // namespace

// Adds the log entry for any failure, so that download_verify_install can simply return its
// errors.
Status download_and_install(const Settings& settings, const Update& update,
                            const Progress& progress) {
  auto st = download_verify_install(settings, update, progress);
  if (!st) log::error(kTarget, "Update {} failed: {}", update.version, st.error());
  return st;
}

// Replaces `install_dir` with the single folder in `package`. It does not check the signature, so
// the caller must have done so. Everything up to the rename works in the staging folder, apart
// from reading the old one.
Status install(const std::filesystem::path& install_dir, std::string_view package,
               const Expected& expected) {
  namespace fs = std::filesystem;
  if (install_dir.empty() || !fs::is_directory(install_dir)) {
    return fail("the installation folder was not found");
  }
  const fs::path dir = install_dir.lexically_normal();
  // Only the program's own folder is replaced whole: a program placed straight into a folder
  // shared with other files would take them with it.
  if (auto own = own_folder(dir, expected.executable_name); !own) {
    return fail(
        fmt::format("{} is not Quelvo's own installation folder ({}), so it is not replaced",
                    dir.string(), own.error()));
  }
  // The package's listing is checked before anything is written beside the installation.
  TRY_ASSIGN(const auto listing, list_package(package, unpacked_size_bound(package.size())));
  // Read early because the mode is needed for the new folder just before the swap.
  struct stat old_folder {};
  if (::stat(dir.c_str(), &old_folder) != 0) {
    return fail(fmt::format("cannot read {}: {}", dir.string(), util::errno_text(errno)));
  }
  // Staging lies in the parent of the installation because a rename cannot cross file systems; a
  // general temporary folder may be on another one.
  auto made = util::make_scratch_folder(dir.parent_path(), staging_prefix(dir));
  if (!made) {
    return fail(fmt::format("cannot unpack the update beside {}: {}", dir.string(), made.error()));
  }
  // Claimed until the install returns: a start-up's clean-up of interrupted installs leaves it.
  const util::ScratchFolder claim = std::move(*made);
  const fs::path staging = claim.path();
  // For failures after staging exists: removes it and returns the given text. The error code keeps
  // a failed removal from throwing and hiding the real cause.
  auto discard = [&](std::string text) -> Status {
    std::error_code ec;
    fs::remove_all(staging, ec);
    return fail(std::move(text));
  };
  // A folder of its own gives unpack_package the empty target it requires, and the count of
  // entries below sees nothing but the package's content.
  const fs::path unpacked = staging / "unpacked";
  std::error_code ec;
  if (!fs::create_directory(unpacked, ec)) {
    return discard(fmt::format("cannot unpack the update: {}", ec.message()));
  }
  if (auto st = unpack_package(package, unpacked, listing); !st) return discard(st.error());
  // The package holds exactly one folder: the installed folder of the new version.
  std::vector<fs::path> top;
  for (const auto& entry : fs::directory_iterator(unpacked, ec)) top.push_back(entry.path());
  if (ec) return discard(fmt::format("cannot read the unpacked update: {}", ec.message()));
  // symlink_status does not follow links, so a lone symbolic link to a folder is refused too.
  if (top.size() != 1 || !fs::is_directory(fs::symlink_status(top.front()))) {
    return discard(
        fmt::format("the update package must hold exactly one folder, not {} entries", top.size()));
  }
  const fs::path fresh = top.front();
  auto manifest = read_manifest(fresh);
  if (!manifest)
    return discard(fmt::format("the update package has no manifest: {}", manifest.error()));
  if (auto own = own_folder(fresh, expected.executable_name); !own) {
    return discard(fmt::format("the update package is not Quelvo's: {}", own.error()));
  }
  // The offered version comes from the service's answer, which the signature does not cover, while
  // the manifest lies inside the signed package. The comparison keeps an older signed package from
  // being installed under a newer number. It compares text, so "1.4.0" and "1.4.0+b7" do not
  // match.
  if (manifest->version != expected.version) {
    return discard(fmt::format("the update package holds version {}, not the offered {}",
                               manifest->version, expected.version));
  }
  struct stat program {};
  // lstat looks at the entry itself, so a symbolic link in the program's place is refused.
  if (::lstat((fresh / expected.executable_name).c_str(), &program) != 0 ||
      !S_ISREG(program.st_mode)) {
    return discard(fmt::format("the update package has no file {}", expected.executable_name));
  }
  // An installation whose program cannot be started could not even start an update again.
  if ((program.st_mode & S_IXUSR) == 0) {
    return discard(fmt::format(
        "the update package's {} is not executable (mode {:o}), so the update could not start",
        expected.executable_name, program.st_mode & 07777));
  }
  // The new folder gets the old one's mode: tar gives a folder without an entry of its own the
  // mode of a new folder.
  if (::chmod(fresh.c_str(), old_folder.st_mode & 07777) != 0) {
    return discard(
        fmt::format("cannot set the mode of the new folder: {}", util::errno_text(errno)));
  }
  // One rename swaps the two folders: the installed folder is either the old one or the new one.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0) {
    return discard(fmt::format("cannot replace {}: {}", dir.string(), util::errno_text(errno)));
  }
  // After the exchange `fresh` names the previous version, so this deletes the old installation.
  // It must not run before the rename has succeeded.
  fs::remove_all(staging, ec);
  // The new version is already in place, so a leftover is only a warning. Its name still has the
  // staging prefix that remove_interrupted_installs looks for.
  if (ec) {
    log::warn(kTarget, "the previous version at {} stays behind: {}", staging.string(),
              ec.message());
  }
  return {};
}

// Removes stale staging folders beside the installation and returns their paths. The folder is
// normalized and the prefix built exactly as in `install`; if the two differed, leftovers would
// not be found. An empty `install_dir` removes nothing.
std::vector<std::filesystem::path> remove_interrupted_installs(
    const std::filesystem::path& install_dir) {
  if (install_dir.empty()) return {};
  const auto dir = install_dir.lexically_normal();
  auto removed = util::remove_stale_scratch(dir.parent_path(), staging_prefix(dir));
  for (const auto& path : removed) {
    log::info(kTarget, "Removed what an interrupted update left: {}",
              util::utf8_lossy(path.string()));
  }
  return removed;
}

}  // namespace quelvo::updater
