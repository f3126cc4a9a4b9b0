// Activation and deletion of models with their events, through the virtual shell and a real
// synthetic speech model.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/commands.h"
#include "lib/model_commands.h"
#include "llm_test_support.h"
#include "model_manager/gguf_header.h"
#include "platform/platform.h"
#include "platform/virtual/virtual_shell.h"
#include "testing/held_load.h"
#include "testing/save_faults.h"
#include "testing/shell_loop.h"
#include "testing/temp_dir.h"

namespace quelvo::model_commands {
namespace {

namespace fs = std::filesystem;
using model_manager::ModelCategory;
using model_manager::ModelEngine;
using model_manager::ModelInfo;
using util::Json;
using namespace std::chrono_literals;

const fs::path FIXTURES = QUELVO_SPEECH_FIXTURES_DIR;

ModelInfo entry(std::string id, ModelCategory cat) {
  ModelInfo m;
  m.id = std::move(id);
  m.name = m.id;
  m.category = cat;
  m.engine = cat == ModelCategory::Stt ? ModelEngine::SenseVoice : ModelEngine::LlamaCpp;
  m.download_files = {model_manager::ModelFile{"https://h/f", "f", 0}};
  return m;
}

class ModelCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<AppState>();
    state_->model_manager = model_manager::ModelManager::open(dir_.path());
    state_->llm_server = llm_server::LlmServer::create(llm_server::testing::standin_dir());
    auto p = platform::create("virtual");
    ASSERT_TRUE(p);
    app_ = AppHandle{*p};
    // The activation thread's events reach the pages through the main thread.
    loop_.emplace(shell());
    ASSERT_TRUE(loop_->running());
    state_->model_manager->replace_registry(
        {entry("sensevoice-a", ModelCategory::Stt), entry("sensevoice-b", ModelCategory::Stt),
         entry("sensevoice-missing", ModelCategory::Stt),
         entry("sensevoice-broken", ModelCategory::Stt), entry("llm-ok", ModelCategory::Llm),
         entry("llm-missing", ModelCategory::Llm)});
    for (const char* id : {"sensevoice-a", "sensevoice-b", "sensevoice-broken"}) {
      fs::create_directories(stt(id));
      for (const auto& e : fs::directory_iterator(FIXTURES / "models" / "sense_voice")) {
        fs::copy_file(e.path(), stt(id) / e.path().filename());
      }
    }
    // Complete by the folder rule, but the library refuses the model file.
    testing::write_text(stt("sensevoice-broken") / "model.onnx", "broken");
    fs::create_directories(dir_ / "models" / "llm" / "llm-ok");
    ASSERT_TRUE(gguf::Writer::tiny_model().write(dir_ / "models" / "llm" / "llm-ok" / "m.gguf"));
  }

  fs::path stt(const std::string& id) { return dir_ / "models" / "stt" / id; }
  platform::VirtualShell& shell() { return static_cast<platform::VirtualShell&>(app_.shell()); }

  // The events from `from` on, once `n` of them have arrived (bounded wait).
  std::vector<platform::EmittedEvent> events(std::size_t from, std::size_t n) {
    for (int i = 0; i < 1000 && shell().emitted().size() < from + n; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    auto all = shell().emitted();
    return {all.begin() + static_cast<long>(std::min(from, all.size())), all.end()};
  }

  std::vector<std::pair<std::string, std::string>> activate(const std::string& id,
                                                            std::size_t expect) {
    const auto from = shell().emitted().size();
    auto st = activate_model(app_, state_, id);
    EXPECT_TRUE(st) << st.error();
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& e : events(from, expect)) out.emplace_back(e.name, util::dump_compact(e.payload));
    return out;
  }

  std::optional<std::string> loaded() { return state_->recognizer->lock()->current_model(); }
  std::optional<std::string> saved() { return state_->model_manager->config().active_stt_model; }

  testing::TempDir dir_;
  std::shared_ptr<AppState> state_;
  AppHandle app_;
  std::optional<testing::ShellLoop> loop_;
};

using Events = std::vector<std::pair<std::string, std::string>>;

TEST_F(ModelCommands, ActivationSendsItsEventsInOrder) {
  EXPECT_EQ(activate("sensevoice-a", 3),
            (Events{{"model-activating", R"("sensevoice-a")"},
                    {"model-activated", R"({"category":"stt","model_id":"sensevoice-a"})"},
                    {"debug-model-loaded", R"({"category":"stt","model_id":"sensevoice-a"})"}}));
  EXPECT_EQ(loaded(), "sensevoice-a");
  EXPECT_EQ(saved(), "sensevoice-a");

  EXPECT_EQ(activate("sensevoice-missing", 2),
            (Events{{"model-activating", R"("sensevoice-missing")"},
                    {"model-activate-error",
                     R"({"error":"Model directory not found","model_id":"sensevoice-missing"})"}}));
  EXPECT_EQ(loaded(), "sensevoice-a");

  EXPECT_EQ(activate("sensevoice-broken", 2),
            (Events{{"model-activating", R"("sensevoice-broken")"},
                    {"model-activate-error",
                     R"({"error":"Failed to load STT model: Failed to create recognizer",)"
                     R"("model_id":"sensevoice-broken"})"}}));
  EXPECT_EQ(loaded(), std::nullopt);
  EXPECT_EQ(saved(), "sensevoice-a");

  EXPECT_EQ(activate("llm-ok", 3),
            (Events{{"model-activating", R"("llm-ok")"},
                    {"model-activated", R"({"category":"llm","model_id":"llm-ok"})"},
                    {"debug-model-loaded", R"({"category":"llm","model_id":"llm-ok"})"}}));
  EXPECT_EQ(state_->model_manager->config().active_llm_model, "llm-ok");

  EXPECT_EQ(
      activate("llm-missing", 2),
      (Events{{"model-activating", R"("llm-missing")"},
              {"model-activate-error",
               R"({"error":"Model file not found or incomplete","model_id":"llm-missing"})"}}));
  EXPECT_EQ(state_->model_manager->config().active_llm_model, "llm-ok");
}

TEST_F(ModelCommands, AnActivationThatCannotBeSavedServesTheModelAndSaysSo) {
  testing::SmallDisk disk(64 * 1024);
  for (const auto& fault : testing::save_faults(disk)) {
    SCOPED_TRACE(fault.name);
    if (fault.needs_disk && !disk.available()) GTEST_SKIP() << disk.why();
    fault.spoil(dir_.path());
    for (const char* id : {"sensevoice-a", "sensevoice-b", "llm-ok"}) {
      SCOPED_TRACE(id);
      auto got = activate(id, 2);
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0].first, "model-activating");
      EXPECT_EQ(got[1].first, "model-activate-error");
      const Json payload = Json::parse(got[1].second);
      EXPECT_EQ(payload["model_id"], id);
      const std::string error = payload["error"];
      EXPECT_TRUE(error.starts_with("Couldn't save the settings to " +
                                    (dir_ / "config.json").string() + ": "))
          << error;
      EXPECT_NE(error.find(fault.reason), std::string::npos) << error;
    }
    // Both choices hold for this run.
    EXPECT_EQ(loaded(), "sensevoice-b");
    EXPECT_EQ(saved(), "sensevoice-b");
    EXPECT_EQ(state_->model_manager->config().active_llm_model, "llm-ok");
    fault.mend(dir_.path());
  }
}

TEST_F(ModelCommands, RefusalsSendNothing) {
  fs::create_directories(stt("sensevoice-old"));
  for (const auto& e : fs::directory_iterator(stt("sensevoice-a"))) {
    fs::copy_file(e.path(), stt("sensevoice-old") / e.path().filename());
  }
  const auto from = shell().emitted().size();
  EXPECT_EQ(activate_model(app_, state_, "nope").error(), "Model not found");
  EXPECT_EQ(activate_model(app_, state_, "sensevoice-old").error(),
            "This local model is no longer available in the online catalog, so it cannot be "
            "activated again. Delete it if you no longer need it.");
  ASSERT_TRUE(loop_->drain());
  EXPECT_EQ(shell().emitted().size(), from);
  // Once active, the same folder is listed as ActiveRetained and may be activated again.
  state_->model_manager->set_active_stt_model("sensevoice-old");
  EXPECT_EQ(activate("sensevoice-old", 3)[1].first, "model-activated");
}

TEST_F(ModelCommands, ActivationsRunOneAtATime) {
  // The first activation to finish its load waits there, before it saves its id, until the other
  // one has sent its outcome. Run one after another, the other cannot even start its load
  // meanwhile, so the wait ends at its bound and the first saves before the other loads.
  // Overlapping, the other loads and saves inside the window, and the first then saves the id of
  // a model that is no longer loaded.
  std::mutex m;
  bool held = false;
  const auto outcome_of = [this](const std::string& id, std::size_t from) {
    auto all = shell().emitted();
    for (std::size_t i = from; i < all.size(); ++i) {
      const auto& e = all[i];
      if ((e.name == "model-activated" || e.name == "model-activate-error") &&
          e.payload.value("model_id", "") == id) {
        return true;
      }
    }
    return false;
  };
  std::atomic<std::size_t> round_start = 0;
  struct ClearHook {
    ~ClearHook() { set_after_speech_load_hook(nullptr); }
  } clear_hook;
  set_after_speech_load_hook([&](const std::string& id) {
    {
      std::lock_guard lock(m);
      if (held) return;
      held = true;
    }
    const std::string other = id == "sensevoice-a" ? "sensevoice-b" : "sensevoice-a";
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!outcome_of(other, round_start.load()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
  });
  for (int round = 0; round < 3; ++round) {
    const auto from = shell().emitted().size();
    round_start.store(from);
    ASSERT_TRUE(activate_model(app_, state_, "sensevoice-a"));
    ASSERT_TRUE(activate_model(app_, state_, "sensevoice-b"));
    const auto got = events(from, 6);
    EXPECT_EQ(got.size(), 6u) << "both activations did not send all their events in time";
    EXPECT_TRUE(outcome_of("sensevoice-a", from) && outcome_of("sensevoice-b", from));
    EXPECT_EQ(loaded(), saved());
    EXPECT_TRUE(loaded());
  }
  std::lock_guard lock(m);
  EXPECT_TRUE(held) << "the hook never ran";
}

TEST_F(ModelCommands, DeletingTheLoadedModelUnloadsIt) {
  activate("sensevoice-a", 3);
  ASSERT_EQ(loaded(), "sensevoice-a");
  ASSERT_TRUE(delete_model(*state_, "sensevoice-b"));  // not loaded: stays loaded
  EXPECT_EQ(loaded(), "sensevoice-a");
  ASSERT_TRUE(delete_model(*state_, "sensevoice-a"));
  EXPECT_EQ(loaded(), std::nullopt);
  EXPECT_EQ(saved(), std::nullopt);
  EXPECT_FALSE(fs::exists(stt("sensevoice-a")));
  for (const auto& m : state_->model_manager->list_models()) {
    if (m.id == "sensevoice-a") {
      EXPECT_EQ(m.status, model_manager::ModelStatus::NotDownloaded);
    }
  }
}

// The delete runs on the main thread, which must never wait for the recognizer: while a load or
// a decode holds it, a delete of the model it loads or has loaded is refused at once and touches
// nothing, and every other model is deleted as usual.
TEST_F(ModelCommands, DeletingWhileTheRecognizerIsBusyRefusesOnlyItsModel) {
  // On a thread of its own, so that a delete that waits fails the test instead of holding it.
  const auto answer_of = [&](const std::string& id) {
    auto answer = std::make_shared<std::promise<Status>>();
    auto deleting = answer->get_future();
    std::thread([answer, state = state_, id] {
      answer->set_value(delete_model(*state, id));
    }).detach();
    const bool answered = deleting.wait_for(30s) == std::future_status::ready;
    return answered ? deleting.get() : Status(fail("no answer: delete_model waited"));
  };
  const fs::path llm = dir_ / "models" / "llm" / "llm-ok";
  const Status loading = fail("A model is loading. Try again when it has finished.");
  const Status busy = fail("The speech model is transcribing. Try again when it has finished.");
  struct Case {
    std::string id;
    Status answer;
    fs::path folder;
  };
  const auto check = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.id);
      EXPECT_EQ(answer_of(c.id), c.answer);
      EXPECT_EQ(fs::exists(c.folder), !c.answer) << "a refused delete keeps the folder";
    }
  };

  activate("sensevoice-a", 3);
  state_->model_manager->set_active_llm_model("llm-ok");
  testing::HeldLoadFolder held(stt("sensevoice-held"), FIXTURES / "models" / "sense_voice");
  ASSERT_TRUE(held.created());
  std::thread load([&] {
    (void)state_->recognizer->lock()->load_model("sensevoice-held", stt("sensevoice-held"));
  });
  ASSERT_TRUE(held.wait_until_held(30s)) << "the load never opened tokens.txt";
  // The load has already let the previous model go.
  check({{"sensevoice-held", loading, stt("sensevoice-held")},
         {"sensevoice-b", Status{}, stt("sensevoice-b")},
         {"sensevoice-a", Status{}, stt("sensevoice-a")},
         {"llm-ok", Status{}, llm}});
  held.release();
  load.join();
  EXPECT_EQ(saved(), std::nullopt);
  EXPECT_EQ(state_->model_manager->config().active_llm_model, std::nullopt);

  // A decode holds the recognizer the same way.
  fs::create_directories(stt("sensevoice-a"));
  for (const auto& e : fs::directory_iterator(FIXTURES / "models" / "sense_voice")) {
    fs::copy_file(e.path(), stt("sensevoice-a") / e.path().filename());
  }
  activate("sensevoice-a", 3);
  {
    auto decoding = state_->recognizer->lock();
    check({{"sensevoice-a", busy, stt("sensevoice-a")},
           {"sensevoice-broken", Status{}, stt("sensevoice-broken")}});
  }
  EXPECT_EQ(loaded(), "sensevoice-a");
  EXPECT_EQ(saved(), "sensevoice-a");
  ASSERT_TRUE(delete_model(*state_, "sensevoice-a"));
  EXPECT_FALSE(fs::exists(stt("sensevoice-a")));
  EXPECT_EQ(loaded(), std::nullopt);
}

TEST_F(ModelCommands, LlmActivationFollowsPolishAndDeletionStopsTheServer) {
  auto& server = *state_->llm_server;
  // Polishing off: activation stores the model and leaves no server running.
  activate("llm-ok", 2);
  EXPECT_EQ(state_->model_manager->config().active_llm_model, "llm-ok");
  EXPECT_EQ(server.model_id.get(), std::nullopt);

  // Polishing on: activation starts the stand-in for the model.
  state_->model_manager->update([](model_manager::AppConfig& c) { c.llm_polish_enabled = true; });
  activate("llm-ok", 2);
  EXPECT_EQ(server.model_id.get(), "llm-ok");
  ASSERT_TRUE(server.wait_until_ready(20s));

  // Deleting the model the server runs stops the server and clears the active id.
  ASSERT_TRUE(delete_model(*state_, "llm-ok"));
  EXPECT_EQ(server.model_id.get(), std::nullopt);
  EXPECT_FALSE(server.ready->load());
  EXPECT_EQ(state_->model_manager->config().active_llm_model, std::nullopt);
}

// The header reader: general.architecture wherever it stands among the metadata, and a clear
// failure for files that are no GGUF or end before the key.
TEST(GgufHeader, ReadsTheArchitectureOrSaysWhyNot) {
  testing::TempDir dir;
  using gguf::Value;
  using gguf::ValueType;
  std::vector<Value> words;
  for (int i = 0; i < 300; ++i) words.push_back(Value::string("w" + std::to_string(i)));
  // Every kind of value before the key: the reader must step over each one exactly.
  auto late = gguf::Writer::tiny_model();
  late.remove("general.architecture")
      .set("a.u8", Value::u8(1))
      .set("a.i16", Value::i16(-2))
      .set("a.f64", Value::f64(0.5))
      .set("a.bool", Value::boolean(true))
      .set("a.floats", Value::array(ValueType::float32, {Value::f32(1), Value::f32(2)}))
      .set("tokenizer.ggml.tokens", Value::array(ValueType::string, words))
      .set_string("general.architecture", "nomic-bert");
  auto unsupported = gguf::Writer::tiny_model();
  unsupported.set_version(1);
  auto nameless = gguf::Writer::tiny_model();
  nameless.remove("general.architecture");
  const auto tiny = gguf::Writer::tiny_model().bytes();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    Result<std::string> expected;
  };
  const Case cases[] = {
      {"first key", tiny, std::string("llama")},
      {"after other values", late.bytes(), std::string("nomic-bert")},
      {"not gguf", {'G', 'G', 'M', 'L', 3, 0, 0, 0}, fail("Not a GGUF file")},
      {"empty", {}, fail("Not a GGUF file")},
      {"version 1", unsupported.bytes(), fail("Unsupported GGUF version 1")},
      {"cut in the header", {tiny.begin(), tiny.begin() + 12}, fail("The GGUF header is damaged")},
      {"cut in the key", {tiny.begin(), tiny.begin() + 40}, fail("The GGUF metadata is damaged")},
      {"no such key", nameless.bytes(), fail("The GGUF metadata names no architecture")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir / (std::string(c.what) + ".gguf");
    ASSERT_TRUE(gguf::write_bytes(path, c.bytes));
    EXPECT_EQ(model_manager::read_gguf_architecture(path), c.expected);
  }
  EXPECT_FALSE(model_manager::read_gguf_architecture(dir / "missing.gguf"));
}

// A language model whose header says it cannot chat is refused when it is activated, and a saved
// one is not started: the server's status reports the failure with the reason, as for a model
// the server could not load.
TEST_F(ModelCommands, ALanguageModelThatCannotChatIsRefusedBeforeItStarts) {
  const auto write_model = [&](const std::string& id, const std::string& architecture) {
    fs::create_directories(dir_ / "models" / "llm" / id);
    auto model = gguf::Writer::tiny_model();
    model.set_string("general.architecture", architecture);
    EXPECT_TRUE(model.write(dir_ / "models" / "llm" / id / "m.gguf"));
  };
  state_->model_manager->update([](model_manager::AppConfig& c) { c.llm_polish_enabled = true; });
  struct Case {
    std::string architecture;
    std::string refusal;  // empty: it chats
  };
  const Case cases[] = {
      {"qwen3", ""},
      {"bert",
       "This model cannot polish text: it is an embedding model (architecture \"bert\"), not a "
       "chat model. Delete it and choose another language model."},
      {"jina-bert-v2",
       "This model cannot polish text: it is an embedding model (architecture \"jina-bert-v2\"), "
       "not a chat model. Delete it and choose another language model."},
      {"clip",
       "This model cannot polish text: it is a vision projector (architecture \"clip\"), not a "
       "chat model. Delete it and choose another language model."},
  };
  std::vector<ModelInfo> registry = state_->model_manager->registry();
  for (const auto& c : cases)
    registry.push_back(entry("llm-" + c.architecture, ModelCategory::Llm));
  state_->model_manager->replace_registry(registry);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.architecture);
    const std::string id = "llm-" + c.architecture;
    write_model(id, c.architecture);
    EXPECT_EQ(model_manager::chat_refusal(dir_ / "models" / "llm" / id / "m.gguf"),
              c.refusal.empty() ? std::nullopt : std::optional(c.refusal));
    const auto got = activate(id, c.refusal.empty() ? 3 : 2);
    ASSERT_GE(got.size(), 2u);
    if (c.refusal.empty()) {
      EXPECT_EQ(got[1].first, "model-activated");
      EXPECT_EQ(state_->model_manager->config().active_llm_model, id);
      continue;
    }
    EXPECT_EQ(got[1], (std::pair<std::string, std::string>{
                          "model-activate-error", util::dump_compact(util::adhoc_object(
                                                      {{"error", c.refusal}, {"model_id", id}}))}));
    EXPECT_EQ(state_->model_manager->config().active_llm_model, "llm-qwen3");

    // Saved as active by an earlier run: no server is started for it.
    state_->model_manager->set_active_llm_model(id);
    auto& server = *state_->llm_server;
    EXPECT_EQ(llm_server::start_active_llm_server(*state_->model_manager, server, "Dictation"),
              fail(c.refusal));
    EXPECT_EQ(server.model_id.get(), id);
    EXPECT_TRUE(server.failed_flag->load());
    EXPECT_FALSE(server.ready->load());
    EXPECT_EQ(server.startup_error->get(), c.refusal);
    EXPECT_EQ(server.port->get(), 0);
    EXPECT_FALSE(*server.child->lock()) << "a server process was started";
    EXPECT_EQ(server.wait_until_ready(1s), fail(c.refusal));
    state_->model_manager->set_active_llm_model("llm-qwen3");
  }
}

TEST_F(ModelCommands, StartUpLoadsTheSavedSpeechModel) {
  state_->model_manager->set_active_stt_model("sensevoice-b");
  load_active_speech_model(*state_);
  EXPECT_EQ(loaded(), "sensevoice-b");
  auto empty = std::make_shared<AppState>();
  empty->model_manager = state_->model_manager;
  state_->model_manager->set_active_stt_model("sensevoice-missing");
  load_active_speech_model(*empty);
  EXPECT_FALSE(empty->recognizer->lock()->is_loaded());
}

}  // namespace
}  // namespace quelvo::model_commands
