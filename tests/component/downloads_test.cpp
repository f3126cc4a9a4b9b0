// Downloads and catalogue refreshes against a loopback server that misbehaves on purpose.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "log/log.h"
#include "lib/model_commands.h"
#include "model_manager/model_manager.h"
#include "platform/platform.h"
#include "platform/virtual/virtual_shell.h"
#include "testing/fault_server.h"
#include "testing/tar_writer.h"
#include "testing/temp_dir.h"

namespace quelvo::model_manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequest;

std::shared_ptr<const std::string> bytes(std::size_t n) {
  auto s = std::make_shared<std::string>(n, '\0');
  for (std::size_t i = 0; i < n; ++i) (*s)[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

const auto PAYLOAD = bytes(300000);

class Downloads : public ::testing::Test {
 protected:
  // What the server answers to the n-th request (from 0) for a path.
  using Script = std::function<HttpReply(const HttpRequest&, int n)>;

  void SetUp() override {
    mm_ = ModelManager::open(dir_.path(),
                             Endpoints{server_.url(""), server_.url(""), server_.url("")});
    mm_->set_download_limits({2000ms, 1000ms, 1000ms, 10ms});
    auto p = platform::create("virtual");
    ASSERT_TRUE(p);
    app_ = AppHandle{*p};
  }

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

  void serve(Script s) {
    std::lock_guard lock(mutex_);
    script_ = std::move(s);
  }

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
  fs::path stt(const std::string& id) { return dir_ / "models" / "stt" / id; }

  // Runs the download task as the command does and gives the events it sent.
  std::vector<platform::EmittedEvent> run_task(const std::string& id) {
    model_commands::download_task(app_, mm_, id);
    return shell().emitted();
  }
  platform::VirtualShell& shell() { return static_cast<platform::VirtualShell&>(app_.shell()); }

  std::string final_error(const std::vector<platform::EmittedEvent>& events) {
    if (events.empty() || events.back().name != "download-error") return "<no error>";
    return events.back().payload["error"].get<std::string>();
  }

  testing::TempDir dir_;
  std::mutex mutex_;
  Script script_;
  std::map<std::string, int> count_;
  testing::FaultServer server_{[this](const HttpRequest& r) { return handle(r); }};
  std::shared_ptr<ModelManager> mm_;
  AppHandle app_;
};

TEST_F(Downloads, LlmFileArrivesThroughEveryRetriedFault) {
  struct Case {
    const char* what;
    Script script;
    std::vector<std::optional<std::uint64_t>> ranges;  // Range start of each request
  };
  auto file = [](const HttpRequest& r, bool honour = true) {
    return HttpReply::file(PAYLOAD, r, honour);
  };
  const Case cases[] = {
      {"plain", [&](auto& r, int) { return file(r); }, {std::nullopt}},
      {"dropped mid-body, then resumed",
       [&](auto& r, int n) {
         auto rep = file(r);
         if (n == 0) rep.drop_after = 100000;
         return rep;
       },
       {std::nullopt, 100000}},
      {"stall longer than the chunk limit",
       [&](auto& r, int n) {
         auto rep = file(r);
         if (n == 0) {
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
         if (n == 0) std::this_thread::sleep_for(1500ms);
         return file(r);
       },
       {std::nullopt, std::nullopt}},
      {"range ignored after a drop",
       [&](auto& r, int n) {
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
           rep = HttpReply::file(PAYLOAD, HttpRequest{.range_start = 10});
         }
         return rep;
       },
       {std::nullopt, 1000, std::nullopt}},
      {"redirect",
       [&](auto& r, int) {
         if (r.path == "/redirect") {
           auto rep = HttpReply::text(302, "");
           rep.headers.emplace_back("Location", "/file");
           return rep;
         }
         return file(r);
       },
       {std::nullopt}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = fmt::format("llm-{}", i++);
    const std::string path = std::string_view(c.what) == "redirect" ? "/redirect" : "/file";
    mm_->replace_registry({entry(id, ModelCategory::Llm, path, "model.gguf", PAYLOAD->size())});
    {
      std::lock_guard lock(mutex_);
      count_.clear();
    }
    serve(c.script);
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
    EXPECT_EQ(reqs[before].path, path);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().percent, 100.0);
    EXPECT_EQ(progress.back().downloaded, PAYLOAD->size());
    for (std::size_t k = 0; k + 1 < progress.size(); ++k) EXPECT_LE(progress[k].percent, 99.9);
    EXPECT_TRUE(mm_->downloading_ids().empty());
  }
}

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
  ModelInfo plain_http = gguf("plain-http");
  plain_http.download_files[0].url = "http://example.com/m.gguf";
  const Case cases[] = {
      {"404", gguf("e404"), [](auto&, int) { return HttpReply::text(404, "no"); },
       "Download server returned error 404 for model 'e404'. The download URL may be invalid.", 1},
      {"503 three times", gguf("e503"), [](auto&, int) { return HttpReply::text(503, "busy"); },
       "Download server returned error 503 for model 'e503'. The download URL may be invalid.", 3},
      {"too small", gguf("small", "m.gguf", 1000000001), file,
       "Download incomplete: got 0 MB but expected ~1000 MB. Please retry.", 1},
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
    EXPECT_EQ(events.back().payload["model_id"], c.entry.id);
    EXPECT_EQ(static_cast<int>(server_.requests().size() - before), c.requests);
    if (!c.entry.download_files.empty()) {
      EXPECT_FALSE(fs::exists(llm(c.entry.id) / c.entry.download_files.front().filename))
          << "an unfinished download never counts as installed";
    }
  }
  EXPECT_FALSE(fs::exists(llm("e404"))) << "a server error removes the folder";
  EXPECT_FALSE(fs::exists(llm("evil"))) << "a refused file name writes nothing";
  EXPECT_FALSE(fs::exists(dir_ / "models" / "evil.gguf"));
  EXPECT_TRUE(fs::exists(llm("no-files")));

  mm_->replace_registry({});
  EXPECT_EQ(final_error(run_task("unknown")), "Model not found");
  EXPECT_FALSE(fs::exists(llm("unknown")));
  EXPECT_FALSE(fs::exists(stt("unknown")));
}

TEST_F(Downloads, CancelAndSecondStartWhileRunning) {
  mm_->replace_registry({entry("slow", ModelCategory::Llm, "/file", "m.gguf", PAYLOAD->size())});
  mm_->set_download_limits({2000ms, 1000ms, 20000ms, 10ms});
  serve([](const HttpRequest& r, int) {
    auto rep = HttpReply::file(PAYLOAD, r);
    rep.stall_after = 1000;
    rep.stall = 10000ms;
    return rep;
  });
  auto running =
      std::async(std::launch::async, [&] { return mm_->download_model("slow", [](auto&) {}); });
  while (!fs::exists(llm("slow") / "m.gguf.part")) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(mm_->downloading_ids(), std::set<std::string>{"slow"});
  EXPECT_EQ(mm_->download_model("slow", [](auto&) {}).error(), "Download already in progress");
  mm_->cancel_download("slow");
  mm_->cancel_download("not-running");
  EXPECT_EQ(running.get().error(), "Download cancelled");
  EXPECT_FALSE(fs::exists(llm("slow") / "m.gguf.part"));
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_TRUE(mm_->downloading_ids().empty());
}

TEST_F(Downloads, SpeechArchivesAreUnpackedOnlyWhenEveryEntryStaysInside) {
  auto good = std::make_shared<std::string>(testing::make_tar_bz2({
      {"model-x/", '5', ""},
      {"model-x/model.onnx", '0', "onnx"},
      {"model-x/tokens.txt", '0', "a 0\n"},
      {"model-x/sub/", '5', ""},
      {"model-x/sub/link", '2', "../model.onnx"},
  }));
  struct Case {
    const char* what;
    std::string archive;
    std::string error_prefix;  // empty: success
    bool folder_kept;
  };
  const Case cases[] = {
      {"good", *good, "", true},
      {"not an archive", "this is not bzip2", "Extract error: tar extraction failed: ", true},
      {"absolute name", testing::make_tar_bz2({{"top/", '5', ""}, {"/tmp/quelvo-evil", '0', "x"}}),
       "Extract error: Archive entry \"/tmp/quelvo-evil\" leads outside the model folder", false},
      {"dot-dot name",
       testing::make_tar_bz2({{"top/", '5', ""}, {"top/../../quelvo-evil", '0', "x"}}),
       "Extract error: Archive entry \"top/../../quelvo-evil\" leads outside the model folder",
       false},
      {"link out", testing::make_tar_bz2({{"top/", '5', ""}, {"top/l", '2', "../../.."}}),
       "Extract error: Archive entry", false},
      {"absolute link", testing::make_tar_bz2({{"top/", '5', ""}, {"top/l", '2', "/etc/passwd"}}),
       "Extract error: Archive entry", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = fmt::format("stt-{}", i++);
    auto data = std::make_shared<std::string>(c.archive);
    mm_->replace_registry({entry(id, ModelCategory::Stt, "/a.tar.bz2", "a.tar.bz2", data->size())});
    serve([data](const HttpRequest& r, int) { return HttpReply::file(data, r); });
    std::vector<DownloadProgress> progress;
    auto st = mm_->download_model(id, [&](const DownloadProgress& p) { progress.push_back(p); });
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(st) << st.error();
      EXPECT_EQ(testing::read_text(stt(id) / "tokens.txt"), "a 0\n");
      EXPECT_TRUE(fs::is_symlink(stt(id) / "sub" / "link"));
      EXPECT_FALSE(fs::exists(stt(id) / "a.tar.bz2"));
      ASSERT_GE(progress.size(), 2u);
      EXPECT_EQ(progress[progress.size() - 2].percent, 99.0);
      EXPECT_EQ(progress.back().percent, 100.0);
      EXPECT_TRUE(mm_->is_model_complete(id, ModelCategory::Stt));
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().starts_with(c.error_prefix)) << st.error();
      EXPECT_EQ(fs::exists(stt(id)), c.folder_kept);
      if (c.folder_kept) { EXPECT_TRUE(fs::exists(stt(id) / "a.tar.bz2")); }
    }
  }
  EXPECT_FALSE(fs::exists("/tmp/quelvo-evil"));
  EXPECT_FALSE(fs::exists(dir_ / "models" / "quelvo-evil"));
}

TEST_F(Downloads, RetryRuleReadsTheText) {
  for (const char* yes : {"Download timed out after 30 seconds while connecting. Please retry.",
                          "Download failed: x", "Download error: x", "Connection reset",
                          "Download server returned error 502 for model 'a'.",
                          "Download incomplete: got 500 MB but expected ~1000 MB. Please retry."}) {
    EXPECT_TRUE(ModelManager::is_retryable_download_error(yes)) << yes;
  }
  for (const char* no : {"Download server returned error 404 for model 'a'.",
                         "Model has no download file", "Extract error: tar extraction failed: x"}) {
    EXPECT_FALSE(ModelManager::is_retryable_download_error(no)) << no;
  }
}

// A valid catalogue answer with one entry.
std::string catalogue_text(std::string_view id) {
  return fmt::format(
      R"([{{"id":"{}","name":"N","description":"D","category":"Llm","engine":"LlamaCpp",)"
      R"("size_mb":1,"speed_stars":1,"accuracy_stars":1,"languages":"en","license":"MIT",)"
      R"("download_files":[]}}])",
      id);
}

TEST_F(Downloads, CatalogueRefreshReplacesTheListOnlyWithAUsableAnswer) {
  std::vector<std::string> lines;
  log::set_observer(
      [&](log::Level, std::string_view, std::string_view m) { lines.emplace_back(m); });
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
    const std::string cache_before = fs::exists(dir_ / "models_cache.json")
                                         ? testing::read_text(dir_ / "models_cache.json")
                                         : "";
    serve([&](const HttpRequest& r, int) {
      EXPECT_EQ(r.path, "/api/client/models");
      return c.reply;
    });
    lines.clear();
    (void)mm_->refresh_registry(c.mode);
    EXPECT_EQ(lines, c.logged);
    EXPECT_EQ(mm_->registry() != before, c.replaced);
    const std::string cache = testing::read_text(dir_ / "models_cache.json");
    EXPECT_EQ(cache == *c.reply.data, c.cached);
    if (!c.cached) { EXPECT_EQ(cache, cache_before); }
  }
  log::set_observer(nullptr);
  EXPECT_EQ(mm_->registry().front().id, "remote-2");
  // The next launch reads the cache; the empty answer cached last gives the built-in list.
  EXPECT_EQ(ModelManager::open(dir_.path())->registry().size(), 8u);
  save_models_cache(dir_.path(), catalogue_text("cached"));
  EXPECT_EQ(ModelManager::open(dir_.path())->registry().front().id, "cached");
}

}  // namespace
}  // namespace quelvo::model_manager
