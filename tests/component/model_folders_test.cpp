// Model folders on disk: category resolution, the older flat layout, completeness, the model list
// with its statuses, and deletion.
#include <gtest/gtest.h>

#include "model_manager/model_manager.h"
#include "testing/temp_dir.h"

namespace quelvo::model_manager {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// These tests open a ModelManager on an empty temporary directory and check its answers against
// folders built beside it. A test typically registers a catalogue made with entry(), lays out
// files with files() or sized(), sometimes names active models through update(), and then queries.
// The manager sees folders and settings changed after it was opened, so steps within a test build
// on the state left by earlier ones. Order matters most for the flat layout: is_model_complete()
// moves such a folder, while model_dir() only computes a path.
ModelInfo entry(std::string id, ModelCategory cat, ModelEngine engine, std::uint64_t size = 0) {
  ModelInfo m;
  m.id = std::move(id);
  m.name = m.id;
  m.category = cat;
  m.engine = engine;
  m.download_files = {ModelFile{"https://h/f", "f", size}};
  return m;
}

// A trailing slash asks for a subdirectory; other names become one-byte files. The folder is
// created first, so an empty list still leaves it there.
void files(const fs::path& dir, std::initializer_list<const char*> names) {
  fs::create_directories(dir);
  for (std::string_view n : names) {
    if (n.ends_with('/')) {
      fs::create_directories(dir / n.substr(0, n.size() - 1));
    } else {
      write_text(dir / n, "x");
    }
  }
}

// resize_file needs an existing file, so an empty one is written first. Setting only the length
// lets the tests use files of several hundred megabytes without writing their contents.
void sized(const fs::path& file, std::uintmax_t size) {
  fs::create_directories(file.parent_path());
  write_text(file, "");
  fs::resize_file(file, size);
}

// GoogleTest builds a new fixture for each test, so folders, catalogue and settings do not carry
// over.
class ModelFolders : public ::testing::Test {
 protected:
  fs::path stt(const std::string& id) { return dir_ / "models" / "stt" / id; }
  fs::path llm(const std::string& id) { return dir_ / "models" / "llm" / id; }
  // The flat path has no category level, so an id of "stt" names the category folder itself.
  fs::path legacy(const std::string& id) { return dir_ / "models" / id; }

  // Must stay declared before mm_, whose initializer reads its path; in reverse order of
  // destruction, the fixture also lets go of the manager before the directory.
  TempDir dir_;
  std::shared_ptr<ModelManager> mm_ = ModelManager::open(dir_.path());
};

TEST_F(ModelFolders, CategoryFollowsCatalogueSettingsFoldersThenBuiltIns) {
  mm_->replace_registry({entry("cat-llm", ModelCategory::Llm, ModelEngine::LlamaCpp)});
  // A folder in the other category must not outweigh the catalogue's entry.
  fs::create_directories(stt("cat-llm"));
  EXPECT_EQ(mm_->model_dir("cat-llm"), llm("cat-llm"));

  mm_->update([](AppConfig& c) {
    c.active_stt_model = "both";
    c.active_llm_model = "both";
  });
  // An id named by both settings counts as Stt.
  EXPECT_EQ(mm_->resolve_model_category("both"), ModelCategory::Stt);
  mm_->update([](AppConfig& c) { c.active_llm_model = "only-llm"; });
  EXPECT_EQ(mm_->resolve_model_category("only-llm"), ModelCategory::Llm);

  // "s" exists under both categories and resolves to Stt; "l" exists only under llm.
  fs::create_directories(stt("s"));
  fs::create_directories(llm("s"));
  fs::create_directories(llm("l"));
  EXPECT_EQ(mm_->resolve_model_category("s"), ModelCategory::Stt);
  EXPECT_EQ(mm_->resolve_model_category("l"), ModelCategory::Llm);

  files(legacy("old-gguf"), {"model.gguf"});
  files(legacy("old-onnx"), {"model.onnx"});
  // In a flat folder the contents decide, and a .gguf file wins over an .onnx one.
  files(legacy("old-both"), {"model.onnx", "model.gguf"});
  fs::create_directories(legacy("old-empty"));
  EXPECT_EQ(mm_->resolve_model_category("old-gguf"), ModelCategory::Llm);
  EXPECT_EQ(mm_->resolve_model_category("old-onnx"), ModelCategory::Stt);
  EXPECT_EQ(mm_->resolve_model_category("old-both"), ModelCategory::Llm);
  EXPECT_EQ(mm_->resolve_model_category("old-empty"), ModelCategory::Stt);
  EXPECT_EQ(mm_->resolve_model_category("qwen3.5-9b-q4_k_m"), ModelCategory::Llm);
  // Built-in ids match by exact case, so this spelling is unknown everywhere and falls back to
  // Stt.
  EXPECT_EQ(mm_->resolve_model_category("QWEN3.5-9b-q4_k_m"), ModelCategory::Stt);

  // None of these is a plain folder name: "" and "." would name the category folder itself, ".."
  // and "../x" climb out of it, and "a/b" nests. They must give no path at all.
  for (const char* bad : {"", ".", "..", "a/b", "../x"}) {
    EXPECT_FALSE(mm_->model_dir(bad)) << bad;
    EXPECT_FALSE(mm_->get_model_dir(bad)) << bad;
    EXPECT_FALSE(mm_->is_model_complete(bad, ModelCategory::Stt)) << bad;
  }
}

TEST_F(ModelFolders, AnIdListedTwiceInTheCatalogueIsTakenFromItsFirstEntry) {
  mm_->replace_registry({entry("twice", ModelCategory::Stt, ModelEngine::Whisper),
                         entry("twice", ModelCategory::Llm, ModelEngine::LlamaCpp)});
  files(stt("twice"), {"tokens.txt", "m.onnx"});
  EXPECT_EQ(mm_->resolve_model_category("twice"), ModelCategory::Stt);
  EXPECT_EQ(mm_->get_model_dir("twice"), stt("twice"));
  // Both entries are listed; each looks for its files in the first entry's folder.
  auto list = mm_->list_models();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].category, ModelCategory::Stt);
  EXPECT_EQ(list[0].status, ModelStatus::Ready);
  EXPECT_EQ(list[1].category, ModelCategory::Llm);
  // The folder holds tokens.txt and m.onnx but no .gguf file, so the LlamaCpp entry is not ready
  // even though the Whisper entry is.
  EXPECT_EQ(list[1].status, ModelStatus::NotDownloaded);
}

TEST_F(ModelFolders, OlderFlatFoldersMoveOnFirstUseButNeverCategoryFolders) {
  mm_->replace_registry({entry("w", ModelCategory::Stt, ModelEngine::Whisper)});
  files(legacy("w"), {"tokens.txt", "m.onnx"});
  EXPECT_EQ(mm_->model_dir("w"), stt("w"));
  EXPECT_TRUE(fs::exists(legacy("w")));  // model_dir alone moves nothing
  // Checking completeness performs the move, which is why the flat folder's presence is asserted
  // before this call.
  EXPECT_TRUE(mm_->is_model_complete("w", ModelCategory::Stt));
  EXPECT_TRUE(fs::exists(stt("w") / "m.onnx"));
  EXPECT_FALSE(fs::exists(legacy("w")));

  // Both present: the new one is used, the old one stays.
  files(legacy("w"), {"other.onnx"});
  EXPECT_EQ(mm_->get_model_dir("w"), stt("w"));
  EXPECT_TRUE(fs::exists(legacy("w") / "other.onnx"));

  files(stt("keep"), {"a.onnx"});
  // With this setting "stt" resolves to Llm, so its flat path is models/stt and the target would
  // be models/llm/stt. Moving it would carry off every speech model, including "keep".
  mm_->update([](AppConfig& c) { c.active_llm_model = "stt"; });
  EXPECT_FALSE(mm_->get_model_dir("stt"));
  EXPECT_TRUE(fs::exists(stt("keep") / "a.onnx"));
}

TEST_F(ModelFolders, CompletenessFollowsTheEngineRules) {
  struct Case {
    const char* id;
    ModelEngine engine;
    // An initializer_list does not own its elements. They live as long as the table below, which
    // is brace-initialized in place; a Case copied out of it must not outlive it.
    std::initializer_list<const char*> files;
    bool complete;
  };
  using E = ModelEngine;
  // Failing rows differ from passing ones in one respect: w2 has an upper-case extension, which
  // c1's engine accepts; w3 lacks the tokens file; c2 lacks a decoder; q2 has "tokenizer" as a
  // file instead of a directory; n2 has two .onnx files instead of three.
  const Case cases[] = {
      {"w1", E::Whisper, {"base-tokens.txt", "a.onnx"}, true},
      {"w2", E::Whisper, {"base-tokens.txt", "model.ONNX"}, false},
      {"w3", E::Whisper, {"a.onnx"}, false},
      {"c1", E::CohereTranscribe, {"Encoder.ONNX", "Decoder.ONNX", "tokens.txt"}, true},
      {"c2", E::FireRedAsr, {"encoder.onnx", "tokens.txt"}, false},
      {"q1",
       E::Qwen3Asr,
       {"conv_frontend.onnx", "encoder.int8.onnx", "decoder.int8.onnx", "tokenizer/"},
       true},
      {"q2",
       E::Qwen3Asr,
       {"conv_frontend.onnx", "encoder.int8.onnx", "decoder.int8.onnx", "tokenizer"},
       false},
      {"n1", E::FunAsrNano, {"a.onnx", "b.onnx", "c.onnx", "Qwen3-0.6B/"}, true},
      {"n2", E::FunAsrNano, {"a.onnx", "b.onnx", "Qwen3-0.6B/"}, false},
      {"unknown-id", E::Whisper, {"tokens.txt", "x.onnx"}, true},
  };
  std::vector<ModelInfo> catalogue;
  for (const auto& c : cases) {
    // Left out of the catalogue so that completeness is judged without an entry to name the
    // engine. The string_view makes this compare text, not pointers.
    if (std::string_view(c.id) != "unknown-id")
      catalogue.push_back(entry(c.id, ModelCategory::Stt, c.engine));
  }
  mm_->replace_registry(catalogue);
  for (const auto& c : cases) {
    files(stt(c.id), c.files);
    EXPECT_EQ(mm_->is_model_complete(c.id, ModelCategory::Stt), c.complete) << c.id;
  }

  // The threshold is half the listed size, rounded down: 1000000001 / 2 gives 500000000, so
  // 499999999 bytes fail and 500000000 pass.
  mm_->replace_registry({entry("big", ModelCategory::Llm, E::LlamaCpp, 1000000001)});
  sized(llm("big") / "m.gguf", 499999999);
  EXPECT_FALSE(mm_->is_model_complete("big", ModelCategory::Llm));
  sized(llm("big") / "m.gguf", 500000000);
  EXPECT_TRUE(mm_->is_model_complete("big", ModelCategory::Llm));
  // Only the extension's case can fail this one: no entry sets a size for it, and below even an
  // empty m.gguf is complete under the same conditions.
  sized(llm("upper") / "m.GGUF", 10);
  EXPECT_FALSE(mm_->is_model_complete("upper", ModelCategory::Llm));
  sized(llm("any-size") / "m.gguf", 0);
  EXPECT_TRUE(mm_->is_model_complete("any-size", ModelCategory::Llm));
  EXPECT_EQ(mm_->get_llm_model_path("any-size"), llm("any-size") / "m.gguf");
  EXPECT_FALSE(mm_->get_llm_model_path("upper"));

  // The built-in entry still gives the threshold when the catalogue lacks the id.
  sized(llm("qwen3.5-9b-q4_k_m") / "q.gguf", 5680522464 / 2 - 1);
  // Half of 5680522464 is 2840261232, and the file is one byte short of it.
  EXPECT_FALSE(mm_->is_model_complete("qwen3.5-9b-q4_k_m", ModelCategory::Llm));
}

// Keeps the list's order, so position can be checked along with id and status.
std::vector<std::pair<std::string, ModelStatus>> statuses(const std::vector<ModelInfo>& list) {
  std::vector<std::pair<std::string, ModelStatus>> out;
  for (const auto& m : list) out.emplace_back(m.id, m.status);
  return out;
}

TEST_F(ModelFolders, ListGivesCatalogueStatusesThenRetainedFolders) {
  using S = ModelStatus;
  mm_->replace_registry({entry("a-ready", ModelCategory::Stt, ModelEngine::Whisper),
                         entry("b-active", ModelCategory::Stt, ModelEngine::Whisper),
                         entry("c-missing", ModelCategory::Stt, ModelEngine::Whisper),
                         entry("d-incomplete", ModelCategory::Stt, ModelEngine::Whisper),
                         entry("e-llm", ModelCategory::Llm, ModelEngine::LlamaCpp)});
  for (const char* id : {"a-ready", "b-active"}) files(stt(id), {"tokens.txt", "m.onnx"});
  files(stt("d-incomplete"), {"m.onnx"});
  sized(llm("e-llm") / "m.gguf", 1);
  files(stt("gone"), {"tokens.txt", "m.onnx"});
  // An incomplete folder outside the catalogue is not listed, and neither is the plain file below.
  files(stt("gone-incomplete"), {"m.onnx"});
  write_text(stt("plain-file"), "x");
  // Exactly half the built-in size, 1370468944 bytes, already counts as complete.
  sized(llm("qwen3.5-4b-q4_k_m") / "q.gguf", 2740937888 / 2);
  mm_->update([](AppConfig& c) {
    c.active_stt_model = "b-active";
    c.active_llm_model = "a-ready";  // another category's id does not make it active
  });
  auto list = mm_->list_models();
  auto got = statuses(list);
  // The five catalogue entries must come in registry order; only the retained ones after them are
  // sorted, so the comparison does not depend on the order in which folders are found.
  std::sort(got.begin() + 5, got.end());
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, ModelStatus>>{{"a-ready", S::Ready},
                                                              {"b-active", S::Active},
                                                              {"c-missing", S::NotDownloaded},
                                                              {"d-incomplete", S::NotDownloaded},
                                                              {"e-llm", S::Ready},
                                                              {"gone", S::Retained},
                                                              {"qwen3.5-4b-q4_k_m", S::Retained}}));
  const auto& gone =
      *std::find_if(list.begin(), list.end(), [](auto& m) { return m.id == "gone"; });
  EXPECT_EQ(gone.description, "This local model is no longer available in the online catalog.");
  EXPECT_EQ(gone.languages, "Local");
  EXPECT_EQ(gone.license, "Unknown");
  EXPECT_EQ(gone.engine, ModelEngine::Whisper);
  EXPECT_TRUE(gone.download_files.empty());
  // This reads the unsorted list, so it also relies on retained llm folders coming after the stt
  // ones.
  EXPECT_EQ(list.back().name, "Qwen3.5 4B Instruct");  // described by the built-in entry

  mm_->update([](AppConfig& c) { c.active_stt_model = "gone"; });
  // Index 5 is the first place after the five catalogue entries.
  EXPECT_EQ(statuses(mm_->list_models())[5],
            (std::pair<std::string, ModelStatus>{"gone", S::ActiveRetained}));
}

TEST_F(ModelFolders, DeleteRemovesTheFolderAndClearsActiveIds) {
  files(legacy("old"), {"tokens.txt", "m.onnx"});
  mm_->update([](AppConfig& c) {
    c.active_stt_model = "old";
    c.active_llm_model = "other";
  });
  ASSERT_TRUE(mm_->delete_model("old"));
  // Both locations are checked, since a flat folder can be moved into its category on use; neither
  // may survive the deletion.
  EXPECT_FALSE(fs::exists(legacy("old")));
  EXPECT_FALSE(fs::exists(stt("old")));
  EXPECT_EQ(mm_->config().active_stt_model, std::nullopt);
  // Only settings equal to the deleted id are cleared.
  EXPECT_EQ(mm_->config().active_llm_model, "other");
  // A model with no folder: only the ids are cleared.
  EXPECT_TRUE(mm_->delete_model("other"));
  EXPECT_EQ(mm_->config().active_llm_model, std::nullopt);
  // An id that yields no folder path still reports success, as there is nothing to remove.
  EXPECT_TRUE(mm_->delete_model("../x"));
}

}  // namespace
}  // namespace quelvo::model_manager
