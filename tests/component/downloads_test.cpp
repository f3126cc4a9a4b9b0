// Downloads and catalogue refreshes against a loopback server that misbehaves on purpose.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "lib/model_commands.h"
#include "log/log.h"
#include "model_manager/http_client.h"
#include "model_manager/model_manager.h"
#include "platform/platform.h"
#include "platform/virtual/virtual_shell.h"
#include "testing/fault_server.h"
#include "testing/log_capture.h"
#include "testing/tar_writer.h"
#include "testing/temp_dir.h"

namespace quelvo::model_manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequest;

// Fills the buffer with a repeating run of 26 different letters (a, h, o, v, c, ...): 7 and 26
// share no factor, so no letter repeats within a run. A body joined at the wrong offset, such as
// byte 10 instead of 1000, therefore differs from the expected text and fails the comparison.
std::shared_ptr<const std::string> bytes(std::size_t n) {
  auto s = std::make_shared<std::string>(n, '\0');
  for (std::size_t i = 0; i < n; ++i) (*s)[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// Both the body the server sends and the text the finished file is compared with. The byte counts
// in the tests, such as drops at 1000 or 100000 and the 0.3 MB still needed on a full disk, rest
// on this size of 300000.
const auto PAYLOAD = bytes(300000);

// Fixture that joins a real ModelManager, a loopback server and a virtual shell. A test sets the
// catalogue with replace_registry, the server's behaviour with serve, and then starts a download
// either on mm_ directly or through run_task, which also gives the events. Results are read from
// three places: the temporary folder, the server's request list and the captured log.
class Downloads : public ::testing::Test {
 protected:
  // What the server answers to the n-th request (from 0) for a path.
  using Script = std::function<HttpReply(const HttpRequest&, int n)>;

  void SetUp() override {
    // All three endpoints lead to the loopback server, so catalogue refreshes land in handle just
    // as the downloads do.
    mm_ = ModelManager::open(dir_.path(),
                             Endpoints{server_.url(""), server_.url(""), server_.url("")});
    // Short limits keep the fault cases quick. The 1500 ms delay before an answer and the 3000 ms
    // stall in the tests are chosen to exceed the 1000 ms limits; a change here needs those delays
    // checked too.
    mm_->set_download_limits({2000ms, 1000ms, 1000ms, 10ms});
    auto p = platform::create("virtual");
    ASSERT_TRUE(p);
    app_ = AppHandle{*p};
  }

  // Answers one request. The script is copied under the lock but run after it is released, so a
  // script that sleeps does not block serve or another request. The counter is kept per path and
  // starts at 0, and it also counts requests that get the 404 given when no script is set.
  HttpReply handle(const HttpRequest& req) {
    Script script;
    int n;
    {
      std::lock_guard lock(mutex_);
      script = script_;
      n = count_[req.path]++;
    }
    return script ? script(req, n) : HttpReply::text(404, "");
  }

  // Swaps the script but leaves count_ as it is. A test that serves several scripts on one path
  // and relies on n must clear count_ first, or the "first request" of the next script would
  // arrive with a higher n. What a script captures by reference must outlive the requests it
  // answers.
  void serve(Script s) {
    std::lock_guard lock(mutex_);
    script_ = std::move(s);
  }

  // Builds a catalogue entry with a single file on the loopback server. The size is what the
  // catalogue claims, not what the server sends, so a test can pass a false one to provoke a size
  // mismatch.
  ModelInfo entry(std::string id, ModelCategory cat, std::string path, std::string filename,
                  std::uint64_t size) {
    ModelInfo m;
    m.id = std::move(id);
    m.name = m.id;
    m.category = cat;
    m.engine = cat == ModelCategory::Llm ? ModelEngine::LlamaCpp : ModelEngine::Whisper;
    m.download_files = {ModelFile{server_.url(path), std::move(filename), size}};
    return m;
  }

  fs::path llm(const std::string& id) { return dir_ / "models" / "llm" / id; }
  // Unpacking folders left under models/.
  std::vector<std::string> scratch_folders() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ / "models")) {
      if (e.path().filename().string().starts_with(".unpack-")) out.push_back(e.path().filename());
    }
    return out;
  }
  fs::path stt(const std::string& id) { return dir_ / "models" / "stt" / id; }

  // Runs the download task as the command does and gives the events it sent.
  std::vector<platform::EmittedEvent> run_task(const std::string& id) {
    model_commands::download_task(app_, mm_, id);
    return shell().emitted();
  }
  // The cast holds because SetUp creates the platform as "virtual"; another platform there would
  // make it undefined behaviour.
  platform::VirtualShell& shell() { return static_cast<platform::VirtualShell&>(app_.shell()); }

  // Looks at the last event alone, so an error followed by another event counts as no error. The
  // placeholder is not empty, so that a missing error shows up clearly in a failed comparison.
  std::string final_error(const std::vector<platform::EmittedEvent>& events) {
    if (events.empty() || events.back().name != "download-error") return "<no error>";
    return events.back().payload["error"].get<std::string>();
  }

  testing::TempDir dir_;
  testing::LogCapture log_;
  std::mutex mutex_;
  Script script_;
  std::map<std::string, int> count_;
  // Declared after mutex_, script_ and count_ because its handler uses them: members are destroyed
  // in reverse order, so the server goes before the state it reads. dir_ comes first for the same
  // reason and outlives the manager that works in it.
  testing::FaultServer server_{[this](const HttpRequest& r) { return handle(r); }};
  std::shared_ptr<ModelManager> mm_;
  AppHandle app_;
};

// Runs each fault to a successful end and compares the Range start of each request with the
// expected list, where nullopt means a request without a Range. The list shows whether the bytes
// already on disk were resumed or thrown away, which the finished file alone cannot tell.
TEST_F(Downloads, LlmFileArrivesThroughEveryRetriedFault) {
  struct Case {
    const char* what;
    Script script;
    std::vector<std::optional<std::uint64_t>> ranges;  // Range start of each request
    std::string partial = {};                          // the partial file an earlier download left
  };
  // With honour set to false the reply ignores the Range and sends the whole file from byte 0.
  auto file = [](const HttpRequest& r, bool honour = true) {
    return HttpReply::file(PAYLOAD, r, honour);
  };
  const Case cases[] = {
      {"plain", [&](auto& r, int) { return file(r); }, {std::nullopt}},
      {"dropped mid-body, then resumed",
       [&](auto& r, int n) {
         auto rep = file(r);
         // The first reply ends after 100000 bytes. These stay in the partial file, so the second
         // request must start at 100000.
         if (n == 0) rep.drop_after = 100000;
         return rep;
       },
       {std::nullopt, 100000}},
      {"stall longer than the chunk limit",
       [&](auto& r, int n) {
         auto rep = file(r);
         if (n == 0) {
           // 50000 bytes arrive, then nothing for 3000 ms. That is past the 1000 ms limit, so the
           // client gives up on this reply and resumes at 50000 instead of waiting for the rest.
           rep.stall_after = 50000;
           rep.stall = 3000ms;
         }
         return rep;
       },
       {std::nullopt, 50000}},
      {"503 twice",
       [&](auto& r, int n) { return n < 2 ? HttpReply::text(503, "busy") : file(r); },
       {std::nullopt, std::nullopt, std::nullopt}},
      {"slow head",
       [&](auto& r, int n) {
         // The delay comes before the reply is built, so no body byte has arrived when the client
         // times out, and the second request carries no Range.
         if (n == 0) std::this_thread::sleep_for(1500ms);
         return file(r);
       },
       {std::nullopt, std::nullopt}},
      {"range ignored after a drop",
       [&](auto& r, int n) {
         // The second request asks for byte 1000 but gets the file from the start. The client has
         // to begin the partial file anew within that same reply: appending would give 301000
         // bytes, and a further request would break the expected list of two.
         auto rep = file(r, /*honour=*/false);
         if (n == 0) rep.drop_after = 1000;
         return rep;
       },
       {std::nullopt, 1000}},
      {"wrong Content-Range after a drop",
       [&](auto& r, int n) {
         auto rep = file(r);
         if (n == 0) rep.drop_after = 1000;
         if (n == 1) {
           // Answers the request for byte 1000 with a body that starts at byte 10. It cannot be
           // appended, so the partial file is given up and the third request asks for the whole
           // file.
           rep = HttpReply::file(PAYLOAD, HttpRequest{.range_start = 10});
         }
         return rep;
       },
       {std::nullopt, 1000, std::nullopt}},
      {"503 after a drop keeps the partial file",
       [&](auto& r, int n) {
         auto rep = file(r);
         if (n == 0) rep.drop_after = 1000;
         // A server error in between must not cost the 1000 bytes already received: the third
         // request asks for 1000 again.
         if (n == 1) rep = HttpReply::text(503, "busy");
         return rep;
       },
       {std::nullopt, 1000, 1000}},
      {"416 to a partial file that is already whole",
       [&](auto& r, int) { return file(r); },
       {PAYLOAD->size()},
       *PAYLOAD},
      {"416 to a partial file longer than the file",
       [&](auto& r, int) { return file(r); },
       {PAYLOAD->size() + 5, std::nullopt},
       *PAYLOAD + "extra"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new id for each case gives it a folder of its own, so no finished or partial file of an
    // earlier case can affect it.
    const std::string id = fmt::format("llm-{}", i++);
    mm_->replace_registry({entry(id, ModelCategory::Llm, "/file", "model.gguf", PAYLOAD->size())});
    // Plants the file a broken-off download would leave. With all 300000 bytes present the first
    // request starts at 300000 and is enough to finish; with "extra" appended it starts at 300005,
    // and the download then begins again without a Range.
    if (!c.partial.empty()) testing::write_text(llm(id) / "model.gguf.part", c.partial);
    {
      std::lock_guard lock(mutex_);
      // The cases share the path "/file", so without this n would run on from the case before and
      // faults tied to n == 0 would not occur.
      count_.clear();
    }
    serve(c.script);
    // The server's request list grows over the whole test; this marks where the present case
    // begins.
    const auto before = server_.requests().size();
    std::vector<DownloadProgress> progress;
    auto st = mm_->download_model(id, [&](const DownloadProgress& p) { progress.push_back(p); });
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(testing::read_text(llm(id) / "model.gguf"), *PAYLOAD);
    EXPECT_FALSE(fs::exists(llm(id) / "model.gguf.part"));
    auto reqs = server_.requests();
    std::vector<std::optional<std::uint64_t>> ranges;
    for (auto k = before; k < reqs.size(); ++k) {
      if (reqs[k].path == "/file") ranges.push_back(reqs[k].range_start);
    }
    EXPECT_EQ(ranges, c.ranges);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().percent, 100.0);
    EXPECT_EQ(progress.back().downloaded, PAYLOAD->size());
    // All reports but the last stay at or below 99.9, so 100 is seen once, at the end, and a
    // caller can take it as the sign that the download is done.
    for (std::size_t k = 0; k + 1 < progress.size(); ++k) EXPECT_LE(progress[k].percent, 99.9);
    EXPECT_TRUE(mm_->downloading_ids().empty());
  }
}

// The Location is a relative path, which has to be resolved against the address of the redirect.
// The exact path list also shows that the redirect is followed directly, without a second request
// to the first address.
TEST_F(Downloads, RedirectIsFollowedToTheFile) {
  mm_->replace_registry(
      {entry("moved", ModelCategory::Llm, "/redirect", "m.gguf", PAYLOAD->size())});
  serve([](const HttpRequest& r, int) {
    if (r.path != "/redirect") return HttpReply::file(PAYLOAD, r);
    auto rep = HttpReply::text(302, "");
    rep.headers.emplace_back("Location", "/file");
    return rep;
  });
  auto st = mm_->download_model("moved", [](auto&) {});
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(testing::read_text(llm("moved") / "m.gguf"), *PAYLOAD);
  std::vector<std::string> paths;
  for (const auto& r : server_.requests()) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/redirect", "/file"}));
}

TEST(DownloadAddresses, HttpsNeverFallsBackToPlainHttp) {
  // An HTTPS download follows redirects only to HTTPS; plain HTTP (and its redirects) stays
  // between loopback addresses.
  EXPECT_EQ(http::redirect_protocols("https://models.example.com/m.gguf"), "https");
  // A loopback address does not loosen the rule for HTTPS: the scheme of the first address
  // decides.
  EXPECT_EQ(http::redirect_protocols("https://127.0.0.1:8443/m.gguf"), "https");
  EXPECT_EQ(http::redirect_protocols("http://127.0.0.1:8080/m.gguf"), "http,https");
  EXPECT_TRUE(http::check_url("https://models.example.com/m.gguf"));
  // The IPv6 loopback address in brackets counts as loopback too, with the port left out of the
  // comparison.
  EXPECT_TRUE(http::check_url("http://[::1]:80/m.gguf"));
  EXPECT_FALSE(http::check_url("http://models.example.com/m.gguf"));
  // The scheme is checked as well as the host, so being loopback does not help an FTP address.
  EXPECT_FALSE(http::check_url("ftp://127.0.0.1/m.gguf"));
}

// Checks a failed download over a folder that already holds an installed file. A 503 is tried
// three times in all, a 404 once. The 416 comes to a request with no partial file behind it, so it
// is reported like another server error and not taken as a sign that the file is whole.
TEST_F(Downloads, ErrorAnswersLeaveAnInstalledModelAlone) {
  struct Case {
    int status;
    ModelCategory category;
    int requests;
  };
  const Case cases[] = {
      {503, ModelCategory::Llm, 3},
      {404, ModelCategory::Llm, 1},
      {503, ModelCategory::Stt, 3},
      {416, ModelCategory::Stt, 1},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string id = fmt::format("installed-{}", i++);
    SCOPED_TRACE(id);
    const bool llm_model = c.category == ModelCategory::Llm;
    const fs::path folder = llm_model ? llm(id) : stt(id);
    const fs::path kept = folder / (llm_model ? "m.gguf" : "tokens.txt");
    // For an LLM the installed file has the very name the download would write, so a client that
    // wrote straight to the final name would destroy it.
    testing::write_text(kept, "installed");
    mm_->replace_registry(
        {entry(id, c.category, "/file", llm_model ? "m.gguf" : "a.tar.bz2", PAYLOAD->size())});
    serve([&](const HttpRequest&, int) { return HttpReply::text(c.status, "no"); });
    const auto before = server_.requests().size();
    auto st = mm_->download_model(id, [](auto&) {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), fmt::format("Download server returned error {} for model '{}'. The "
                                      "download URL may be invalid.",
                                      c.status, id));
    EXPECT_EQ(static_cast<int>(server_.requests().size() - before), c.requests);
    EXPECT_EQ(testing::read_text(kept), "installed");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename());
    // The folder was there before the download, so it must stay, with neither a partial file nor
    // an archive beside the installed one. A folder that the failed download made itself is
    // removed, as the e404 check in the next test shows.
    EXPECT_EQ(left, std::vector<std::string>{kept.filename()}) << "nothing of the download stays";
  }
}

// Sends each failure through the download command and compares the text of the final event and of
// the log line exactly. A request count of 0 marks what is refused before the network is touched.
TEST_F(Downloads, EveryRefusalAndFailureReachesTheErrorEventWordForWord) {
  struct Case {
    const char* what;
    ModelInfo entry;
    Script script;
    std::string error;
    int requests;
  };
  auto gguf = [&](std::string id, std::string filename = "m.gguf", std::uint64_t size = 300000) {
    return entry(std::move(id), ModelCategory::Llm, "/file", std::move(filename), size);
  };
  auto file = [](const HttpRequest& r, int) { return HttpReply::file(PAYLOAD, r); };
  ModelInfo no_files = gguf("no-files");
  no_files.download_files.clear();
  // From the second request on, each reply starts at byte 10, whatever was asked for. Starting
  // over without a Range therefore meets the same fault again, and the download ends with an error
  // after five requests.
  auto wrong_range = [](const HttpRequest& r, int n) {
    auto rep = HttpReply::file(PAYLOAD, r);
    if (n == 0) rep.drop_after = 1000;
    if (n >= 1) rep = HttpReply::file(PAYLOAD, HttpRequest{.range_start = 10});
    return rep;
  };
  ModelInfo plain_http = gguf("plain-http");
  plain_http.download_files[0].url = "http://example.com/m.gguf";
  // Sizes in the messages are in units of 1000000 bytes: 300000 received shows as 0 MB, and
  // 1000000001 expected as ~1000 MB. The size of 1500000000 puts "500" into the text, and the
  // single request shows that this is not mistaken for a server status worth a retry. The name
  // with one backslash appears with two in the message because it is escaped there.
  const Case cases[] = {
      {"404", gguf("e404"), [](auto&, int) { return HttpReply::text(404, "no"); },
       "Download server returned error 404 for model 'e404'. The download URL may be invalid.", 1},
      {"503 three times", gguf("e503"), [](auto&, int) { return HttpReply::text(503, "busy"); },
       "Download server returned error 503 for model 'e503'. The download URL may be invalid.", 3},
      {"too small", gguf("small", "m.gguf", 1000000001), file,
       "Download incomplete: got 0 MB but expected ~1000 MB. Please retry.", 1},
      {"too small, with a server error's number in the text",
       gguf("small-1500", "m.gguf", 1500000000), file,
       "Download incomplete: got 0 MB but expected ~1500 MB. Please retry.", 1},
      {"wrong Content-Range again after the restart", gguf("ranges"), wrong_range,
       "Download error: the server answered with a wrong range", 5},
      {"invalid model id", gguf("a/b"), file, "Invalid model id: \"a/b\"", 0},
      {"no download file", no_files, file, "Model has no download file", 0},
      {"file name with a slash", gguf("evil", "../../evil.gguf"), file,
       "Invalid download file name in the catalogue: \"../../evil.gguf\"", 0},
      {"file name with a backslash", gguf("evil2", "..\\evil.gguf"), file,
       "Invalid download file name in the catalogue: \"..\\\\evil.gguf\"", 0},
      {"plain HTTP elsewhere", plain_http, file,
       "Refused download address: only HTTPS addresses are allowed: http://example.com/m.gguf", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mm_->replace_registry({c.entry});
    {
      std::lock_guard lock(mutex_);
      count_.clear();
    }
    serve(c.script);
    const auto before = server_.requests().size();
    auto events = run_task(c.entry.id);
    EXPECT_EQ(final_error(events), c.error);
    EXPECT_TRUE(log_.logged(log::Level::Error,
                            fmt::format("Download of {} failed: {}", c.entry.id, c.error)))
        << "the failure was not logged with its cause";
    EXPECT_EQ(events.back().payload["model_id"], c.entry.id);
    EXPECT_EQ(static_cast<int>(server_.requests().size() - before), c.requests);
    // The entry without files has no front element to look at, and calling front on an empty
    // vector is undefined.
    if (!c.entry.download_files.empty()) {
      EXPECT_FALSE(fs::exists(llm(c.entry.id) / c.entry.download_files.front().filename))
          << "an unfinished download never counts as installed";
    }
  }
  EXPECT_FALSE(fs::exists(llm("e404"))) << "a server error removes the folder";
  EXPECT_FALSE(fs::exists(llm("evil"))) << "a refused file name writes nothing";
  // This is where the refused name would have landed: models/llm/evil/../../evil.gguf comes out as
  // models/evil.gguf.
  EXPECT_FALSE(fs::exists(dir_ / "models" / "evil.gguf"));
  // Unlike a refused file name, an entry without files does leave its folder behind.
  EXPECT_TRUE(fs::exists(llm("no-files")));

  // With an empty catalogue the id has no category, so both possible folders are checked.
  mm_->replace_registry({});
  EXPECT_EQ(final_error(run_task("unknown")), "Model not found");
  EXPECT_TRUE(log_.has("Download of unknown failed: Model not found"));
  EXPECT_FALSE(fs::exists(llm("unknown")));
  EXPECT_FALSE(fs::exists(stt("unknown")));
}

TEST_F(Downloads, CancelAndSecondStartWhileRunning) {
  mm_->replace_registry({entry("slow", ModelCategory::Llm, "/file", "m.gguf", PAYLOAD->size())});
  // Raises the third limit to 20000 ms, above the 10000 ms stall below. With the usual 1000 ms the
  // download would time out and retry by itself, and the test would no longer show what cancelling
  // does.
  mm_->set_download_limits({2000ms, 1000ms, 20000ms, 10ms});
  serve([](const HttpRequest& r, int) {
    auto rep = HttpReply::file(PAYLOAD, r);
    rep.stall_after = 1000;
    rep.stall = 10000ms;
    return rep;
  });
  // The async policy is needed: a deferred task would not start before get() and the wait below
  // would run into its deadline. If an assertion ends the test early, the future's destructor
  // still waits for the download.
  auto running =
      std::async(std::launch::async, [&] { return mm_->download_model("slow", [](auto&) {}); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The partial file shows that the reply has begun and the body is being written, so the cancel
  // hits a running transfer and not one about to start.
  while (!fs::exists(llm("slow") / "m.gguf.part")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "the download did not start writing its partial file within 10 s";
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(mm_->downloading_ids(), std::set<std::string>{"slow"});
  // The second start is refused at once and sends nothing, which the request count of 1 at the end
  // confirms.
  EXPECT_EQ(mm_->download_model("slow", [](auto&) {}).error(), "Download already in progress");
  mm_->cancel_download("slow");
  // Cancelling an id that is not running must do no harm and must not touch other downloads.
  mm_->cancel_download("not-running");
  EXPECT_EQ(running.get().error(), "Download cancelled");
  // A cancel removes the partial file, whereas a download that fails from broken connections keeps
  // it for a resume.
  EXPECT_FALSE(fs::exists(llm("slow") / "m.gguf.part"));
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_TRUE(mm_->downloading_ids().empty());
}

TEST_F(Downloads, SpeechArchivesAreUnpackedOnlyWhenEveryEntryStaysInside) {
  // In these entries '5' is a folder, '0' a file and '2' a symbolic link, as in the tar format;
  // the third value is the content or the link's target. The links form a chain, alias to sub/link
  // to model.onnx, to show that links staying inside are accepted.
  auto good = std::make_shared<std::string>(testing::make_tar_bz2({
      {"model-x/", '5', ""},
      {"model-x/model.onnx", '0', "onnx"},
      {"model-x/tokens.txt", '0', "a 0\n"},
      {"model-x/sub/", '5', ""},
      {"model-x/sub/link", '2', "../model.onnx"},
      {"model-x/alias", '2', "sub/link"},
  }));
  struct Case {
    const char* what;
    std::string archive;
    std::string error_prefix;  // empty: success
    std::string error_suffix = "";
  };
  // An absolute path inside the temporary folder, so that an entry escaping through it would be
  // found by the check at the end without touching the rest of the system.
  const std::string outside = (dir_ / "quelvo-evil").string();
  const Case cases[] = {
      {"good", *good, ""},
      {"not an archive", "this is not bzip2", "Extract error: tar extraction failed: bzip2: ",
       " The downloaded archive is damaged; download the model again."},
      {"absolute name", testing::make_tar_bz2({{"top/", '5', ""}, {outside, '0', "x"}}),
       "Extract error: Archive entry \"" + outside + "\" leads outside the model folder"},
      {"dot-dot name",
       testing::make_tar_bz2({{"top/", '5', ""}, {"top/../../quelvo-evil", '0', "x"}}),
       "Extract error: Archive entry \"top/../../quelvo-evil\" leads outside the model folder"},
      {"link out", testing::make_tar_bz2({{"top/", '5', ""}, {"top/l", '2', "../../.."}}),
       "Extract error: Archive entry"},
      {"absolute link", testing::make_tar_bz2({{"top/", '5', ""}, {"top/l", '2', "/etc/passwd"}}),
       "Extract error: Archive entry"},
      // Read by their text alone, both stay inside; but the kernel follows each "sub" to the
      // folder itself, so the climbs that follow leave it (model.onnx five folders up).
      {"links out through a link",
       testing::make_tar_bz2(
           {{"top/", '5', ""},
            {"top/sub", '2', "."},
            {"top/model.onnx", '2', "sub/sub/sub/sub/sub/../../../../../config.json"},
            {"top/tokens.txt", '0', "a 0\n"},
            {"top/up", '2', "sub/sub/sub/sub/sub/../../../../.."}}),
       "Extract error: Archive entry \""},
      // Once moved into the model folder, such a name may be there already (a link of an
      // earlier download): a link leads only through folders of its own archive.
      {"a link through a name the archive does not hold",
       testing::make_tar_bz2({{"top/", '5', ""},
                              {"top/tokens.txt", '0', "a 0\n"},
                              {"top/l", '2', "gone/../tokens.txt"}}),
       "Extract error: Archive entry \"l\" leads outside the model folder"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = fmt::format("stt-{}", i++);
    auto data = std::make_shared<std::string>(c.archive);
    // The catalogue size is that of the archive itself, even for the damaged one, so the size
    // check passes and the failure comes from the unpacking.
    mm_->replace_registry({entry(id, ModelCategory::Stt, "/a.tar.bz2", "a.tar.bz2", data->size())});
    serve([data](const HttpRequest& r, int) { return HttpReply::file(data, r); });
    std::vector<DownloadProgress> progress;
    auto st = mm_->download_model(id, [&](const DownloadProgress& p) { progress.push_back(p); });
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(st) << st.error();
      // The file lies directly in the model folder: the archive's top folder, model-x, is dropped
      // on the way.
      EXPECT_EQ(testing::read_text(stt(id) / "tokens.txt"), "a 0\n");
      EXPECT_TRUE(fs::is_symlink(stt(id) / "sub" / "link"));
      // Reads through both links, so it also shows that they still lead to the right file after
      // the move into the model folder.
      EXPECT_EQ(testing::read_text(stt(id) / "alias"), "onnx");
      EXPECT_FALSE(fs::exists(stt(id) / "a.tar.bz2"));
      ASSERT_GE(progress.size(), 2u);
      // The last report but one is 99: the end of the transfer is not yet the end of the work for
      // an archive, and 100 follows when the model is in place.
      EXPECT_EQ(progress[progress.size() - 2].percent, 99.0);
      EXPECT_EQ(progress.back().percent, 100.0);
      EXPECT_TRUE(mm_->is_model_complete(id, ModelCategory::Stt));
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().starts_with(c.error_prefix)) << st.error();
      EXPECT_TRUE(st.error().ends_with(c.error_suffix)) << st.error();
      // One line, not tar's whole output.
      EXPECT_EQ(st.error().find('\n'), std::string::npos) << st.error();
      // Nothing of the failed unpacking is left, the archive included; the folder that only
      // this download made is gone.
      EXPECT_FALSE(fs::exists(stt(id)));
    }
    EXPECT_EQ(scratch_folders(), std::vector<std::string>{});
  }
  EXPECT_FALSE(fs::exists(outside));
  // Where "top/../../quelvo-evil" would end up if unpacked in a folder directly under models/: one
  // step up leaves top, the next leaves the unpacking folder.
  EXPECT_FALSE(fs::exists(dir_ / "models" / "quelvo-evil"));
}

TEST_F(Downloads, AFailedUnpackingLeavesNoLinkForALaterOneToWriteThrough) {
  // The first archive lists well but fails to unpack (a member below a file) after a link that
  // points out of the model folder; the second one, with plain names, would write through such
  // a link.
  fs::create_directories(dir_ / "outside");
  // Seen from models/stt/twice, the target ../../../outside is the folder made above, so a link
  // left there would be a working way out. The expected error is that of tar failing, not the
  // "Archive entry" one a bad link gives, so the clean-up after a broken unpacking is what is
  // tested.
  std::string broken = testing::make_tar_bz2({{"top/", '5', ""},
                                              {"top/l", '2', "../../../outside"},
                                              {"top/f", '0', "x"},
                                              {"top/f/x", '0', "y"}});
  std::string plain = testing::make_tar_bz2(
      {{"top/", '5', ""}, {"top/l/evil", '0', "x"}, {"top/tokens.txt", '0', "a 0\n"}});
  int n = 0;
  for (const auto& [archive, error_prefix] :
       {std::pair{broken, std::string("Extract error: tar extraction failed: ")},
        std::pair{plain, std::string()}}) {
    SCOPED_TRACE(n);
    auto data = std::make_shared<std::string>(archive);
    // Both rounds use the same id and so the same model folder, which is the point: whatever the
    // first one left would be in the way of the second.
    mm_->replace_registry({entry("twice", ModelCategory::Stt, fmt::format("/a{}.tar.bz2", n++),
                                 "a.tar.bz2", data->size())});
    serve([data](const HttpRequest& r, int) { return HttpReply::file(data, r); });
    auto st = mm_->download_model("twice", [](auto&) {});
    if (error_prefix.empty()) {
      ASSERT_TRUE(st) << st.error();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().starts_with(error_prefix)) << st.error();
      // symlink_status does not follow links, so a leftover link would be found even if its target
      // were gone.
      EXPECT_FALSE(fs::exists(fs::symlink_status(stt("twice") / "l")));
      EXPECT_FALSE(fs::exists(stt("twice") / "a.tar.bz2"));
    }
    EXPECT_EQ(scratch_folders(), std::vector<std::string>{});
  }
  EXPECT_FALSE(fs::exists(dir_ / "outside" / "evil"));
  // Must be a real folder. Plain is_directory on the path would also accept a link to one.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(stt("twice") / "l")));
  EXPECT_EQ(testing::read_text(stt("twice") / "l" / "evil"), "x");
}

// A download that stops for good keeps its partial file for a resume; the model list reports it,
// so that its card can offer to delete it, and deleting the model removes it. A full disk says
// how much the download still needs.
TEST_F(Downloads, AKeptPartialIsListedAndDeletableAndAFullDiskSaysWhatIsNeeded) {
  mm_->replace_registry({entry("kept", ModelCategory::Llm, "/file", "m.gguf", PAYLOAD->size()),
                         entry("full", ModelCategory::Llm, "/file", "m.gguf", PAYLOAD->size())});
  // Every answer breaks off after 1,000 bytes: three attempts leave 3,000 bytes.
  serve([](const HttpRequest& r, int) {
    auto rep = HttpReply::file(PAYLOAD, r);
    // The limit counts from the start of each reply, not of the file, so the attempts reach 1000,
    // 2000 and 3000 bytes in turn.
    rep.drop_after = 1000;
    return rep;
  });
  EXPECT_TRUE(final_error(run_task("kept")).starts_with("Download error: "));
  // Gives the model's entry as compact JSON text, so the searches below check how it is written
  // and not just its values. The closing brace after 3000 pins partial_bytes as the last key.
  const auto listed = [&](const std::string& id) {
    for (const auto& m : mm_->list_models()) {
      if (m.id == id) return util::dump_compact(to_json(m));
    }
    return std::string("<not listed>");
  };
  EXPECT_NE(listed("kept").find(R"("status":"NotDownloaded",)"), std::string::npos);
  EXPECT_NE(listed("kept").find(R"(,"partial_bytes":3000})"), std::string::npos) << listed("kept");
  EXPECT_EQ(listed("full").find("partial_bytes"), std::string::npos) << "no partial, no key";
  // Deleting has to work for a model that was never installed, since the partial file would
  // otherwise stay on disk with no way to remove it.
  ASSERT_TRUE(mm_->delete_model("kept"));
  EXPECT_FALSE(fs::exists(llm("kept")));
  EXPECT_EQ(listed("kept").find("partial_bytes"), std::string::npos);

  // A disk that takes no byte: the partial file is the full device.
  serve([](const HttpRequest& r, int) { return HttpReply::file(PAYLOAD, r); });
  fs::create_directories(llm("full"));
  // Writing to /dev/full fails with "no space left" each time. Nothing gets stored, so the whole
  // 300000 bytes, or 0.3 MB, are still needed.
  fs::create_symlink("/dev/full", llm("full") / "m.gguf.part");
  const std::string error = final_error(run_task("full"));
  EXPECT_TRUE(
      error.starts_with("Not enough disk space: 0.3 MB more is needed to finish this download ("))
      << error;
  // The free space depends on the machine, so the text is checked around that number.
  EXPECT_TRUE(error.ends_with(" MB free)")) << error;
  EXPECT_TRUE(log_.has(fmt::format("Download of full failed: {}", error)));
}

// A disk that fills up part way through: the message counts what the download still has to
// write, not the whole file. The small disk is a tmpfs of 100 KiB, mounted in the test's own
// mount namespace.
TEST_F(Downloads, ADiskThatFillsPartWaySaysWhatTheDownloadStillNeeds) {
  // Mounting needs rights and must not show outside the test, so it is skipped unless the
  // environment says that a private namespace is in place.
  if (std::getenv("QUELVO_PRIVATE_SHM") == nullptr) {
    GTEST_SKIP() << "needs a mount namespace of its own (tests/private_shm.sh)";
  }
  mm_->replace_registry({entry("small", ModelCategory::Llm, "/file", "m.gguf", PAYLOAD->size())});
  serve([](const HttpRequest& r, int) { return HttpReply::file(PAYLOAD, r); });
  fs::create_directories(llm("small"));
  // The limit of 100k is 102400 bytes, which leaves at least 197600 of the 300000 to write, shown
  // as 0.2 MB. The mount covers the model's folder, so it has to come after the folder is made and
  // before the download starts.
  ASSERT_EQ(::mount("tmpfs", llm("small").c_str(), "tmpfs", 0, "size=100k"), 0)
      << "mounting a small tmpfs: " << std::strerror(errno);
  // The error is kept and the disk unmounted before the checks, so the temporary folder can be
  // removed whatever they find.
  const std::string error = final_error(run_task("small"));
  ::umount2(llm("small").c_str(), MNT_DETACH);
  // About 100 KB of the 300 KB were written: 0.2 MB (not 0.3 MB) is still needed.
  EXPECT_TRUE(
      error.starts_with("Not enough disk space: 0.2 MB more is needed to finish this download ("))
      << error;
  EXPECT_TRUE(error.ends_with(" MB free)")) << error;
}

// Pairs causes with texts that point the other way: a 404 for a model named net-503, a size
// mismatch that mentions 500, a write error that says "network", a setup failure that says "timed
// out". None of these is retried. Among the server statuses listed, 500, 502, 503 and 504 are
// retried, 404 and 501 are not.
TEST(DownloadRetry, TheCauseDecidesNeverTheText) {
  using K = DownloadFailureKind;
  struct Case {
    DownloadFailure failure;
    bool retried;
  };
  const Case cases[] = {
      {{K::ConnectTimeout, 0,
        "Download timed out after 30 seconds while connecting. Please retry."},
       true},
      {{K::SendFailed, 0, "Download failed: x"}, true},
      {{K::BodyError, 0, "Download error: x"}, true},
      {{K::SendFailed, 0, "Download failed: Connection reset"}, true},
      {{K::Stalled, 0, "Download timed out after 45 seconds without progress. Please retry."},
       true},
      {{K::ServerStatus, 500, "Download server returned error 500 for model 'a'."}, true},
      {{K::ServerStatus, 502, "Download server returned error 502 for model 'a'."}, true},
      {{K::ServerStatus, 503, "Download server returned error 503 for model 'a'."}, true},
      {{K::ServerStatus, 504, "Download server returned error 504 for model 'a'."}, true},
      {{K::ServerStatus, 404, "Download server returned error 404 for model 'a'."}, false},
      {{K::ServerStatus, 404, "Download server returned error 404 for model 'net-503'."}, false},
      {{K::ServerStatus, 501, "Download server returned error 501 for model 'a'."}, false},
      {{K::SizeMismatch, 0, "Download incomplete: got 500 MB but expected ~1000 MB. Please retry."},
       false},
      {{K::SizeMismatch, 0, "Download incomplete: got 0 MB but expected ~1500 MB. Please retry."},
       false},
      {{K::Refused, 0, "Model has no download file"}, false},
      {{K::ExtractError, 0, "Extract error: tar extraction failed: connection"}, false},
      {{K::FileError, 0, "Write error: network share gone"}, false},
      {{K::ClientSetup, 0, "Failed to create download client: timed out"}, false},
      {{K::Cancelled, 0, "Download cancelled"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModelManager::is_retryable_download_error(c.failure), c.retried) << c.failure.text;
  }
}

// A valid catalogue answer with one entry.
std::string catalogue_text(std::string_view id) {
  // Doubled braces come out as single ones after formatting. The id is put in without escaping, so
  // it must not contain quotes or backslashes.
  return fmt::format(
      R"([{{"id":"{}","name":"N","description":"D","category":"Llm","engine":"LlamaCpp",)"
      R"("size_mb":1,"speed_stars":1,"accuracy_stars":1,"languages":"en","license":"MIT",)"
      R"("download_files":[]}}])",
      id);
}

TEST_F(Downloads, CatalogueRefreshReplacesTheListOnlyWithAUsableAnswer) {
  std::vector<std::string> lines;
  // The observer writes to a local vector by reference, so it has to be taken off before the test
  // returns. For that reason the loop below uses EXPECT and not ASSERT, which would leave the
  // function early.
  log::set_observer(
      [&](log::Level, std::string_view, std::string_view m) { lines.emplace_back(m); });
  // Keeps two outcomes apart: whether the list in memory changed, and whether the answer was
  // written to the cache file. They differ for the empty list, which is valid and gets cached but
  // does not replace the models in use.
  struct Case {
    const char* what;
    HttpReply reply;
    RefreshMode mode;
    std::vector<std::string> logged;
    bool replaced;
    bool cached;
  };
  const std::string warn_launch =
      "[ModelManager] Failed to refresh from remote, using cached/fallback registry";
  const std::string warn_async =
      "[ModelManager] Failed to refresh from remote (async), using cached/fallback registry";
  const Case cases[] = {
      {"ok at launch",
       HttpReply::text(200, catalogue_text("remote-1")),
       RefreshMode::Launch,
       {"[ModelRegistry] Fetched 1 available models from remote API",
        "[ModelManager] Registry refreshed from remote API"},
       true,
       true},
      {"ok by command",
       HttpReply::text(200, catalogue_text("remote-2")),
       RefreshMode::Command,
       {"[ModelRegistry] Fetched 1 available models from remote API (async)",
        "[ModelManager] Registry refreshed from remote API (async)"},
       true,
       true},
      {"503",
       HttpReply::text(503, "busy"),
       RefreshMode::Launch,
       {"[ModelRegistry] Remote API returned status: 503 Service Unavailable", warn_launch},
       false,
       false},
      {"html",
       HttpReply::text(200, "<html></html>"),
       RefreshMode::Command,
       {warn_async},
       false,
       false},
      {"empty list",
       HttpReply::text(200, "[]"),
       RefreshMode::Launch,
       {"[ModelRegistry] Fetched 0 available models from remote API", warn_launch},
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = mm_->registry();
    // The first case starts without a cache file, which counts as empty text. Its good answer
    // creates the file, so the later cases find one to compare with.
    const std::string cache_before = fs::exists(dir_ / "models_cache.json")
                                         ? testing::read_text(dir_ / "models_cache.json")
                                         : "";
    serve([&](const HttpRequest& r, int) {
      EXPECT_EQ(r.path, "/api/client/models");
      return c.reply;
    });
    lines.clear();
    (void)mm_->refresh_registry(c.mode);
    // The whole list must match in order, so an extra or missing log line fails too.
    EXPECT_EQ(lines, c.logged);
    EXPECT_EQ(mm_->registry() != before, c.replaced);
    const std::string cache = testing::read_text(dir_ / "models_cache.json");
    EXPECT_EQ(cache == *c.reply.data, c.cached);
    if (!c.cached) {
      // An answer that cannot be used must leave the earlier cache exactly as it was, since the
      // next launch reads it.
      EXPECT_EQ(cache, cache_before);
    }
  }
  log::set_observer(nullptr);
  // The three cases after remote-2 all failed to replace it, so it is still the list in use.
  EXPECT_EQ(mm_->registry().front().id, "remote-2");
  // The next launch reads the cache; the empty answer cached last gives the built-in list.
  EXPECT_EQ(ModelManager::open(dir_.path())->registry().size(), 8u);
  save_models_cache(dir_.path(), catalogue_text("cached"));
  EXPECT_EQ(ModelManager::open(dir_.path())->registry().front().id, "cached");
}

}  // namespace
}  // namespace quelvo::model_manager
