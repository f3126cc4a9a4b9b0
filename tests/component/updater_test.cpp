// The update check, download and install against a loopback HTTPS server with a certificate and a
// signing key pair made for the test.
#include <httplib.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "testing/child_wait.h"
#include "testing/held_claim.h"
#include "testing/temp_dir.h"
#include "updater/package_archive.h"
#include "updater/updater.h"
#include "util/process.h"

namespace quelvo::updater {
namespace {

namespace fs = std::filesystem;
using quelvo::testing::read_text;
using quelvo::testing::TempDir;
using quelvo::testing::write_text;
using util::Json;

// Drives the updater over real TLS on loopback: check() asks an endpoint for the release JSON,
// LastOffer keeps the offer until the page hands it back, and download_and_install() fetches the
// package, verifies its minisign signature and replaces the installed folder. The helpers make
// what a release server would serve: signature texts, packages packed by tar, and archives written
// byte by byte for members tar would not produce. Handlers run on server threads and share the
// answer and request fields with the tests under a mutex. Several tests skip server and signature
// and give package bytes straight to install().
std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a terminating NUL, which is cut off here: 3 bytes need a buffer of 5
  // and give 4 characters.
  out.resize(out.size() - 1);
  return out;
}

// A minisign key pair: the public key file in base64 (as the settings hold it) and a signer.
struct KeyPair {
  // The random key id goes into both the public key and the signatures, which lets the updater
  // tell a signature by another key from a damaged one.
  std::string id = std::string(8, '\0');
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];

  KeyPair() {
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id.data(), id.size());
  }
  std::string pubkey() const {
    // The key line decodes to 42 bytes: the 2 letters of the algorithm, the 8-byte id and the
    // 32-byte Ed25519 key. The whole two-line file is then encoded once more. The number in the
    // comment line is fixed text and has nothing to do with `id`.
    std::string key = "Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return base64("untrusted comment: minisign public key: 0123456789ABCDEF\n" + base64(key) +
                  "\n");
  }
  std::string detached(std::string_view message) const {
    std::string sig(crypto_sign_BYTES, '\0');
    // The length output may be null because a detached Ed25519 signature is always
    // crypto_sign_BYTES long.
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
    // In this form the 64-byte hash takes the place of the data as the signed message, and the
    // signature line starts with "ED" instead of "Ed".
    if (prehashed) {
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
      message.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    std::string sig = detached(message);
    // The second signature covers the raw bytes of the first one followed by the trusted comment,
    // so neither can be exchanged without the other.
    std::string global = detached(sig + comment);
    // A different shown comment gives a file whose first signature is right but whose trusted
    // comment is not the one signed, such as "file:a" signed and "file:b" shown. Empty means that
    // both are the same.
    if (shown_comment.empty()) shown_comment = comment;
    return base64("untrusted comment: signature from minisign secret key\n" +
                  base64((prehashed ? "ED" : "Ed") + id + sig) +
                  "\ntrusted comment: " + shown_comment + "\n" + base64(global) + "\n");
  }
};

// The manifest of an installed folder of `version` that holds `files` besides itself.
std::string manifest_text(const std::string& version, std::vector<std::string> files) {
  // The manifest lists itself too, and the names are sorted by byte value. For {"bin/version.txt",
  // "quelvo"} the lines after the heading are bin/version.txt, quelvo, quelvo-app.manifest.
  files.push_back("quelvo-app.manifest");
  std::sort(files.begin(), files.end());
  std::string text = "quelvo-app " + version + "\n";
  for (const auto& f : files) text += f + "\n";
  return text;
}

// Reads the one file whose content differs by version, so a test can tell which folder is in place
// after an install.
std::string installed_version(const fs::path& folder) {
  return read_text(folder / "bin" / "version.txt");
}

// An installed folder of `version`: the program, a file naming the version, and the manifest.
void write_installation(const fs::path& folder, const std::string& version) {
  fs::create_directories(folder / "bin");
  write_text(folder / "quelvo", "#!/bin/sh\n");
  // The mode must be set because an install refuses a package whose quelvo is not executable.
  fs::permissions(folder / "quelvo", fs::perms(0755));
  write_text(folder / "bin" / "version.txt", version);
  write_text(folder / "quelvo-app.manifest", manifest_text(version, {"bin/version.txt", "quelvo"}));
}

// The package: a gzip-compressed tar of `content`'s entries, given to tar as `members`.
std::string tar_gz(const fs::path& scratch, const fs::path& content,
                   std::vector<std::string> members) {
  // -C makes the member names relative to `content`. The archive itself is written to `scratch`,
  // outside the folder being packed, so tar does not meet its own output.
  std::vector<std::string> args = {"-czf", (scratch / "p.tar.gz").string(), "-C", content.string()};
  // The list may start with a tar option: the long-name test passes --format=... ahead of the
  // folder name.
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
  // Packing "." gives member names that begin with "./", so this also covers an archive whose
  // first entry is the folder around the top-level one.
  return tar_gz(scratch, content, {"."});
}

// One member of a hand-made tar archive: any kind, mode, owner and size field, so that a test
// can give the unpacker what tar itself would never write from a folder of files.
struct TarMember {
  std::string name;
  // The ustar type flag: '0' file, '1' hard link, '2' symbolic link, '3' character device, '4'
  // block device, '5' folder, '6' FIFO; 'S' is GNU tar's sparse file.
  char type = '0';
  mode_t mode = 0644;
  std::string data;
  std::string link;
  // The size the header claims, when it is not the data's (the data is then written as given).
  std::optional<std::uint64_t> claimed_size;
  // These matter only for the two device types.
  unsigned devmajor = 0, devminor = 0;
};

// A ustar archive of `members`, gzip-compressed; the archive ends after the last member's data
// when `complete` is false.
std::string tar_gz_of(const std::vector<TarMember>& members, bool complete = true) {
  std::string tar;
  for (const auto& m : members) {
    // Zeroed first, so text shorter than its field is followed by NULs as the format wants.
    char h[512] = {};
    // Copies no more than the field holds, so a name over 100 bytes would be cut without notice;
    // the members given here stay below that.
    auto put = [&](std::size_t at, std::size_t size, const std::string& text) {
      std::memcpy(h + at, text.data(), std::min(size, text.size()));
    };
    put(0, 100, m.name);
    // Numbers are octal text with leading zeros, one digit short of the field so that a NUL ends
    // them: 0644 becomes "0000644".
    put(100, 8, fmt::format("{:07o}", m.mode));
    // User and group 1000 (octal 1750), which the unpacked files must not take over from the
    // archive.
    put(108, 8, "0001750");
    put(116, 8, "0001750");
    // Eleven octal digits reach just under 8 GiB. The claimed 2 GiB come out as "20000000000" and
    // still fit.
    put(124, 12, fmt::format("{:011o}", m.claimed_size.value_or(m.data.size())));
    put(136, 12, fmt::format("{:011o}", 1700000000));
    h[156] = m.type;
    put(157, 100, m.link);
    // The magic and the version make 8 bytes. The literal is split because "\0" directly followed
    // by "00" would be read as a single octal escape.
    std::memcpy(h + 257,
                "ustar\0"
                "00",
                8);
    put(265, 32, "someone");
    put(297, 32, "someone");
    put(329, 8, fmt::format("{:07o}", m.devmajor));
    put(337, 8, fmt::format("{:07o}", m.devminor));
    // The checksum is the sum of the header's bytes with its own field counted as eight blanks, so
    // the blanks must be in place before the loop and every other field must already be filled.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    // Summed as unsigned bytes; a signed char would give another sum for any byte above 127.
    for (unsigned char c : h) sum += c;
    put(148, 8, fmt::format("{:06o}", sum) + std::string(1, '\0') + " ");
    tar.append(h, sizeof h);
    tar += m.data;
    // Data is filled up to a multiple of 512 bytes: 5 bytes get 507 zeros, while 0 or exactly 512
    // bytes get none because of the outer remainder.
    tar.append((512 - m.data.size() % 512) % 512, '\0');
  }
  // Two blocks of zeros mark the end of a tar archive.
  if (complete) tar.append(1024, '\0');
  z_stream z{};
  // Adding 16 to the window size of 15 makes zlib write a gzip header and trailer instead of its
  // own.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // With room for the worst case a single deflate call with Z_FINISH can end the stream, which the
  // check below relies on; the string is then cut to the bytes written.
  std::string out(deflateBound(&z, tar.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(tar.data());
  z.avail_in = static_cast<uInt>(tar.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

constexpr const char* kTop = "quelvo-app-0.6.0-linux-x86_64";

// The members of a good package of 0.6.0 whose manifest also lists `extra`.
std::vector<TarMember> good_members(std::vector<std::string> extra = {}) {
  // The order matters: the mode test reaches quelvo as member 1 and bin/ as member 2. `extra` only
  // adds lines to the manifest, and the caller has to add the members themselves.
  const std::string top = kTop;
  extra.insert(extra.end(), {"bin/version.txt", "quelvo"});
  return {{top + "/", '5', 0755},
          {top + "/quelvo", '0', 0755, "#!/bin/sh\n"},
          {top + "/bin/", '5', 0755},
          {top + "/bin/version.txt", '0', 0644, "0.6.0"},
          {top + "/quelvo-app.manifest", '0', 0644, manifest_text("0.6.0", extra)}};
}

std::vector<TarMember> with(std::vector<TarMember> members, std::vector<TarMember> more) {
  // The added members come last, so up to that point the archive is a complete good package and a
  // refusal can only be due to them.
  members.insert(members.end(), more.begin(), more.end());
  return members;
}

// Gives each test an HTTPS server on a free loopback port, a signed-for-the-day certificate, a
// package of 0.6.0, an installation of 0.5.9 and settings that tie them together.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init gives 1 when the library is already initialised, as from the second test in one
    // process on, so only a negative value is a failure.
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
    // The three path parts are the target, the architecture and the running version. The handler
    // keeps what it was asked, so that the test can check it afterwards.
    server->Get(R"(/api/updates/([^/]+)/([^/]+)/([^/]+))",
                [this](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard lock(mutex);
                  request_path = req.path;
                  accept = req.get_header_value("Accept");
                  user_agent = req.get_header_value("User-Agent");
                  res.status = answer_status;
                  // A 204 answer has no body.
                  if (answer_status != 204) res.set_content(answer_body, "application/json");
                });
    server->Get("/package.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package, "application/gzip");
    });
    server->Get("/fifo.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(fifo_package, "application/gzip");
    });
    // Announces the whole package but sends only its first half before closing.
    server->Get("/truncated.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(package.size(), "application/gzip",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // The first call sends half of the announced length; the next one
                                 // comes with an offset above 0 and gives up, which ends the
                                 // transfer early.
                                 if (offset > 0) return false;
                                 sink.write(package.data(), package.size() / 2);
                                 return true;
                               });
    });
    // The port is bound before the thread starts, so it is known here and the URLs can be built
    // from it.
    port = server->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    listener = std::thread([this] { server->listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits for the accept loop on the other thread, with a bound so that a server that never
    // starts fails the test instead of hanging it.
    while (!server->is_running()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "the test server did not start in 10 s";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    package = make_package(dir / "build", "0.6.0");
    write_installation(dir / "install", "0.5.9");
    // One placeholder is written percent-encoded (%7B%7Barch%7D%7D is {{arch}}). The updater has
    // to fill in both spellings, which CheckAndInstall sees from the path the server receives.
    settings.endpoints = {base() + "/api/updates/{{target}}/%7B%7Barch%7D%7D/{{current_version}}"};
    settings.pubkey = key.pubkey();
    settings.ca_file = (dir / "cert.pem").string();
    settings.install_dir = dir / "install";
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when the server or the thread may not exist yet.
    // The server must stop before the join, as the thread returns only when listening ends.
    if (server) server->stop();
    if (listener.joinable()) listener.join();
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port); }
  std::string installed() const { return installed_version(dir / "install"); }
  // Nothing of an unpacking stays beside the installation.
  void expect_nothing_beside_the_installation() const {
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(dir.path())) beside.push_back(e.path().filename());
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared with the four entries that SetUp makes.
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"build", "cert.pem", "install", "key.pem"}));
  }

  TempDir dir;
  KeyPair key;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread listener;
  int port = 0;
  // Guards the answer fields, which tests write and handlers read, and the request fields, which
  // go the other way. The packages are not under it: they are complete before the first request
  // and do not change afterwards.
  std::mutex mutex;
  int answer_status = 200;
  std::string answer_body, request_path, accept, user_agent, package;
  // A signed package that holds a FIFO.
  const std::string fifo_package =
      tar_gz_of(with(good_members(), {{std::string(kTop) + "/fifo", '6', 0644}}));
  Settings settings;
};

// A row ends at the first stage it is meant to end at: with an error of the check, with no offer,
// or after the install, which either succeeds or leaves 0.5.9 in place.
TEST_F(UpdaterTest, CheckAndInstall) {
  const std::string arch = build_target().arch;
  KeyPair other;
  const std::string good = key.sign(package);
  struct Case {
    const char* name;
    int status;
    // A function, so that the answer and its signature are made only when the row runs.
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
  // Versions are compared by semantic-version order: 0.5.9-rc.1 is a pre-release and so lower than
  // the running 0.5.9, and no update is offered. A bad signature or package does not show in the
  // check, so those rows still offer 0.6.0 and fail in the install.
  const std::vector<Case> cases = {
      {"good update", 200, [&] { return with_platforms("0.6.0", entry("/package.tar.gz", good)); },
       "", "0.6.0", ""},
      {"top-level fields, prehashed signature", 200,
       [&] {
         // This answer has no `platforms` object: url and signature stand at the top level. Its
         // date has a fraction and an offset, which must be accepted too.
         Json a = entry("/package.tar.gz", key.sign(package, true));
         a["version"] = "0.6.0";
         a["pub_date"] = "2026-12-01T10:00:00.5+01:00";
         return a;
       },
       "", "0.6.0", ""},
      {"entry under the package kind first", 200,
       [&] {
         // The plain platform key points to a path the server does not have, so the install can
         // succeed only if the key ending in -tar.gz is preferred.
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
      {"a package that holds a FIFO", 200,
       [&] { return with_platforms("0.6.0", entry("/fifo.tar.gz", key.sign(fifo_package))); }, "",
       "0.6.0",
       "Quelvo could not install version 0.6.0: the update package holds a FIFO (\"" +
           std::string(kTop) + "/fifo\"); an update holds only files, folders and links"},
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
    // An earlier row may have installed 0.6.0, so each one starts from a new folder of 0.5.9.
    fs::remove_all(dir / "install");
    write_installation(dir / "install", "0.5.9");
    {
      // The lock is given up before check() runs. The handler takes the same mutex, so holding it
      // across the request would keep the answer from being sent.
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
    // Asserted before the value is read, so that a missing offer is never dereferenced below.
    ASSERT_EQ(checked->has_value(), c.offered.has_value());
    if (!c.offered) continue;
    EXPECT_EQ((*checked)->version, *c.offered);
    // The page gets a handle and hands it back for the install.
    LastOffer offer;
    // Takes the same way as the page: the offer is remembered, turned into a handle, and claimed
    // with that handle and the running version.
    offer.remember(*checked);
    auto update = offer.claim(to_handle(**checked), "0.5.9");
    ASSERT_TRUE(update) << update.error();
    std::vector<Json> messages;
    auto st =
        download_and_install(settings, *update, [&](const Json& m) { messages.push_back(m); });
    if (c.install_error.empty()) {
      ASSERT_TRUE(st) << st.error();
      EXPECT_EQ(installed(), "0.6.0");
      // At least Started, one Progress and Finished.
      ASSERT_GE(messages.size(), 3u);
      EXPECT_EQ(messages.front(),
                (Json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
      EXPECT_EQ(messages.back(), (Json{{"event", "Finished"}, {"data", Json::object()}}));
      std::size_t received = 0;
      // Skips the first and last message. How the download is cut into chunks is not fixed, so
      // only the sum of their lengths is compared with the package size.
      for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
        EXPECT_EQ(messages[i]["event"], "Progress");
        received += messages[i]["data"]["chunkLength"].get<std::size_t>();
      }
      EXPECT_EQ(received, package.size());
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().starts_with(c.install_error)) << st.error();
      EXPECT_EQ(st.error().find('\n'), std::string::npos) << "one line: " << st.error();
      EXPECT_EQ(installed(), "0.5.9") << "the running version stays";
    }
    expect_nothing_beside_the_installation();
  }
}

TEST_F(UpdaterTest, AFailingRequestIsReportedWithItsError) {
  // Port 1 is expected to have no listener, so the connection is refused at once.
  settings.endpoints = {"https://127.0.0.1:1/api/updates/{{target}}"};
  auto checked = check(settings, "0.5.9");
  ASSERT_FALSE(checked);
  // No service listens there: the user is told so in one line, with the client's reason.
  EXPECT_EQ(checked.error(),
            "Quelvo couldn't reach the update service (Couldn't connect to server). Check your "
            "internet connection and try again.");
  settings.endpoints.clear();
  EXPECT_EQ(check(settings, "0.5.9").error(), "Updater does not have any endpoints set.");
  // The status is still 200, so the request itself succeeds and the failure comes from parsing the
  // body.
  answer_body = "{not json";
  settings.endpoints = {base() + "/api/updates/{{target}}/{{arch}}/{{current_version}}"};
  checked = check(settings, "0.5.9");
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().starts_with("failed to deserialize update response: "))
      << checked.error();
}

TEST_F(UpdaterTest, InstallReplacesTheFolderOrLeavesItAsItWas) {
  const Expected expected{"0.6.0"};
  // Something that only the old folder has; it must be gone after the install.
  fs::create_directories(dir / "install" / "old-only");
  ASSERT_TRUE(install(dir / "install", package, expected));
  EXPECT_EQ(installed(), "0.6.0");
  EXPECT_FALSE(fs::exists(dir / "install" / "old-only")) << "the folder is replaced, not merged";
  EXPECT_EQ(read_text(dir / "install" / "quelvo-app.manifest"),
            manifest_text("0.6.0", {"bin/version.txt", "quelvo"}));

  // Half of a gzip stream cannot be unpacked. The folder must still hold 0.6.0, which the first
  // install in this test put there.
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
  // Each package row starts from a good tree and then spoils one thing, so the expected message
  // can only come from that change.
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
         // Packed from inside the top folder, which leaves bin, quelvo and quelvo-app.manifest at
         // the top: the 3 entries of the message.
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
         // The program file is there but not listed, so this row fails on the manifest alone; the
         // row that deletes the file has the opposite fault.
         write_text(content / top / "quelvo-app.manifest", "quelvo-app 0.6.0\nbin/version.txt\n");
         return tar_gz(dir / "build", content, {"."});
       },
       [] {}, "the update package is not Quelvo's: its manifest does not list quelvo"},
      {"an older version than offered",
       [&] {
         fs::remove_all(content);
         // The folder's name still says 0.6.0 while its manifest says 0.5.0, so the version must
         // be taken from the manifest.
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
      {"a program that is not executable",
       [&] {
         fresh();
         fs::permissions(content / top / "quelvo", fs::perms(0644));
         return tar_gz(dir / "build", content, {"."});
       },
       [] {},
       "the update package's quelvo is not executable (mode 644), so the update could not "
       "start"},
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
    // Runs after the reset, so the change applies to this row's installation; for the package rows
    // it does nothing.
    c.installation();
    auto st = install(dir / "install", c.package(), Expected{"0.6.0"});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().starts_with(c.error_start)) << st.error();
    EXPECT_EQ(installed(), "0.5.9");
    expect_nothing_beside_the_installation();
  }
}

// A signed package is still unpacked as files, folders and links inside its folder only: every
// other kind of member, a path or link that leads out, and more bytes than the download can
// honestly hold each refuse the whole package in one line, before anything is swapped.
TEST_F(UpdaterTest, InstallRefusesMembersThatAreNotFilesFoldersOrLinksInsideTheFolder) {
  const std::string top = kTop;
  // 33 MiB is 34,603,008 bytes. One such file stays below the bound, but two make 69,206,016 bytes
  // and pass 67 MB, so the sizes must be added up over the members. As zeros they compress to very
  // little.
  const std::string zeros(33u << 20, '\0');
  struct Case {
    const char* name;
    // An empty list stands for bytes that are not a tar archive.
    std::vector<TarMember> members;
    bool complete;
    std::string error_start;
  };
  // "../../outside" in bin/ goes up to the top folder and then out of it. "../here/.." looks as if
  // it stayed inside when read as text, but `here` is a link to the top folder, so following it
  // and then going up leads out; links through links are therefore refused. Writing lib/x through
  // the link lib is refused although bin lies inside the folder.
  const std::vector<Case> cases = {
      {"a character device",
       with(good_members(), {{top + "/mem", '3', 0666, "", "", std::nullopt, 1, 1}}), true,
       "the update package holds a character device (\"" + top + "/mem\")"},
      {"a block device",
       with(good_members(), {{top + "/disk", '4', 0660, "", "", std::nullopt, 8, 0}}), true,
       "the update package holds a block device"},
      {"a FIFO with a line break in its name",
       with(good_members(), {{top + "/fifo\nname", '6', 0644}}), true,
       "the update package holds a FIFO (\"" + top + "/fifo\\nname\")"},
      {"a hard link", with(good_members(), {{top + "/again", '1', 0755, "", top + "/quelvo"}}),
       true, "the update package holds a hard link"},
      {"a sparse file", with(good_members(), {{top + "/holes", 'S', 0644}}), true,
       "the update package holds a sparse file"},
      {"a link to an absolute path",
       with(good_members(), {{top + "/passwd", '2', 0777, "", "/etc/passwd"}}), true,
       "the update package holds a link \"" + top + "/passwd\" that points outside its folder"},
      {"a link up out of the folder",
       with(good_members(), {{top + "/bin/up", '2', 0777, "", "../../outside"}}), true,
       "the update package holds a link \"" + top + "/bin/up\" that points outside its folder"},
      {"a link that leaves the folder through another link",
       with(good_members(),
            {{top + "/here", '2', 0777, "", "."}, {top + "/bin/out", '2', 0777, "", "../here/.."}}),
       true, "the update package holds a link \"" + top + "/bin/out\" that points through"},
      {"a member whose path climbs out", with(good_members(), {{top + "/../evil", '0', 0644, "x"}}),
       true, "the update package holds \"" + top + "/../evil\", which lies outside its folder"},
      {"a member with an absolute path", with(good_members(), {{"/tmp/evil", '0', 0644, "x"}}),
       true, "the update package holds \"/tmp/evil\", which lies outside its folder"},
      {"a file written through a link inside the folder",
       with(good_members(),
            {{top + "/lib", '2', 0777, "", "bin"}, {top + "/lib/x", '0', 0644, "x"}}),
       true, "the update package holds \"" + top + "/lib/x\" inside"},
      {"a file given twice", with(good_members(), {{top + "/quelvo", '0', 0755, "#!/bin/sh\n"}}),
       true, "the update package holds \"" + top + "/quelvo\" twice"},
      {"files that together unpack to more than the bound",
       with(good_members(), {{top + "/a", '0', 0644, zeros}, {top + "/b", '0', 0644, zeros}}), true,
       "the update package would unpack to more than 67 MB"},
      // Only the header of the 2 GiB member is there: it is refused before its data is read.
      {"a 2 GiB member", with(good_members(), {{top + "/big", '0', 0644, "", "", 2ull << 30}}),
       false, "the update package would unpack to more than 67 MB"},
      {"not a tar archive", {}, true, "the update package could not be unpacked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "install");
    write_installation(dir / "install", "0.5.9");
    const std::string bytes =
        c.members.empty() ? tar_gz_of({}, false) + "x" : tar_gz_of(c.members, c.complete);
    auto st = install(dir / "install", bytes, Expected{"0.6.0"});
    // Handled before st.error() is read, because there is no error on success; the remaining rows
    // still run.
    if (st) {
      ADD_FAILURE() << "the package was installed";
      continue;
    }
    EXPECT_TRUE(st.error().starts_with(c.error_start)) << st.error();
    // A line break in a member's name must appear as the two characters \n, which the FIFO row
    // tests.
    EXPECT_EQ(st.error().find('\n'), std::string::npos) << "one line: " << st.error();
    EXPECT_EQ(installed(), "0.5.9");
    expect_nothing_beside_the_installation();
  }
}

// What an accepted package unpacks to: no set-user-ID, set-group-ID or sticky bit, nobody's
// ownership but the installing user's, folders that whoever may read may also enter, and links
// inside the folder as they were.
TEST_F(UpdaterTest, InstallDropsSpecialModeBitsAndOwnershipAndKeepsInsideLinks) {
  const std::string top = kTop;
  // The manifest lists the added files and the link but not the folders docs/, private/ and
  // closed/, which are installed all the same.
  auto members = good_members({"bin/libx.so", "bin/libx.so.1", "shared/note", "tool"});
  members[1].mode = 04755;  // quelvo
  members[2].mode = 02775;  // bin/
  // Folders get the right to enter wherever they have the right to read: 0644 becomes 0755, 0640
  // becomes 0750 and 0600 becomes 0700. Special bits go: 06755 becomes 0755 and 01777 becomes
  // 0777.
  members = with(members, {{top + "/tool", '0', 06755, "#!/bin/sh\n"},
                           {top + "/shared/", '5', 01777},
                           {top + "/shared/note", '0', 0644, "n"},
                           {top + "/docs/", '5', 0644},
                           {top + "/private/", '5', 0640},
                           {top + "/closed/", '5', 0600},
                           {top + "/bin/libx.so.1", '0', 0644, "elf"},
                           {top + "/bin/libx.so", '2', 0777, "", "libx.so.1"}});
  auto st = install(dir / "install", tar_gz_of(members), Expected{"0.6.0"});
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(installed(), "0.6.0");
  // The umask can be read only by setting it, so it is changed for a moment and put back on the
  // next line.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  struct Row {
    const char* path;
    mode_t mode;
  };
  const Row rows[] = {{"quelvo", 0755}, {"tool", 0755},    {"bin", 0775},    {"shared", 0777},
                      {"docs", 0755},   {"private", 0750}, {"closed", 0700}, {"shared/note", 0644}};
  for (const auto& r : rows) {
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "install" / r.path).c_str(), &st), 0) << r.path;
    // The table gives modes before the umask. With a umask of 022, bin (0775) and shared (0777)
    // both end up as 0755.
    EXPECT_EQ(fmt::format("{:o}", st.st_mode & 07777), fmt::format("{:o}", r.mode & ~mask))
        << r.path;
    EXPECT_EQ(st.st_uid, ::geteuid()) << r.path;
    EXPECT_EQ(st.st_gid, ::getegid()) << r.path;
  }
  // Checks the link's own text first and then, by reading through it, that its target was
  // installed beside it.
  EXPECT_EQ(fs::read_symlink(dir / "install" / "bin" / "libx.so"), "libx.so.1");
  EXPECT_EQ(read_text(dir / "install" / "bin" / "libx.so"), "elf");
}

// Long names reach the unpacker in each of tar's formats in another way (the ustar prefix, a pax
// record, a GNU long-name member): each package installs with its file in place.
TEST_F(UpdaterTest, InstallReadsLongNamesInEachTarFormat) {
  const auto content = dir / "build" / "formats";
  // 60 + 1 + 60 + 1 + 8 = 130 characters, more than the 100 bytes of a header's name field. With
  // the top folder it is 160, which ustar can still split at a slash into a prefix of 90 and a
  // name of 69.
  const std::string deep = std::string(60, 'd') + "/" + std::string(60, 'e') + "/file.txt";
  for (const char* format : {"--format=ustar", "--format=pax", "--format=gnu"}) {
    SCOPED_TRACE(format);
    fs::remove_all(content);
    write_installation(content / kTop, "0.6.0");
    write_text(content / kTop / deep, "deep");
    // Written again because the manifest from write_installation does not list the deep file.
    write_text(content / kTop / "quelvo-app.manifest",
               manifest_text("0.6.0", {"bin/version.txt", "quelvo", deep}));
    fs::remove_all(dir / "install");
    write_installation(dir / "install", "0.5.9");
    auto st =
        install(dir / "install", tar_gz(dir / "build", content, {format, kTop}), Expected{"0.6.0"});
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(read_text(dir / "install" / deep), "deep");
  }
}

// A program placed straight into a folder it shares with other files: the install leaves every
// one of them where it is.
TEST_F(UpdaterTest, InstallIntoASharedFolderTakesNothingWithIt) {
  const auto shared = dir / "home" / ".local" / "bin";
  fs::create_directories(shared);
  write_text(shared / "quelvo", "#!/bin/sh\n");
  write_text(shared / "other-tool", "mine");
  // The folder has no manifest, so it is not the program's own. Replacing it as a whole would take
  // other-tool away with it.
  auto st = install(shared, package, Expected{"0.6.0"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().ends_with("so it is not replaced")) << st.error();
  EXPECT_EQ(read_text(shared / "other-tool"), "mine");
  EXPECT_EQ(read_text(shared / "quelvo"), "#!/bin/sh\n");
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(shared.parent_path())) {
    beside.push_back(e.path().filename());
  }
  // The parent folder is where staging would lie, so nothing but bin may be there after the
  // refusal.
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
      // tar records this mode in the entry for the top folder. The installed folder must still
      // keep its own, so a private 0700 entry does not close a folder that was 0755.
      ASSERT_EQ(::chmod((content / top).c_str(), *c.entry_mode), 0);
      bytes = tar_gz(dir / "build", content, {top});
    } else {
      // Only files are named, so tar writes no entry for the top folder or for bin, and the
      // unpacker has to create both from the file paths.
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
    // Compared without taking off the umask: the mode is carried over from the old folder exactly.
    EXPECT_EQ(after.st_mode & 07777, c.old_mode);
  }
}

// What an install ended by a kill or a crash left beside the folder goes at the next start; the
// staging of an install that still runs, and every other name, stays.
TEST(InterruptedInstalls, OnlyTheStagingOfEndedInstallsIsRemoved) {
  TempDir dir;
  // The id of a process that has ended, so staging under this number belongs to no running
  // install.
  const pid_t gone = quelvo::testing::ended_process_id();
  ASSERT_GT(gone, 0);
  const std::string dead = std::to_string(gone);
  const std::string live = std::to_string(::getpid());
  write_installation(dir / "quelvo", "0.5.9");
  struct Case {
    std::string name;
    bool removed;
  };
  // A staging name is a dot, the folder's name, ".update-", a process id and a suffix. The last
  // three rows break one part each: another folder's name, no suffix, no leading dot.
  const Case cases[] = {
      {".quelvo.update-" + dead + "-Ab12Cd", true},
      {".quelvo.update-" + live + "-Ab12Cd", false},  // an install that runs (claimed below)
      {".other.update-" + dead + "-Ab12Cd", false},
      {".quelvo.update-" + dead, false},
      {"quelvo.update-" + dead + "-Ab12Cd", false},
  };
  for (const auto& c : cases) {
    // The folders are filled, so removing one has to work on a whole tree.
    write_text(dir / c.name / "package.tar.gz", "x");
    fs::create_directories(dir / c.name / "unpacked" / "quelvo-app-0.6.0-linux-x86_64");
  }
  // Taken after the folders exist and held to the end of the test, so this folder counts as in use
  // while the removal runs.
  quelvo::testing::HeldClaim running(dir / (".quelvo.update-" + live + "-Ab12Cd"));
  auto removed = remove_interrupted_installs(dir / "quelvo");
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(dir / c.name), c.removed) << c.name;
  // The returned list must name the removed folder and nothing else.
  EXPECT_EQ(removed, std::vector<fs::path>{dir / (".quelvo.update-" + dead + "-Ab12Cd")});
  EXPECT_EQ(installed_version(dir / "quelvo"), "0.5.9");
}

}  // namespace
}  // namespace quelvo::updater
