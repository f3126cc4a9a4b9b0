// The update check, download and install against a loopback HTTPS server with a certificate and a
// signing key pair made for the test.
#include <httplib.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "testing/child_wait.h"
#include "testing/held_claim.h"
#include "testing/temp_dir.h"
#include "updater/updater.h"
#include "util/process.h"

namespace quelvo::updater {
namespace {

namespace fs = std::filesystem;
using quelvo::testing::read_text;
using quelvo::testing::TempDir;
using quelvo::testing::write_text;
using util::Json;

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A minisign key pair: the public key file in base64 (as the settings hold it) and a signer.
struct KeyPair {
  std::string id = std::string(8, '\0');
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];

  KeyPair() {
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id.data(), id.size());
  }
  std::string pubkey() const {
    std::string key = "Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return base64("untrusted comment: minisign public key: 0123456789ABCDEF\n" + base64(key) +
                  "\n");
  }
  std::string detached(std::string_view message) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk);
    return sig;
  }
  // The signature file's text in base64; "ED" signs the BLAKE2b-512 hash of the data.
  std::string sign(std::string_view data, bool prehashed = false,
                   std::string comment = "timestamp:1 file:quelvo.tar.gz",
                   std::string shown_comment = "") const {
    std::string message(data);
    if (prehashed) {
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
      message.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    std::string sig = detached(message);
    std::string global = detached(sig + comment);
    if (shown_comment.empty()) shown_comment = comment;
    return base64("untrusted comment: signature from minisign secret key\n" +
                  base64((prehashed ? "ED" : "Ed") + id + sig) +
                  "\ntrusted comment: " + shown_comment + "\n" + base64(global) + "\n");
  }
};

// The manifest of an installed folder of `version` that holds `files` besides itself.
std::string manifest_text(const std::string& version, std::vector<std::string> files) {
  files.push_back("quelvo-app.manifest");
  std::sort(files.begin(), files.end());
  std::string text = "quelvo-app " + version + "\n";
  for (const auto& f : files) text += f + "\n";
  return text;
}

std::string installed_version(const fs::path& folder) {
  return read_text(folder / "bin" / "version.txt");
}

// An installed folder of `version`: the program, a file naming the version, and the manifest.
void write_installation(const fs::path& folder, const std::string& version) {
  fs::create_directories(folder / "bin");
  write_text(folder / "quelvo", "#!/bin/sh\n");
  write_text(folder / "bin" / "version.txt", version);
  write_text(folder / "quelvo-app.manifest", manifest_text(version, {"bin/version.txt", "quelvo"}));
}

// The package: a gzip-compressed tar of `content`'s entries, given to tar as `members`.
std::string tar_gz(const fs::path& scratch, const fs::path& content,
                   std::vector<std::string> members) {
  std::vector<std::string> args = {"-czf", (scratch / "p.tar.gz").string(), "-C",
                                   content.string()};
  args.insert(args.end(), members.begin(), members.end());
  auto run = util::run_capture("/usr/bin/tar", args);
  EXPECT_TRUE(run && run->status.success()) << (run ? run->err : run.error());
  auto bytes = read_text(scratch / "p.tar.gz");
  fs::remove(scratch / "p.tar.gz");
  return bytes;
}

// The package as it is built: one top-level folder, the installed folder of `version`.
std::string make_package(const fs::path& scratch, const std::string& version) {
  const auto content = scratch / ("content-" + version);
  write_installation(content / ("quelvo-app-" + version + "-linux-x86_64"), version);
  return tar_gz(scratch, content, {"."});
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    auto cert = util::run_capture(
        "/usr/bin/openssl",
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (dir / "key.pem").string(),
         "-out", (dir / "cert.pem").string(), "-days", "1", "-subj", "/CN=localhost", "-addext",
         "subjectAltName=IP:127.0.0.1,DNS:localhost"});
    ASSERT_TRUE(cert && cert->status.success()) << (cert ? cert->err : cert.error());
    server =
        std::make_unique<httplib::SSLServer>((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
    ASSERT_TRUE(server->is_valid());
    server->Get(R"(/api/updates/([^/]+)/([^/]+)/([^/]+))",
                [this](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard lock(mutex);
                  request_path = req.path;
                  accept = req.get_header_value("Accept");
                  user_agent = req.get_header_value("User-Agent");
                  res.status = answer_status;
                  if (answer_status != 204) res.set_content(answer_body, "application/json");
                });
    server->Get("/package.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package, "application/gzip");
    });
    // Announces the whole package but sends only its first half before closing.
    server->Get("/truncated.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(package.size(), "application/gzip",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 sink.write(package.data(), package.size() / 2);
                                 return true;
                               });
    });
    port = server->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    listener = std::thread([this] { server->listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server->is_running()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "the test server did not start in 10 s";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    package = make_package(dir / "build", "0.6.0");
    write_installation(dir / "install", "0.5.9");
    settings.endpoints = {base() + "/api/updates/{{target}}/%7B%7Barch%7D%7D/{{current_version}}"};
    settings.pubkey = key.pubkey();
    settings.ca_file = (dir / "cert.pem").string();
    settings.install_dir = dir / "install";
  }
  void TearDown() override {
    if (server) server->stop();
    if (listener.joinable()) listener.join();
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port); }
  std::string installed() const { return installed_version(dir / "install"); }

  TempDir dir;
  KeyPair key;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread listener;
  int port = 0;
  std::mutex mutex;
  int answer_status = 200;
  std::string answer_body, request_path, accept, user_agent, package;
  Settings settings;
};

TEST_F(UpdaterTest, CheckAndInstall) {
  const std::string arch = build_target().arch;
  KeyPair other;
  const std::string good = key.sign(package);
  struct Case {
    const char* name;
    int status;
    std::function<Json()> answer;
    std::string check_error;             // empty: the check answers
    std::optional<std::string> offered;  // the offered version, or none
    std::string install_error;           // empty: the install succeeds
  };
  auto entry = [&](std::string url, std::string sig) {
    return Json{{"url", base() + url}, {"signature", sig}};
  };
  auto with_platforms = [&](std::string version, Json platform_entry) {
    return Json{{"version", version},
                {"notes", "n"},
                {"pub_date", "2026-12-01T10:00:00Z"},
                {"platforms", {{"linux-" + arch, platform_entry}}}};
  };
  const std::vector<Case> cases = {
      {"good update", 200, [&] { return with_platforms("0.6.0", entry("/package.tar.gz", good)); },
       "", "0.6.0", ""},
      {"top-level fields, prehashed signature", 200,
       [&] {
         Json a = entry("/package.tar.gz", key.sign(package, true));
         a["version"] = "0.6.0";
         a["pub_date"] = "2026-12-01T10:00:00.5+01:00";
         return a;
       },
       "", "0.6.0", ""},
      {"entry under the package kind first", 200,
       [&] {
         Json a = with_platforms("0.6.0", entry("/missing.tar.gz", good));
         a["platforms"]["linux-" + arch + "-tar.gz"] = entry("/package.tar.gz", good);
         return a;
       },
       "", "0.6.0", ""},
      {"bad signature", 200,
       [&] { return with_platforms("0.6.0", entry("/package.tar.gz", key.sign("other data"))); },
       "", "0.6.0", "the update package's signature does not match it"},
      {"signature by another key", 200,
       [&] { return with_platforms("0.6.0", entry("/package.tar.gz", other.sign(package))); }, "",
       "0.6.0", "the signature was made by another key than the configured one"},
      {"altered trusted comment", 200,
       [&] {
         return with_platforms(
             "0.6.0", entry("/package.tar.gz", key.sign(package, false, "file:a", "file:b")));
       },
       "", "0.6.0", "the signature's trusted comment does not match it"},
      {"truncated package", 200,
       [&] { return with_platforms("0.6.0", entry("/truncated.tar.gz", good)); }, "", "0.6.0",
       "the update package could not be downloaded"},
      {"no content", 204, [] { return Json(); }, "", std::nullopt, ""},
      {"equal version", 200,
       [&] { return with_platforms("0.5.9", entry("/package.tar.gz", good)); }, "", std::nullopt,
       ""},
      {"lower version", 200,
       [&] { return with_platforms("0.5.9-rc.1", entry("/package.tar.gz", good)); }, "",
       std::nullopt, ""},
      {"missing url", 200,
       [&] {
         return with_platforms("0.6.0", Json{{"signature", good}});
       },
       "the `url` field was not set on the updater response", std::nullopt, ""},
      {"missing signature", 200,
       [&] {
         return with_platforms("0.6.0", Json{{"url", base() + "/package.tar.gz"}});
       },
       "the `signature` field was not set on the updater response", std::nullopt, ""},
      {"bad pub_date", 200,
       [&] {
         Json a = with_platforms("0.6.0", entry("/package.tar.gz", good));
         a["pub_date"] = "yesterday";
         return a;
       },
       "invalid value for `pub_date`: yesterday", std::nullopt, ""},
      {"no entry for this platform", 200,
       [&] {
         return Json{{"version", "0.6.0"}, {"platforms", {{"windows-x86_64", entry("/p", good)}}}};
       },
       "the platform `linux-" + arch + "` was not found on the response `platforms` object",
       std::nullopt, ""},
      {"server error", 500, [] { return Json("oops"); },
       "Could not fetch a valid release JSON from the remote", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "install");
    write_installation(dir / "install", "0.5.9");
    {
      std::lock_guard lock(mutex);
      answer_status = c.status;
      answer_body = c.answer().dump();
    }
    auto checked = check(settings, "0.5.9");
    if (!c.check_error.empty()) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.check_error);
      continue;
    }
    ASSERT_TRUE(checked) << checked.error();
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(request_path, "/api/updates/linux/" + arch + "/0.5.9");
      EXPECT_EQ(accept, "application/json");
      EXPECT_EQ(user_agent, "quelvo-updater/0.5.9");
    }
    ASSERT_EQ(checked->has_value(), c.offered.has_value());
    if (!c.offered) continue;
    EXPECT_EQ((*checked)->version, *c.offered);
    // The page gets a handle and hands it back for the install.
    LastOffer offer;
    offer.remember(*checked);
    auto update = offer.claim(to_handle(**checked), "0.5.9");
    ASSERT_TRUE(update) << update.error();
    std::vector<Json> messages;
    auto st =
        download_and_install(settings, *update, [&](const Json& m) { messages.push_back(m); });
    if (c.install_error.empty()) {
      ASSERT_TRUE(st) << st.error();
      EXPECT_EQ(installed(), "0.6.0");
      ASSERT_GE(messages.size(), 3u);
      EXPECT_EQ(messages.front(),
                (Json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
      EXPECT_EQ(messages.back(), (Json{{"event", "Finished"}, {"data", Json::object()}}));
      std::size_t received = 0;
      for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
        EXPECT_EQ(messages[i]["event"], "Progress");
        received += messages[i]["data"]["chunkLength"].get<std::size_t>();
      }
      EXPECT_EQ(received, package.size());
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().starts_with(c.install_error)) << st.error();
      EXPECT_EQ(installed(), "0.5.9") << "the running version stays";
    }
    // Nothing of the unpacking stays beside the installation.
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(dir.path())) beside.push_back(e.path().filename());
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"build", "cert.pem", "install", "key.pem"}));
  }
}

TEST_F(UpdaterTest, AFailingRequestIsReportedWithItsError) {
  settings.endpoints = {"https://127.0.0.1:1/api/updates/{{target}}"};
  auto checked = check(settings, "0.5.9");
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error(), "Could not fetch a valid release JSON from the remote");
  settings.endpoints.clear();
  EXPECT_EQ(check(settings, "0.5.9").error(), "Updater does not have any endpoints set.");
  answer_body = "{not json";
  settings.endpoints = {base() + "/api/updates/{{target}}/{{arch}}/{{current_version}}"};
  checked = check(settings, "0.5.9");
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().starts_with("failed to deserialize update response: "))
      << checked.error();
}

TEST_F(UpdaterTest, InstallReplacesTheFolderOrLeavesItAsItWas) {
  const Expected expected{"0.6.0"};
  fs::create_directories(dir / "install" / "old-only");
  ASSERT_TRUE(install(dir / "install", package, expected));
  EXPECT_EQ(installed(), "0.6.0");
  EXPECT_FALSE(fs::exists(dir / "install" / "old-only")) << "the folder is replaced, not merged";
  EXPECT_EQ(read_text(dir / "install" / "quelvo-app.manifest"),
            manifest_text("0.6.0", {"bin/version.txt", "quelvo"}));

  auto st = install(dir / "install", package.substr(0, package.size() / 2), expected);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().starts_with("the update package could not be unpacked")) << st.error();
  EXPECT_EQ(installed(), "0.6.0");
  EXPECT_FALSE(install(dir / "missing", package, expected));
}

// Each package or installation that an install refuses, with the installation left as it was
// and nothing of the staging beside it.
TEST_F(UpdaterTest, InstallRefusesWhatIsNotTheOfferedPackageOrNotTheProgramsOwnFolder) {
  const auto content = dir / "build" / "odd";
  const std::string top = "quelvo-app-0.6.0-linux-x86_64";
  struct Case {
    const char* name;
    std::function<std::string()> package;  // the package's bytes
    std::function<void()> installation;    // changes to the installed folder of 0.5.9
    std::string error_start;
  };
  auto fresh = [&] {
    fs::remove_all(content);
    write_installation(content / top, "0.6.0");
  };
  const std::vector<Case> cases = {
      {"a second top-level entry",
       [&] {
         fresh();
         write_text(content / "README", "x");
         return tar_gz(dir / "build", content, {"."});
       },
       [] {}, "the update package must hold exactly one folder, not 2 entries"},
      {"files without a folder",
       [&] {
         fresh();
         return tar_gz(dir / "build", content / top, {"."});
       },
       [] {}, "the update package must hold exactly one folder, not 3 entries"},
      {"no manifest",
       [&] {
         fresh();
         fs::remove(content / top / "quelvo-app.manifest");
         return tar_gz(dir / "build", content, {"."});
       },
       [] {}, "the update package has no manifest: "},
      {"a manifest of another package",
       [&] {
         fresh();
         write_text(content / top / "quelvo-app.manifest", "other-app 0.6.0\nquelvo\n");
         return tar_gz(dir / "build", content, {"."});
       },
       [] {},
       "the update package is not Quelvo's: its manifest belongs to the package other-app, not "
       "quelvo-app"},
      {"a manifest without the program",
       [&] {
         fresh();
         write_text(content / top / "quelvo-app.manifest", "quelvo-app 0.6.0\nbin/version.txt\n");
         return tar_gz(dir / "build", content, {"."});
       },
       [] {}, "the update package is not Quelvo's: its manifest does not list quelvo"},
      {"an older version than offered",
       [&] {
         fs::remove_all(content);
         write_installation(content / top, "0.5.0");
         return tar_gz(dir / "build", content, {"."});
       },
       [] {}, "the update package holds version 0.5.0, not the offered 0.6.0"},
      {"no program file",
       [&] {
         fresh();
         fs::remove(content / top / "quelvo");
         return tar_gz(dir / "build", content, {"."});
       },
       [] {}, "the update package has no file quelvo"},
      {"an installation without a manifest", [&] { return package; },
       [&] { fs::remove(dir / "install" / "quelvo-app.manifest"); },
       (dir / "install").string() + " is not Quelvo's own installation folder ("},
      {"an installation whose manifest lists another program", [&] { return package; },
       [&] { write_text(dir / "install" / "quelvo-app.manifest", "quelvo-app 0.5.9\nother\n"); },
       (dir / "install").string() + " is not Quelvo's own installation folder (its manifest "
       "does not list quelvo)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "install");
    write_installation(dir / "install", "0.5.9");
    c.installation();
    auto st = install(dir / "install", c.package(), Expected{"0.6.0"});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().starts_with(c.error_start)) << st.error();
    EXPECT_EQ(installed(), "0.5.9");
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(dir.path())) beside.push_back(e.path().filename());
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"build", "cert.pem", "install", "key.pem"}));
  }
}

// A program placed straight into a folder it shares with other files: the install leaves every
// one of them where it is.
TEST_F(UpdaterTest, InstallIntoASharedFolderTakesNothingWithIt) {
  const auto shared = dir / "home" / ".local" / "bin";
  fs::create_directories(shared);
  write_text(shared / "quelvo", "#!/bin/sh\n");
  write_text(shared / "other-tool", "mine");
  auto st = install(shared, package, Expected{"0.6.0"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().ends_with("so it is not replaced")) << st.error();
  EXPECT_EQ(read_text(shared / "other-tool"), "mine");
  EXPECT_EQ(read_text(shared / "quelvo"), "#!/bin/sh\n");
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(shared.parent_path())) {
    beside.push_back(e.path().filename());
  }
  EXPECT_EQ(beside, std::vector<std::string>{"bin"});
}

// The installed folder keeps its mode, whatever mode the package gives its folder or none.
TEST_F(UpdaterTest, InstallKeepsTheModeOfTheInstalledFolder) {
  const auto content = dir / "build" / "modes";
  const std::string top = "quelvo-app-0.6.0-linux-x86_64";
  struct Case {
    const char* name;
    mode_t old_mode;
    std::optional<mode_t> entry_mode;  // none: the package has no entry for its folder
  };
  const Case cases[] = {
      {"a private folder entry", 0755, 0700},
      {"no folder entry", 0750, std::nullopt},
      {"an open folder entry", 0700, 0777},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(content);
    write_installation(content / top, "0.6.0");
    std::string bytes;
    if (c.entry_mode) {
      ASSERT_EQ(::chmod((content / top).c_str(), *c.entry_mode), 0);
      bytes = tar_gz(dir / "build", content, {top});
    } else {
      bytes = tar_gz(dir / "build", content,
                     {top + "/quelvo", top + "/bin/version.txt", top + "/quelvo-app.manifest"});
    }
    fs::remove_all(dir / "install");
    write_installation(dir / "install", "0.5.9");
    ASSERT_EQ(::chmod((dir / "install").c_str(), c.old_mode), 0);
    auto st = install(dir / "install", bytes, Expected{"0.6.0"});
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(installed(), "0.6.0");
    struct stat after {};
    ASSERT_EQ(::stat((dir / "install").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, c.old_mode);
  }
}

// What an install ended by a kill or a crash left beside the folder goes at the next start; the
// staging of an install that still runs, and every other name, stays.
TEST(InterruptedInstalls, OnlyTheStagingOfEndedInstallsIsRemoved) {
  TempDir dir;
  const pid_t gone = quelvo::testing::ended_process_id();
  ASSERT_GT(gone, 0);
  const std::string dead = std::to_string(gone);
  const std::string live = std::to_string(::getpid());
  write_installation(dir / "quelvo", "0.5.9");
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {".quelvo.update-" + dead + "-Ab12Cd", true},
      {".quelvo.update-" + live + "-Ab12Cd", false},  // an install that runs (claimed below)
      {".other.update-" + dead + "-Ab12Cd", false},
      {".quelvo.update-" + dead, false},
      {"quelvo.update-" + dead + "-Ab12Cd", false},
  };
  for (const auto& c : cases) {
    write_text(dir / c.name / "package.tar.gz", "x");
    fs::create_directories(dir / c.name / "unpacked" / "quelvo-app-0.6.0-linux-x86_64");
  }
  quelvo::testing::HeldClaim running(dir / (".quelvo.update-" + live + "-Ab12Cd"));
  auto removed = remove_interrupted_installs(dir / "quelvo");
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(dir / c.name), c.removed) << c.name;
  EXPECT_EQ(removed, std::vector<fs::path>{dir / (".quelvo.update-" + dead + "-Ab12Cd")});
  EXPECT_EQ(installed_version(dir / "quelvo"), "0.5.9");
}

}  // namespace
}  // namespace quelvo::updater
