// The recognizer's pure rules: engine choice by id, file finders, the configuration of every
// family, the quiet-point chunk planner and the tag-word clean-up.
#include <gtest/gtest.h>

#include <cstring>

#include "recognizer/recognizer.h"
#include "recognizer/recognizer_config.h"
#include "testing/temp_dir.h"

namespace quelvo::recognizer {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

TEST(EngineChoice, FollowsTheIdRulesInOrder) {
  const std::pair<const char*, std::optional<EngineFamily>> cases[] = {
      {"whisper", EngineFamily::Whisper},
      {"whisper-large-v3-turbo", EngineFamily::Whisper},
      {"Whisper-large", std::nullopt},
      {"sensevoice-small", EngineFamily::SenseVoice},
      {"fire-red-asr2-aed", EngineFamily::FireRedAsr},
      {"fire-red-asr2-ctc", EngineFamily::FireRedAsrCtc},
      {"fire-red-asr", EngineFamily::FireRedAsrCtc},
      {"funasr-nano-sv", EngineFamily::SenseVoice},
      {"funasr-nano-sv2", std::nullopt},
      {"qwen3-asr-0.6b", EngineFamily::Qwen3Asr},
      {"qwen3-asr-0.6B", std::nullopt},
      {"cohere-transcribe-14-lang", EngineFamily::CohereTranscribe},
      {"funasr-nano-llm", EngineFamily::FunAsrNano},
      {"", std::nullopt},
  };
  for (const auto& [id, family] : cases) {
    auto got = engine_for_model_id(id);
    if (family) {
      ASSERT_TRUE(got) << id;
      EXPECT_EQ(*got, *family) << id;
    } else {
      ASSERT_FALSE(got) << id;
      EXPECT_EQ(got.error(), std::string("Unknown model type: ") + id);
    }
  }
}

struct FolderCase {
  const char* what;
  EngineFamily family;
  std::vector<const char*> files;  // a trailing "/" makes a folder
  const char* error;               // nullptr: found
};

TEST(ModelFileLookup, FindsEachFamilysFilesOrNamesTheFirstMissing) {
  using F = EngineFamily;
  const FolderCase cases[] = {
      {"whisper ok",
       F::Whisper,
       {"tiny-encoder.int8.onnx", "tiny-decoder.int8.onnx", "tiny-tokens.txt"},
       nullptr},
      {"whisper no tokens",
       F::Whisper,
       {"tiny-encoder.onnx", "tiny-decoder.onnx"},
       "tokens.txt not found"},
      {"whisper empty", F::Whisper, {}, "Encoder file not found"},
      {"whisper no decoder",
       F::Whisper,
       {"a-encoder.onnx", "tokens.txt"},
       "Decoder file not found"},
      {"sense voice", F::SenseVoice, {"model.int8.onnx", "TOKENS.TXT"}, nullptr},
      {"sense voice none", F::SenseVoice, {"tokens.txt"}, "Model .onnx file not found"},
      {"ctc no tokens", F::FireRedAsrCtc, {"model.onnx"}, "tokens.txt not found"},
      {"aed upper case", F::FireRedAsr, {"Encoder.ONNX", "Decoder.ONNX", "tokens.txt"}, nullptr},
      {"aed no encoder",
       F::FireRedAsr,
       {"decoder.onnx", "tokens.txt"},
       "encoder .onnx file not found"},
      {"cohere no decoder",
       F::CohereTranscribe,
       {"encoder.onnx", "tokens.txt"},
       "decoder .onnx file not found"},
      {"qwen tokenizer sub-folder",
       F::Qwen3Asr,
       {"conv_frontend.onnx", "encoder.int8.onnx", "decoder.int8.onnx", "Tokenizer_v2/"},
       nullptr},
      {"qwen tokenizer is a file",
       F::Qwen3Asr,
       {"conv_frontend.onnx", "encoder.onnx", "decoder.onnx", "tokenizer.json"},
       "tokenizer directory not found"},
      {"qwen no frontend",
       F::Qwen3Asr,
       {"encoder.onnx", "decoder.onnx", "tokenizer/"},
       "conv_frontend .onnx file not found"},
      {"nano ok",
       F::FunAsrNano,
       {"encoder_adaptor.onnx", "llm.onnx", "embedding.onnx", "Qwen3-0.6B/"},
       nullptr},
      {"nano no tokenizer",
       F::FunAsrNano,
       {"encoder_adaptor.onnx", "llm.onnx", "embedding.onnx"},
       "Qwen3-0.6B tokenizer directory not found"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (std::string_view f : c.files) {
      if (f.ends_with('/')) {
        fs::create_directories(dir / f.substr(0, f.size() - 1));
      } else {
        write_text(dir / f, "x");
      }
    }
    auto found = find_model_files(c.family, dir.path());
    if (c.error) {
      ASSERT_FALSE(found) << c.what;
      EXPECT_EQ(found.error(), c.error) << c.what;
    } else {
      EXPECT_TRUE(found) << c.what << ": " << found.error();
    }
  }
  // A missing folder fails with the family's first error.
  EXPECT_EQ(find_model_files(F::Whisper, "/nonexistent/quelvo").error(), "Encoder file not found");
}

std::string s(const char* p) {
  return p ? p : "<null>";
}

TEST(RecognizerConfig, FillsTheCommonValuesAndEachFamilysRecord) {
  ModelFiles f;
  f.model = "/m/model.onnx";
  f.encoder = "/m/enc.onnx";
  f.decoder = "/m/dec.onnx";
  f.conv_frontend = "/m/conv.onnx";
  f.encoder_adaptor = "/m/ea.onnx";
  f.llm = "/m/llm.onnx";
  f.embedding = "/m/emb.onnx";
  f.tokenizer = "/m/tok";
  f.tokens = "/m/tokens.txt";

  for (EngineFamily family :
       {EngineFamily::Whisper, EngineFamily::SenseVoice, EngineFamily::FireRedAsrCtc,
        EngineFamily::FireRedAsr, EngineFamily::CohereTranscribe, EngineFamily::Qwen3Asr,
        EngineFamily::FunAsrNano}) {
    f.family = family;
    OfflineConfig holder(f);
    const auto& c = holder.get();
    const auto& m = c.model_config;
    SCOPED_TRACE(std::string(name(family)));
    EXPECT_EQ(c.feat_config.sample_rate, 16000);
    EXPECT_EQ(c.feat_config.feature_dim, 80);
    EXPECT_EQ(m.num_threads, 4);
    EXPECT_EQ(m.debug, 0);
    EXPECT_EQ(s(m.provider), "cpu");
    const bool tokens = family != EngineFamily::Qwen3Asr && family != EngineFamily::FunAsrNano;
    EXPECT_EQ(s(m.tokens), tokens ? "/m/tokens.txt" : "<null>");
    EXPECT_EQ(c.lm_config.model, nullptr);
    EXPECT_EQ(c.lm_config.scale, 1.0f);
    EXPECT_EQ(c.decoding_method, nullptr);
    EXPECT_EQ(c.max_active_paths, 4);
    EXPECT_EQ(c.hotwords_file, nullptr);
    EXPECT_EQ(c.hotwords_score, 0.0f);
    EXPECT_EQ(c.rule_fsts, nullptr);
    EXPECT_EQ(c.rule_fars, nullptr);
    EXPECT_EQ(c.blank_penalty, 0.0f);
    EXPECT_EQ(m.model_type, nullptr);
    const bool qwen = family == EngineFamily::Qwen3Asr;
    EXPECT_EQ(m.qwen3_asr.max_total_len, qwen ? 1024 : 512);
    EXPECT_EQ(m.qwen3_asr.max_new_tokens, qwen ? 256 : 128);
    EXPECT_EQ(m.qwen3_asr.temperature, 0.000001f);
    EXPECT_EQ(m.qwen3_asr.top_p, 0.8f);
    EXPECT_EQ(m.qwen3_asr.seed, 42);
    EXPECT_EQ(m.funasr_nano.max_new_tokens, 0);
    EXPECT_EQ(m.funasr_nano.temperature, 1.0f);
    EXPECT_EQ(m.funasr_nano.top_p, 1.0f);
    EXPECT_EQ(m.funasr_nano.seed, 0);
    EXPECT_EQ(m.funasr_nano.itn, 0);

    // Exactly one family's paths are set.
    EXPECT_EQ(s(m.whisper.encoder), family == EngineFamily::Whisper ? "/m/enc.onnx" : "<null>");
    EXPECT_EQ(s(m.sense_voice.model),
              family == EngineFamily::SenseVoice ? "/m/model.onnx" : "<null>");
    EXPECT_EQ(s(m.fire_red_asr_ctc.model),
              family == EngineFamily::FireRedAsrCtc ? "/m/model.onnx" : "<null>");
    EXPECT_EQ(s(m.fire_red_asr.encoder),
              family == EngineFamily::FireRedAsr ? "/m/enc.onnx" : "<null>");
    EXPECT_EQ(s(m.cohere_transcribe.encoder),
              family == EngineFamily::CohereTranscribe ? "/m/enc.onnx" : "<null>");
    EXPECT_EQ(s(m.qwen3_asr.encoder), qwen ? "/m/enc.onnx" : "<null>");
    EXPECT_EQ(s(m.funasr_nano.llm), family == EngineFamily::FunAsrNano ? "/m/llm.onnx" : "<null>");

    switch (family) {
      case EngineFamily::Whisper:
        EXPECT_EQ(s(m.whisper.decoder), "/m/dec.onnx");
        EXPECT_EQ(s(m.whisper.language), "");
        EXPECT_EQ(s(m.whisper.task), "transcribe");
        EXPECT_EQ(m.whisper.tail_paddings, -1);
        EXPECT_EQ(m.whisper.enable_token_timestamps, 0);
        EXPECT_EQ(m.whisper.enable_segment_timestamps, 0);
        break;
      case EngineFamily::SenseVoice:
        EXPECT_EQ(s(m.sense_voice.language), "auto");
        EXPECT_EQ(m.sense_voice.use_itn, 1);
        break;
      case EngineFamily::FireRedAsr:
        EXPECT_EQ(s(m.fire_red_asr.decoder), "/m/dec.onnx");
        break;
      case EngineFamily::CohereTranscribe:
        EXPECT_EQ(s(m.cohere_transcribe.decoder), "/m/dec.onnx");
        EXPECT_EQ(s(m.cohere_transcribe.language), "en");
        EXPECT_EQ(m.cohere_transcribe.use_punct, 1);
        EXPECT_EQ(m.cohere_transcribe.use_itn, 1);
        break;
      case EngineFamily::Qwen3Asr:
        EXPECT_EQ(s(m.qwen3_asr.conv_frontend), "/m/conv.onnx");
        EXPECT_EQ(s(m.qwen3_asr.decoder), "/m/dec.onnx");
        EXPECT_EQ(s(m.qwen3_asr.tokenizer), "/m/tok");
        EXPECT_EQ(m.qwen3_asr.hotwords, nullptr);
        break;
      case EngineFamily::FunAsrNano:
        EXPECT_EQ(s(m.funasr_nano.encoder_adaptor), "/m/ea.onnx");
        EXPECT_EQ(s(m.funasr_nano.embedding), "/m/emb.onnx");
        EXPECT_EQ(s(m.funasr_nano.tokenizer), "/m/tok");
        EXPECT_EQ(m.funasr_nano.system_prompt, nullptr);
        EXPECT_EQ(m.funasr_nano.user_prompt, nullptr);
        EXPECT_EQ(m.funasr_nano.language, nullptr);
        EXPECT_EQ(m.funasr_nano.hotwords, nullptr);
        break;
      default:
        break;
    }
  }
}

constexpr int kRate = 16000;

// Noise everywhere (so only a planted quiet spot wins), with zeros at the given seconds.
std::vector<float> noisy(double seconds, std::vector<double> quiet_at = {}) {
  std::vector<float> x(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = (i % 7 + 1) * 0.01f;
  for (double q : quiet_at) {
    auto c = static_cast<std::size_t>(q * kRate);
    for (std::size_t i = c - 800; i < c + 800; ++i) x[i] = 0.0001f;
    x[c] = 0.0f;
  }
  return x;
}

std::size_t at(double seconds) {
  return static_cast<std::size_t>(seconds * kRate);
}

TEST(ChunkPlanner, CutsAtQuietPointsAndKeepsShortTailsAttached) {
  struct Case {
    const char* what;
    std::vector<float> samples;
    std::vector<Chunk> chunks;
  };
  const Case cases[] = {
      {"silence cuts at 20 s", std::vector<float>(at(30), 0.0f), {{0, at(20)}, {at(20), at(30)}}},
      {"cut at 19.5 s leaves 4.5 s: one chunk", noisy(24, {19.5}), {{0, at(24)}}},
      {"cut at 18.5 s", noisy(24, {18.5}), {{0, at(18.5)}, {at(18.5), at(24)}}},
      {"three pieces", noisy(60, {21, 40}), {{0, at(21)}, {at(21), at(40)}, {at(40), at(60)}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_long_audio_chunks(c.samples, kRate), c.chunks) << c.what;
  }
  // Without quiet spots every chunk but the last is 18 to 22 s and the list covers everything.
  auto x = noisy(95);
  auto chunks = plan_long_audio_chunks(x, kRate);
  ASSERT_GE(chunks.size(), 4u);
  std::size_t expect_start = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].first, expect_start);
    const std::size_t len = chunks[i].second - chunks[i].first;
    if (i + 1 < chunks.size()) {
      EXPECT_GE(len, at(18));
      EXPECT_LE(len, at(22));
    }
    expect_start = chunks[i].second;
  }
  EXPECT_EQ(expect_start, x.size());
}

TEST(TagWords, AreDroppedOnlyWhenTheyStandAlone) {
  const std::pair<const char*, const char*> cases[] = {
      {"<|en|><|NEUTRAL|> hello world", "hello world"},
      {"<|en|>hello", "<|en|>hello"},
      {"a <||> b", "a b"},
      {"a <|> b", "a <|> b"},
      {"  hello\t\nworld \u3000again ", "hello world again"},
      {"", ""},
      {"<|en|>", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_tag_words(in), out) << in;
}

}  // namespace
}  // namespace quelvo::recognizer
