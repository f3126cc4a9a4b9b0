// The recognizer's pure rules: engine choice by id, file finders, the configuration of every
// family, the quiet-point chunk planner and the tag-word clean-up.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include <fmt/format.h>

#include "recognizer/onnx_info.h"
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

// A tiny protobuf writer for hand-made ONNX models: metadata, graph inputs (with shapes),
// outputs and initializer names.
class OnnxWriter {
 public:
  OnnxWriter& meta(const std::string& key, const std::string& value) {
    meta_.emplace_back(key, value);
    return *this;
  }
  OnnxWriter& drop(const std::string& key) {
    std::erase_if(meta_, [&](const auto& e) { return e.first == key; });
    return *this;
  }
  OnnxWriter& set(const std::string& key, const std::string& value) {
    drop(key);
    return meta(key, value);
  }
  // An input without a declared type, or with an element type and (optionally) a shape.
  OnnxWriter& input(const std::string& name, int32_t elem = 0,
                    std::optional<std::vector<int64_t>> dims = std::nullopt) {
    inputs_.push_back({name, elem, std::move(dims)});
    return *this;
  }
  OnnxWriter& output(const std::string& name, std::vector<int64_t> dims, int32_t elem = 0) {
    outputs_.push_back({name, elem, std::move(dims)});
    return *this;
  }
  OnnxWriter& drop_output() {
    outputs_.pop_back();
    return *this;
  }
  OnnxWriter& retype_input(std::size_t i, int32_t elem,
                           std::optional<std::vector<int64_t>> dims = std::nullopt) {
    inputs_.at(i).elem = elem;
    inputs_.at(i).dims = std::move(dims);
    return *this;
  }
  OnnxWriter& initializer(const std::string& name) {
    initializers_.push_back(name);
    return *this;
  }
  std::string bytes() const {
    std::string graph;
    for (const auto& i : initializers_) graph += field(5, field(8, i));
    for (const auto& i : inputs_) {
      graph += field(11, i.elem || i.dims ? field(1, i.name) + type(i) : field(1, i.name));
    }
    for (const auto& o : outputs_) graph += field(12, field(1, o.name) + type(o));
    std::string model = varint_field(1, 8) + field(7, graph);
    for (const auto& [k, v] : meta_) model += field(14, field(1, k) + field(2, v));
    return model;
  }

 private:
  struct Value {
    std::string name;
    int32_t elem = 0;
    std::optional<std::vector<int64_t>> dims;
  };
  // TypeProto.tensor_type: the element type when given, the shape when given; a negative size
  // stands for a symbolic dimension.
  static std::string type(const Value& v) {
    std::string tensor = v.elem ? varint_field(1, v.elem) : "";
    if (v.dims) {
      std::string shape;
      for (auto d : *v.dims) shape += field(1, d < 0 ? field(2, "n") : varint_field(1, d));
      tensor += field(2, shape);
    }
    return field(2, field(1, tensor));
  }
  static std::string varint(uint64_t v) {
    std::string out;
    do {
      out += static_cast<char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
      v >>= 7;
    } while (v);
    return out;
  }
  static std::string field(uint32_t number, const std::string& body) {
    return varint(number << 3 | 2) + varint(body.size()) + body;
  }
  static std::string varint_field(uint32_t number, int64_t v) {
    return varint(number << 3) + varint(static_cast<uint64_t>(v));
  }

  std::vector<std::pair<std::string, std::string>> meta_;
  std::vector<Value> inputs_;
  std::vector<Value> outputs_;
  std::vector<std::string> initializers_;
};

std::string numbers(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",0" : "0";
  return out;
}

TEST(OnnxInfo, ReadsMetadataAndTheFedInputsAndOutputs) {
  auto bytes = OnnxWriter()
                   .meta("a", "1")
                   .meta("b", "x")
                   .meta("a", "2")
                   .initializer("w")
                   .input("x")
                   .input("w")
                   .output("y", {1, -1, 5})
                   .bytes();
  auto info = parse_onnx_info({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->meta("a"), "2");  // the last of a repeated key
  EXPECT_EQ(info->meta("b"), "x");
  EXPECT_EQ(info->meta("c"), std::nullopt);
  ASSERT_EQ(info->inputs.size(), 1u);  // an input that is an initializer is not fed
  EXPECT_EQ(info->inputs[0].name, "x");
  ASSERT_EQ(info->outputs.size(), 1u);
  EXPECT_EQ(info->outputs[0].dims, (std::vector<std::optional<int64_t>>{1, std::nullopt, 5}));
  // Cut anywhere inside, the encoding is refused rather than read past its end.
  for (std::size_t cut = 1; cut < bytes.size(); cut += 3) {
    auto part = parse_onnx_info({reinterpret_cast<const unsigned char*>(bytes.data()), cut});
    if (part) {
      EXPECT_LE(part->metadata.size(), 3u);
    }
  }
}

// The check accepts the files (no error given) or refuses them with the family and `error`.
void expect_check(const ModelFiles& files, const char* error) {
  auto st = check_model_files(files);
  if (!error) {
    EXPECT_TRUE(st) << st.error();
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(),
              fmt::format("Model files do not match {}: {}", name(files.family), error));
  }
}

// One family's check, one mutation of valid files per row.
TEST(ModelChecks, NameWhatTheLibraryWouldEndTheProcessOver) {
  auto sense_voice = [] {
    OnnxWriter w;
    w.meta("vocab_size", "3").meta("lfr_window_size", "7").meta("lfr_window_shift", "6");
    for (const char* k : {"normalize_samples", "with_itn", "without_itn", "lang_auto", "lang_zh",
                          "lang_en", "lang_ja", "lang_ko", "lang_yue"}) {
      w.meta(k, "1");
    }
    w.meta("neg_mean", numbers(560)).meta("inv_stddev", numbers(560)).meta("comment", "export");
    for (const char* i : {"x", "x_length", "language", "text_norm"}) w.input(i);
    return w.output("logits", {-1, -1, 3});
  };
  auto ctc = [](int64_t vocab = 3) {
    return OnnxWriter()
        .meta("model_type", "fire-red-asr-2-ctc")
        .meta("cmvn_mean", numbers(80))
        .meta("cmvn_inv_stddev", numbers(80))
        .input("x")
        .input("x_length")
        .output("log_probs", {-1, -1, vocab})
        .output("log_probs_length", {-1});
  };
  const std::string tokens = "<blk> 0\na 1\nb 2\n";
  struct Case {
    const char* what;
    EngineFamily family;
    OnnxWriter model;
    std::string tokens;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"sense voice", EngineFamily::SenseVoice, sense_voice(), tokens, nullptr},
      {"negative value", EngineFamily::SenseVoice, sense_voice().set("lang_en", "-1"), tokens,
       "model.onnx: metadata value 'lang_en' is negative (-1)"},
      {"zero window shift", EngineFamily::SenseVoice, sense_voice().set("lfr_window_shift", "0"),
       tokens, "model.onnx: metadata value 'lfr_window_shift' is 0"},
      {"missing key", EngineFamily::SenseVoice, sense_voice().drop("with_itn"), tokens,
       "model.onnx has no metadata value 'with_itn'"},
      {"empty key", EngineFamily::SenseVoice, sense_voice().set("vocab_size", ""), tokens,
       "model.onnx has no metadata value 'vocab_size'"},
      {"nano comment", EngineFamily::SenseVoice, sense_voice().set("comment", "FunASR-Nano"),
       tokens, "model.onnx is marked as a FunASR-nano model"},
      {"cmvn length", EngineFamily::SenseVoice, sense_voice().set("neg_mean", numbers(80)), tokens,
       "model.onnx: 'neg_mean' and 'inv_stddev' hold 80 and 560 values, not 560"},
      {"not numbers", EngineFamily::SenseVoice, sense_voice().set("inv_stddev", "1,x"), tokens,
       "model.onnx: metadata value 'inv_stddev' is not a list of numbers"},
      {"input count", EngineFamily::SenseVoice, sense_voice().input("extra"), tokens,
       "model.onnx takes 5 inputs (x, x_length, language, text_norm, extra), not 4"},
      {"token missing", EngineFamily::SenseVoice, sense_voice(), "<blk> 0\na 1\n",
       "tokens.txt has no token 2 of the model's 3"},
      {"ctc", EngineFamily::FireRedAsrCtc, ctc(), tokens, nullptr},
      {"ctc model type", EngineFamily::FireRedAsrCtc, ctc().set("model_type", "fire-red-asr-aed"),
       tokens, "model.onnx: model type 'fire-red-asr-aed' is not 'fire-red-asr-2-ctc'"},
      {"ctc blank", EngineFamily::FireRedAsrCtc, ctc(), "<unk> 0\na 1\nb 2\n",
       "tokens.txt has no blank symbol (<blk>, <eps> or <blank>)"},
      {"ctc input count", EngineFamily::FireRedAsrCtc, ctc().input("y"), tokens,
       "model.onnx takes 3 inputs (x, x_length, y), not 2"},
      {"ctc symbolic vocabulary", EngineFamily::FireRedAsrCtc, ctc(-1), tokens,
       "model.onnx: dimension 2 of output 0 (log_probs) is not a fixed size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_text(dir / "model.onnx", c.model.bytes());
    write_text(dir / "tokens.txt", c.tokens);
    ModelFiles files;
    files.family = c.family;
    files.model = dir / "model.onnx";
    files.tokens = dir / "tokens.txt";
    expect_check(files, c.error);
  }
}

// The three encoder-decoder families, one mutation of valid files per row, each refusal
// compared whole.
TEST(ModelChecks, NameWhatTheLibraryWouldEndTheProcessOverForEncoderDecoderFamilies) {
  auto whisper_encoder = [] {
    OnnxWriter w;
    for (const char* k :
         {"n_mels", "n_text_layer", "n_text_ctx", "n_text_state", "n_vocab", "sot", "eot",
          "blank_id", "translate", "transcribe", "no_timestamps", "no_speech"}) {
      w.meta(k, "4");
    }
    return w.meta("is_multilingual", "1")
        .meta("sot_sequence", "1,2,3")
        .meta("all_language_tokens", "5,6")
        .meta("all_language_codes", "en,de")
        .input("mel")
        .output("cross_k", {-1})
        .output("cross_v", {-1});
  };
  auto decoder = [] {
    OnnxWriter w;
    for (const char* i : {"tokens", "self_k", "self_v", "cross_k", "cross_v", "offset"}) {
      w.input(i);
    }
    return w.output("logits", {1, -1, 9}).output("out_k", {2, 1, 4, 6, 8}).output("out_v", {-1});
  };
  auto aed_encoder = [] {
    OnnxWriter w;
    for (const char* k : {"num_decoder_layers", "num_head", "head_dim", "sos", "eos", "max_len"}) {
      w.meta(k, "2");
    }
    return w.meta("cmvn_mean", numbers(80))
        .meta("cmvn_inv_stddev", numbers(80))
        .input("x")
        .input("x_length")
        .output("k", {-1})
        .output("v", {-1});
  };
  auto cohere_encoder = [] {
    return OnnxWriter()
        .meta("model_type", "cohere-transcribe-v1")
        .input("features")
        .output("cross_k", {2, -1, -1, 8})
        .output("cross_v", {-1});
  };
  const std::string cohere_tokens =
      "<|startofcontext|> 0\n<|startoftranscript|> 1\n<|emo:undefined|> 2\n<|en|> 3\n"
      "<|pnc|> 4\n<|itn|> 5\n<|notimestamp|> 6\n<|nodiarize|> 7\n<|endoftext|> 8\n";
  struct Case {
    const char* what;
    EngineFamily family;
    OnnxWriter encoder;
    OnnxWriter decoder;
    std::string tokens;
    const char* error;  // nullptr: accepted
  };
  using F = EngineFamily;
  const Case cases[] = {
      {"whisper", F::Whisper, whisper_encoder(), decoder(), "", nullptr},
      {"whisper monolingual without languages", F::Whisper,
       whisper_encoder()
           .set("is_multilingual", "0")
           .drop("all_language_tokens")
           .drop("all_language_codes"),
       decoder(), "", nullptr},
      {"whisper missing key", F::Whisper, whisper_encoder().drop("no_speech"), decoder(), "",
       "encoder.onnx has no metadata value 'no_speech'"},
      {"whisper negative key", F::Whisper, whisper_encoder().set("n_mels", "-80"), decoder(), "",
       "encoder.onnx: metadata value 'n_mels' is negative (-80)"},
      {"whisper sequence", F::Whisper, whisper_encoder().set("sot_sequence", "1,x"), decoder(), "",
       "encoder.onnx: metadata value 'sot_sequence' is not a list of numbers"},
      {"whisper languages", F::Whisper, whisper_encoder().set("all_language_codes", "en"),
       decoder(), "",
       "encoder.onnx: 'all_language_tokens' and 'all_language_codes' differ in length"},
      {"whisper encoder inputs", F::Whisper, whisper_encoder().input("extra"), decoder(), "",
       "encoder.onnx takes 2 inputs (mel, extra), not 1"},
      {"whisper decoder outputs", F::Whisper, whisper_encoder(),
       decoder().drop_output().drop_output(), "",
       "decoder.onnx gives 1 outputs (logits), not at least 3"},
      {"aed", F::FireRedAsr, aed_encoder(), decoder(), "", nullptr},
      {"aed missing key", F::FireRedAsr, aed_encoder().drop("max_len"), decoder(), "",
       "encoder.onnx has no metadata value 'max_len'"},
      {"aed cmvn length", F::FireRedAsr, aed_encoder().set("cmvn_mean", numbers(560)), decoder(),
       "", "encoder.onnx: 'cmvn_mean' and 'cmvn_inv_stddev' hold 560 and 80 values, not 80"},
      {"aed encoder inputs", F::FireRedAsr, aed_encoder().input("y"), decoder(), "",
       "encoder.onnx takes 3 inputs (x, x_length, y), not 2"},
      {"aed decoder inputs", F::FireRedAsr, aed_encoder(), decoder().input("z"), "",
       "decoder.onnx takes 7 inputs (tokens, self_k, self_v, cross_k, cross_v, offset, z), not 6"},
      {"cohere", F::CohereTranscribe, cohere_encoder(), decoder(), cohere_tokens, nullptr},
      {"cohere model type", F::CohereTranscribe, cohere_encoder().set("model_type", "whisper"),
       decoder(), cohere_tokens,
       "encoder.onnx: model type 'whisper' is not a Cohere Transcribe model"},
      {"cohere no model type", F::CohereTranscribe, cohere_encoder().drop("model_type"), decoder(),
       cohere_tokens, "encoder.onnx: model type '' is not a Cohere Transcribe model"},
      {"cohere encoder rank", F::CohereTranscribe,
       OnnxWriter()
           .meta("model_type", "cohere-transcribe-v1")
           .input("features")
           .output("cross_k", {2, -1, 8})
           .output("cross_v", {-1}),
       decoder(), cohere_tokens,
       "encoder.onnx: output 0 (cross_k) is not declared with 4 dimensions"},
      {"cohere layers", F::CohereTranscribe, cohere_encoder(),
       [&] {
         OnnxWriter w;
         for (const char* i : {"tokens", "self_k", "self_v", "cross_k", "cross_v", "offset"}) {
           w.input(i);
         }
         return w.output("logits", {1, -1, 9})
             .output("out_k", {3, 1, 4, 6, 8})
             .output("out_v", {-1});
       }(),
       cohere_tokens, "encoder.onnx has 2 layers, decoder.onnx has 3"},
      {"cohere symbol", F::CohereTranscribe, cohere_encoder(), decoder(),
       "<|startofcontext|> 0\n<|en|> 1\n", "tokens.txt has no <|startoftranscript|>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_text(dir / "encoder.onnx", c.encoder.bytes());
    write_text(dir / "decoder.onnx", c.decoder.bytes());
    write_text(dir / "tokens.txt", c.tokens);
    ModelFiles files;
    files.family = c.family;
    files.encoder = dir / "encoder.onnx";
    files.decoder = dir / "decoder.onnx";
    files.tokens = dir / "tokens.txt";
    expect_check(files, c.error);
  }
}

// The two language-model families, one mutation of valid files per row: the graphs by file
// name and the tokenizer folder's files.
TEST(ModelChecks, NameWhatTheLibraryWouldEndTheProcessOverForLanguageModelFamilies) {
  constexpr int32_t kF32 = kOnnxFloat, kF16 = kOnnxFloat16, kI64 = 7;
  const std::vector<int64_t> cache = {1, 64, 1, 2};
  auto with_cache = [&](OnnxWriter w) {
    return w.input("past_key_0", kF32, cache)
        .input("past_value_0", kF32, cache)
        .output("logits", {1, -1, 9}, kF32)
        .output("key_0", {1, -1, 1, 2}, kF32)
        .output("value_0", {1, -1, 1, 2}, kF32);
  };
  auto qwen_decoder = [&] {
    return with_cache(OnnxWriter()
                          .input("input_ids", kI64, {{1, -1}})
                          .input("audio_features", kF32, {{1, -1, 4}})
                          .input("attention_mask", kI64, {{1, -1}})
                          .input("cache_position", kI64, {{-1}}));
  };
  auto llm = [&] {
    return with_cache(OnnxWriter()
                          .meta("model_type", "qwen3_kv_delta")
                          .meta("vocab_size", "9")
                          .meta("max_total_len", "64")
                          .meta("num_layers", "1")
                          .input("inputs_embeds", kF32, {{1, -1, 4}})
                          .input("attention_mask", kI64, {{1, -1}})
                          .input("cache_position", kI64, {{-1}}));
  };
  auto adaptor = [] {
    return OnnxWriter()
        .meta("lfr_window_size", "7")
        .meta("lfr_window_shift", "6")
        .meta("llm_dim", "4")
        .input("speech", kF32, {{1, -1, 560}})
        .output("encoder_out", {1, -1, 4}, kF32);
  };
  auto one_to_one = [] { return OnnxWriter().input("x", kF32).output("y", {-1}, kF32); };
  using Graphs = std::map<std::string, OnnxWriter>;
  using Files = std::map<std::string, std::string>;
  const Graphs qwen = {{"conv_frontend.onnx", one_to_one()},
                       {"encoder.onnx", one_to_one().input("mask", 9)},
                       {"decoder.onnx", qwen_decoder()}};
  const Files qwen_tokenizer = {{"vocab.json", R"({"a": 0, "b": 1})"},
                                {"merges.txt", "a b\n"},
                                {"tokenizer_config.json",
                                 R"({"added_tokens_decoder": {"2": {"content": "<|audio_pad|>"},
                                   "3": {"content": "<asr_text>"}}})"}};
  const Graphs nano = {
      {"encoder_adaptor.onnx", adaptor()}, {"llm.onnx", llm()}, {"embedding.onnx", one_to_one()}};
  const Files nano_tokenizer = {
      {"vocab.json", R"({"a": 0, "b": 1})"},
      {"merges.txt", "a b\n"},
      {"tokenizer.json", R"({"added_tokens": [{"id": 2, "content": "<|im_end|>"}]})"}};
  auto with = [](Graphs g, const std::string& file, OnnxWriter w) {
    g.insert_or_assign(file, std::move(w));
    return g;
  };
  auto with_file = [](Files f, const std::string& file, std::string body) {
    f.insert_or_assign(file, std::move(body));
    return f;
  };
  struct Case {
    const char* what;
    EngineFamily family;
    Graphs graphs;
    Files tokenizer;
    const char* error;  // nullptr: accepted
  };
  using F = EngineFamily;
  const Case cases[] = {
      {"qwen3", F::Qwen3Asr, qwen, qwen_tokenizer, nullptr},
      {"qwen3 front end outputs", F::Qwen3Asr,
       with(qwen, "conv_frontend.onnx", one_to_one().output("z", {-1}, kF32)), qwen_tokenizer,
       "conv_frontend.onnx gives 2 outputs (y, z), not 1"},
      {"qwen3 encoder inputs", F::Qwen3Asr, with(qwen, "encoder.onnx", one_to_one()),
       qwen_tokenizer, "encoder.onnx takes 1 inputs (x), not 2"},
      {"qwen3 no layer", F::Qwen3Asr,
       with(qwen, "decoder.onnx", qwen_decoder().drop_output().drop_output()), qwen_tokenizer,
       "decoder.onnx gives 1 outputs (logits), not logits and a key and a value per layer"},
      {"qwen3 decoder inputs", F::Qwen3Asr, with(qwen, "decoder.onnx", qwen_decoder().input("x")),
       qwen_tokenizer,
       "decoder.onnx takes 7 inputs (input_ids, audio_features, attention_mask, cache_position, "
       "past_key_0, past_value_0, x), not 6"},
      {"qwen3 cache type", F::Qwen3Asr,
       with(qwen, "decoder.onnx", qwen_decoder().retype_input(5, kI64, cache)), qwen_tokenizer,
       "decoder.onnx: input 5 (past_value_0) has element type 7, which the library cannot feed"},
      {"qwen3 cache shape", F::Qwen3Asr,
       with(qwen, "decoder.onnx", qwen_decoder().retype_input(4, kF16)), qwen_tokenizer,
       "decoder.onnx: input 4 (past_key_0) is not declared with 4 dimensions"},
      {"qwen3 no prompt token", F::Qwen3Asr, qwen,
       with_file(qwen_tokenizer, "tokenizer_config.json", "{}"),
       "the tokenizer has no <|audio_pad|>"},
      {"qwen3 vocabulary not an object", F::Qwen3Asr, qwen,
       with_file(qwen_tokenizer, "vocab.json", "[1]"), "tokenizer/vocab.json is not a JSON object"},
      {"qwen3 vocabulary without ids", F::Qwen3Asr, qwen,
       with_file(qwen_tokenizer, "vocab.json", R"({"a": "x"})"),
       "vocab.json maps no token to an id"},
      {"nano", F::FunAsrNano, nano, nano_tokenizer, nullptr},
      {"nano zero window shift", F::FunAsrNano,
       with(nano, "encoder_adaptor.onnx", adaptor().set("lfr_window_shift", "0")), nano_tokenizer,
       "encoder_adaptor.onnx: metadata value 'lfr_window_shift' is 0"},
      {"nano no model dimension", F::FunAsrNano,
       with(nano, "encoder_adaptor.onnx", adaptor().drop("llm_dim")), nano_tokenizer,
       "encoder_adaptor.onnx has no metadata value 'llm_dim'"},
      {"nano dimension from the language model", F::FunAsrNano,
       with(with(nano, "encoder_adaptor.onnx", adaptor().set("llm_dim", "0")), "llm.onnx",
            llm().meta("hidden_size", "4")),
       nano_tokenizer, nullptr},
      {"nano no dimension anywhere", F::FunAsrNano,
       with(nano, "encoder_adaptor.onnx", adaptor().set("llm_dim", "0")), nano_tokenizer,
       "llm.onnx has no metadata value 'hidden_size'"},
      {"nano not kv delta", F::FunAsrNano, with(nano, "llm.onnx", llm().set("model_type", "qwen3")),
       nano_tokenizer, "llm.onnx: model type 'qwen3' is not a kv_delta model"},
      {"nano layer count", F::FunAsrNano, with(nano, "llm.onnx", llm().set("num_layers", "2")),
       nano_tokenizer, "llm.onnx: metadata value 'num_layers' is 2, the graph has 1 layers"},
      {"nano cache length from the mask", F::FunAsrNano,
       with(nano, "llm.onnx", llm().drop("max_total_len").retype_input(1, kI64, {{1, 64}})),
       nano_tokenizer, nullptr},
      {"nano no cache length", F::FunAsrNano, with(nano, "llm.onnx", llm().drop("max_total_len")),
       nano_tokenizer, "llm.onnx gives no cache length ('max_total_len')"},
      {"nano half embeddings", F::FunAsrNano,
       with(nano, "llm.onnx", llm().retype_input(0, kF16, {{1, -1, 4}})), nano_tokenizer,
       "llm.onnx: input 0 (inputs_embeds) has element type 10, which the library cannot feed"},
      {"nano vocabulary id", F::FunAsrNano, nano,
       with_file(nano_tokenizer, "vocab.json", R"({"a": 1.5})"),
       "vocab.json gives 'a' the id 1.5, not a token id"},
      {"nano added tokens", F::FunAsrNano, nano,
       with_file(nano_tokenizer, "tokenizer.json", R"({"added_tokens": {}})"),
       "tokenizer.json: 'added_tokens' is not a list"},
      {"nano empty merges", F::FunAsrNano, nano, with_file(nano_tokenizer, "merges.txt", ""),
       "Qwen3-0.6B/merges.txt is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& [file, graph] : c.graphs) write_text(dir / file, graph.bytes());
    ModelFiles files;
    files.family = c.family;
    if (c.family == F::Qwen3Asr) {
      files.conv_frontend = dir / "conv_frontend.onnx";
      files.encoder = dir / "encoder.onnx";
      files.decoder = dir / "decoder.onnx";
      files.tokenizer = dir / "tokenizer";
    } else {
      files.encoder_adaptor = dir / "encoder_adaptor.onnx";
      files.llm = dir / "llm.onnx";
      files.embedding = dir / "embedding.onnx";
      files.tokenizer = dir / "Qwen3-0.6B";
    }
    fs::create_directories(files.tokenizer);
    for (const auto& [file, body] : c.tokenizer) write_text(files.tokenizer / file, body);
    expect_check(files, c.error);
  }
}

}  // namespace
}  // namespace quelvo::recognizer
