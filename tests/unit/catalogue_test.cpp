// Catalogue records: the strict decoder, the enabled filter, the JSON writer, the cache file and
// the built-in list.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "model_manager/catalogue.h"
#include "testing/temp_dir.h"

namespace quelvo::model_manager {
namespace {

using util::Json;

// One valid entry with `extra` spliced into the object.
std::string entry(std::string_view extra = "", std::string_view id = "m1") {
  // The raw pieces are fmt templates, so doubled braces come out single and the two {} take id and
  // extra. extra lands right after the closing bracket of download_files, so it has to bring its
  // own leading comma, as in ,"enabled":true. The empty default leaves a valid object.
  return fmt::format(
      R"({{"id":"{}","name":"N","description":"D","category":"Stt","engine":"Whisper",)"
      R"("size_mb":10,"speed_stars":3,"accuracy_stars":4,"languages":"en","license":"MIT",)"
      R"("download_files":[{{"url":"https://h/f","filename":"f.tar.bz2","size_bytes":5}}]{}}})",
      id, extra);
}

// Replaces the first occurrence only. A `from` that is not found is recorded as a failure, because
// an edit that silently did nothing would leave a case checking the unedited entry. The check is
// an EXPECT since gtest's ASSERT macros can't be used in a function that returns a value.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  auto pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

// Each text must decode first, and kept is then compared with what filter_remote_models leaves. A
// disabled entry is therefore valid input that is dropped later, not a decoding error.
TEST(CatalogueDecode, AcceptsWhatTheFormAllows) {
  struct Case {
    std::string text;
    std::size_t kept;  // entries after the filter
  };
  // An absent, null or true "enabled" keeps the entry, false drops it, and "disabled":true drops
  // it even beside "enabled":true. Unknown keys such as "extra" are passed over, white space
  // around the array is accepted, and so is an empty download_files list.
  const Case cases[] = {
      {"[]", 0},
      {" \n[" + entry() + "]\t", 1},
      {"[" + entry(R"(,"status":"Active","extra":{"a":[1,2]})") + "]", 1},
      {"[" + entry(R"(,"enabled":null,"disabled":false)") + "]", 1},
      {"[" + entry(R"(,"enabled":true)") + "]", 1},
      {"[" + entry(R"(,"enabled":false)") + "]", 0},
      {"[" + entry(R"(,"disabled":true)") + "]", 0},
      {"[" + entry(R"(,"enabled":true,"disabled":true)") + "]", 0},
      {"[" + replace(entry(), R"("speed_stars":3)", R"("speed_stars":7)") + "]", 1},
      {"[" +
           replace(entry(), R"([{"url":"https://h/f","filename":"f.tar.bz2","size_bytes":5}])",
                   "[]") +
           "]",
       1},
      {"[" + entry() + "," + entry() + "]", 2},  // the same id twice stays twice
  };
  // The ASSERT stops the test before a failed result is dereferenced on the next line.
  for (const auto& c : cases) {
    auto decoded = decode_catalogue(c.text);
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error();
    EXPECT_EQ(filter_remote_models(*decoded).size(), c.kept) << c.text;
  }
  // A rating of 7 comes through as it was sent, neither refused nor clamped. The entry carries no
  // "status" key, so this also shows that the status starts as NotDownloaded.
  auto one = filter_remote_models(
      *decode_catalogue("[" + replace(entry(), R"("speed_stars":3)", R"("speed_stars":7)") + "]"));
  EXPECT_EQ(one[0].speed_stars, 7);
  EXPECT_EQ(one[0].status, ModelStatus::NotDownloaded);
}

// The good entry always comes first and exactly one field of the second is spoiled. A decoder that
// skipped bad entries would still return the first one, so a refusal shows that the list is taken
// whole or not at all.
TEST(CatalogueDecode, OneBadFieldFailsTheWholeList) {
  const std::string good = entry("", "ok");
  // The numbers sit just past their limits: 256 is one more than a std::uint8_t holds, and
  // 18446744073709551616 is 2 to the power 64, one more than a std::uint64_t holds. 1e3 is a whole
  // number but is written as a floating-point one, and it is refused too. Enum names are matched
  // with their case, and a repeated key is an error.
  const std::pair<std::string_view, std::string_view> edits[] = {
      {R"("engine":"Whisper")", R"("engine":"Paraformer")"},
      {R"("category":"Stt")", R"("category":"stt")"},
      {R"("speed_stars":3)", R"("speed_stars":256)"},
      {R"("size_mb":10)", R"("size_mb":1.5)"},
      {R"("size_mb":10)", R"("size_mb":-1)"},
      {R"("size_mb":10)", R"("size_mb":1e3)"},
      {R"("size_mb":10)", R"("size_mb":18446744073709551616)"},
      {R"("name":"N")", R"("name":null)"},
      {R"("name":"N",)", ""},
      {R"("license":"MIT")", R"("license":"MIT","license":"X")"},
      {R"("size_bytes":5)", R"("size_bytes":"5")"},
      {R"(,"size_bytes":5)", ""},
      {R"("download_files":[)", R"("download_files":{"a":[)"},
  };
  for (const auto& [from, to] : edits) {
    std::string bad = replace(entry(), from, to);
    // This edit opens an extra object, {"a":[, so one more closing brace is needed. With it the
    // text is well-formed JSON and the refusal comes from download_files being an object, not from
    // a syntax error.
    if (from == R"("download_files":[)") bad = replace(bad, "}]}", "}]}}");
    const std::string text = "[" + good + "," + bad + "]";
    EXPECT_FALSE(decode_catalogue(text)) << text;
  }
  // These fail as a whole: no text, a top level that is not an array, a web page in place of JSON,
  // an element that is not an object, text after the array, and an entry that lacks most of its
  // keys.
  for (const char* text : {"", "{}", "<html>oops</html>", "[1]", "[] x", R"([{"id":"m"}])"}) {
    EXPECT_FALSE(decode_catalogue(text)) << text;
  }
  // null is taken for "enabled", but a string is not read as a flag.
  EXPECT_FALSE(decode_catalogue("[" + entry(R"(,"enabled":"yes")") + "]"));
}

TEST(CatalogueJson, ModelInfoKeysGoOutInFieldOrder) {
  // Index 4 is the first Llm entry of the built-in list. Its status is changed so that the output
  // has to show a value other than the NotDownloaded that the list starts with.
  ModelInfo m = get_fallback_registry()[4];
  m.status = ModelStatus::ActiveRetained;
  // The comparison is on the dumped text, so a key that moves, is renamed or is added fails here
  // even if the values stay right.
  EXPECT_EQ(util::dump_compact(to_json(m)),
            R"({"id":"qwen3.5-2b-q4_k_m","name":"Qwen3.5 2B Instruct","description":"Alibaba )"
            R"(Qwen 3.5 with strong quality and fast performance, recommended for most users.",)"
            R"("category":"Llm","engine":"LlamaCpp","size_mb":1221,"speed_stars":5,)"
            R"("accuracy_stars":4,"languages":"Chinese, English","license":"Apache 2.0",)"
            R"("status":"ActiveRetained","download_files":[{"url":"https://huggingface.co/)"
            R"(unsloth/Qwen3.5-2B-GGUF/resolve/main/Qwen3.5-2B-Q4_K_M.gguf","filename":)"
            R"("Qwen3.5-2B-Q4_K_M.gguf","size_bytes":1280835840}]})");
}

TEST(CatalogueCache, GivesTheFilteredListOrNothing) {
  testing::TempDir dir;
  EXPECT_FALSE(load_cached_models(dir.path()));
  // A list that is empty, or becomes empty after the filter, counts as no cache at all, just like
  // text that can't be read. The last text holds the byte 0xff, which never occurs in valid UTF-8.
  const std::pair<std::string, bool> cases[] = {
      {"[" + entry() + "]", true},
      {"[]", false},
      {"[" + entry(R"(,"enabled":false)") + "]", false},
      {"not json", false},
      {std::string("[\"\xff\"]"), false},
  };
  for (const auto& [text, usable] : cases) {
    // Saving writes the text byte for byte, even when it is unusable; the judgement is made on
    // loading. Each pass replaces the file left by the one before.
    save_models_cache(dir.path(), text);
    EXPECT_EQ(testing::read_text(dir / "models_cache.json"), text);
    EXPECT_EQ(load_cached_models(dir.path()).has_value(), usable) << text;
  }
}

TEST(BuiltInCatalogue, HoldsTheEightEntriesInOrder) {
  struct Row {
    const char* id;
    const char* name;
    ModelCategory category;
    ModelEngine engine;
    std::uint64_t size_mb;
    int speed, accuracy;
    const char* languages;
    const char* license;
    const char* filename;
    std::uint64_t size_bytes;
    const char* url;
  };
  using C = ModelCategory;
  using E = ModelEngine;
  // Both sizes are spelled out because one can't be computed from the other by a single rule:
  // 277872640 bytes over 1048576 gives 265, while the first row's 867 is 867395494 bytes over a
  // million.
  const Row rows[] = {
      {"qwen3-asr-0.6b", "Qwen3-ASR 0.6B", C::Stt, E::Qwen3Asr, 867, 4, 5,
       "52 languages and dialects", "Apache 2.0",
       "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25.tar.bz2", 867395494,
       "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/"
       "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25.tar.bz2"},
      {"funasr-nano-sv", "FunASR Nano", C::Stt, E::SenseVoice, 265, 5, 4,
       "Chinese, English, Japanese, Korean, Cantonese", "MIT",
       "sherpa-onnx-sense-voice-funasr-nano-int8-2025-12-17.tar.bz2", 277872640,
       "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/"
       "sherpa-onnx-sense-voice-funasr-nano-int8-2025-12-17.tar.bz2"},
      {"whisper-large-v3-turbo", "Whisper Large V3 Turbo", C::Stt, E::Whisper, 538, 3, 5,
       "100+ languages", "MIT", "sherpa-onnx-whisper-turbo.tar.bz2", 563790207,
       "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/"
       "sherpa-onnx-whisper-turbo.tar.bz2"},
      {"cohere-transcribe-14-lang", "Cohere Transcribe 03-2026", C::Stt, E::CohereTranscribe, 1621,
       4, 5,
       "English, French, German, Italian, Spanish, Portuguese, Greek, Dutch, Polish, Chinese, "
       "Japanese, Korean, Vietnamese, Arabic",
       "Apache 2.0", "sherpa-onnx-cohere-transcribe-14-lang-int8-2026-04-01.tar.bz2", 1699791751,
       "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/"
       "sherpa-onnx-cohere-transcribe-14-lang-int8-2026-04-01.tar.bz2"},
      {"qwen3.5-2b-q4_k_m", "Qwen3.5 2B Instruct", C::Llm, E::LlamaCpp, 1221, 5, 4,
       "Chinese, English", "Apache 2.0", "Qwen3.5-2B-Q4_K_M.gguf", 1280835840,
       "https://huggingface.co/unsloth/Qwen3.5-2B-GGUF/resolve/main/Qwen3.5-2B-Q4_K_M.gguf"},
      {"qwen3.5-4b-q4_k_m", "Qwen3.5 4B Instruct", C::Llm, E::LlamaCpp, 2613, 4, 4,
       "Chinese, English", "Apache 2.0", "Qwen3.5-4B-Q4_K_M.gguf", 2740937888,
       "https://huggingface.co/unsloth/Qwen3.5-4B-GGUF/resolve/main/Qwen3.5-4B-Q4_K_M.gguf"},
      {"qwen3.5-9b-q4_k_m", "Qwen3.5 9B Instruct", C::Llm, E::LlamaCpp, 5416, 3, 5,
       "Chinese, English", "Apache 2.0", "Qwen3.5-9B-Q4_K_M.gguf", 5680522464,
       "https://huggingface.co/unsloth/Qwen3.5-9B-GGUF/resolve/main/Qwen3.5-9B-Q4_K_M.gguf"},
      {"qwen3.5-27b-q4_k_m", "Qwen3.5 27B Instruct", C::Llm, E::LlamaCpp, 15964, 2, 5,
       "Chinese, English", "Apache 2.0", "Qwen3.5-27B-Q4_K_M.gguf", 16740812704ULL,
       "https://huggingface.co/unsloth/Qwen3.5-27B-GGUF/resolve/main/Qwen3.5-27B-Q4_K_M.gguf"},
  };
  // Paired with rows by index, so a new or moved entry has to change in both arrays, and the count
  // of 8 below with them.
  const char* descriptions[] = {
      "Qwen3-ASR 0.6B with balanced speed and accuracy, supporting multiple languages and "
      "Chinese dialect recognition.",
      "Alibaba FunASR-Nano, compact and fast. Works best with LLM polish for higher accuracy.",
      "OpenAI flagship distilled model with the best accuracy and the broadest multilingual "
      "coverage.",
      "Cohere's multilingual speech recognition model with built-in punctuation and text "
      "normalization. Requires specifying input language.",
      "Alibaba Qwen 3.5 with strong quality and fast performance, recommended for most users.",
      "Alibaba Qwen 3.5 4B with quality that exceeds most models in the same size class.",
      "Alibaba Qwen 3.5 9B, one of the strongest models under 10B parameters.",
      "Alibaba Qwen 3.5 27B with the best quality in this lineup, but it requires substantial "
      "memory.",
  };
  // The hosts are passed in, so the expected addresses don't depend on what the call without
  // arguments picks. None of the expected addresses uses the first host.
  Endpoints public_hosts{"https://x", "https://github.com", "https://huggingface.co"};
  const auto list = get_fallback_registry(public_hosts);
  // Has to stop the test on a wrong count, since the loop below indexes list up to 7.
  ASSERT_EQ(list.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    const Row& r = rows[i];
    const ModelInfo& m = list[i];
    // The whole struct is compared, so a difference in any field that takes part in its equality
    // fails the row. The values are given by position and must follow the field order of
    // ModelInfo.
    EXPECT_EQ(m, (ModelInfo{r.id,
                            r.name,
                            descriptions[i],
                            r.category,
                            r.engine,
                            r.size_mb,
                            static_cast<std::uint8_t>(r.speed),
                            static_cast<std::uint8_t>(r.accuracy),
                            r.languages,
                            r.license,
                            ModelStatus::NotDownloaded,
                            {ModelFile{r.url, r.filename, r.size_bytes}}}))
        << r.id;
  }
}

TEST(PlainFileName, RefusesAnythingThatIsNotOneName) {
  // The last name is built with an explicit length of 3. From a plain literal the view would end
  // at the zero byte and hold just "a", which is a different case.
  const std::string_view bads[] = {
      "", ".", "..", "a/b", "/etc", "a\\b", std::string_view("a\0b", 3)};
  for (std::string_view bad : bads) {
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
  }
  // Only the exact names "." and ".." are special: a leading dot, two leading dots with more text,
  // and a space inside are all accepted.
  for (std::string_view good : {"model.gguf", "..a", ".hidden", "a b"}) {
    EXPECT_TRUE(is_plain_file_name(good)) << good;
  }
}

}  // namespace
}  // namespace quelvo::model_manager
