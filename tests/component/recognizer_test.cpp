// RecognizerManager against the synthetic models through the real sherpa-onnx library.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <span>
#include <thread>

#include "log/log.h"
#include "recognizer/recognizer.h"
#include "testing/held_load.h"
#include "testing/temp_dir.h"
#include "testing/wav.h"

namespace quelvo::recognizer {
namespace {

namespace fs = std::filesystem;
// Set by the build as a macro. Recordings are read from its audio folder and model fixtures from
// its models folder; tests copy models out before changing anything.
const fs::path FIXTURES = QUELVO_SPEECH_FIXTURES_DIR;

// Loads a recording and expects 16 kHz, because the callers pass its samples to transcribe
// together with a fixed rate of 16000. Samples at another rate would be decoded at the wrong
// speed.
std::vector<float> audio(const char* name) {
  auto wav = testing::read_wav(FIXTURES / "audio" / name);
  EXPECT_TRUE(wav) << wav.error();
  EXPECT_EQ(wav->sample_rate, 16000);
  return wav ? wav->samples : std::vector<float>{};
}

// A model folder under a model id that selects the family.
fs::path model_folder(const testing::TempDir& dir, const char* fixture, const char* id) {
  // The id doubles as the folder name, so tests can name the folder again later as dir / id.
  fs::path target = dir / id;
  fs::create_directories(target);
  for (const auto& e : fs::directory_iterator(FIXTURES / "models" / fixture)) {
    // Without copy options copy_file throws when the target exists, so each id can be set up just
    // once per TempDir. It also takes files only, so a fixture copied this way has to be flat.
    fs::copy_file(e.path(), target / e.path().filename());
  }
  return target;
}

// Every family's fixture under a model id that selects the family.
struct Family {
  // Folder name under FIXTURES/models, and the second half of the key in the refusal tables.
  const char* fixture;
  // Given to load_model and also used as the folder name; the first half of the key in the refusal
  // tables.
  const char* id;
};
// The order matters: the test that crosses whole folders takes the first five entries, so a
// fixture without tokens.txt has to stay behind them. A new entry also needs a refusal text for
// each crossing with the others, in both directions, in the tables of the tests that loop over it.
const Family FAMILIES[] = {
    {"whisper", "whisper-tiny"},
    {"sense_voice", "sensevoice-small"},
    {"fire_red_asr_ctc", "fire-red-asr2-ctc"},
    {"fire_red_asr_aed", "fire-red-asr2-aed"},
    {"cohere_transcribe", "cohere-transcribe-14-lang"},
    {"qwen3_asr", "qwen3-asr-0.6b"},
    {"funasr_nano", "funasr-nano-llm"},
};

// One manager serves every case, so each load after the first also replaces the model of the case
// before it. A decoder left over from the previous family would show up as a wrong text or a wrong
// current model.
TEST(Recognizer, EachFamilyDecodesSpeechToItsTextAndSilenceToNothing) {
  struct Case {
    const char* fixture;
    const char* id;
    const char* speech;
  };
  // The texts are compared exactly, including capitals and the full stop: the two FireRed fixtures
  // give "hello world", the others "Hello world.".
  const Case cases[] = {
      {"sense_voice", "sensevoice-small", "Hello world."},
      {"whisper", "whisper-tiny", "Hello world."},
      {"fire_red_asr_aed", "fire-red-asr2-aed", "hello world"},
      {"fire_red_asr_ctc", "fire-red-asr2-ctc", "hello world"},
      {"cohere_transcribe", "cohere-transcribe-14-lang", "Hello world."},
  };
  const auto speech = audio("hello_world.wav");
  const auto silence = audio("silence.wav");
  testing::TempDir dir;
  RecognizerManager rm;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto loaded = rm.load_model(c.id, model_folder(dir, c.fixture, c.id));
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(rm.is_loaded());
    EXPECT_EQ(rm.current_model(), c.id);
    auto text = rm.transcribe(speech, 16000);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, c.speech);
    // Silence has to be a success with an empty text, not an error, so a caller can tell "nothing
    // was said" from "decoding failed".
    auto quiet = rm.transcribe(silence, 16000);
    ASSERT_TRUE(quiet) << quiet.error();
    EXPECT_EQ(*quiet, "");
    EXPECT_EQ(*rm.transcribe({}, 16000), "");  // never handed to the library
  }
}

// Every fixture's files under every family's model id. The library ends the process on most
// crossings (a metadata value it needs is missing), so the load must refuse them first: it
// either misses a file the family needs, or names the mismatch. Only the diagonal loads.
TEST(Recognizer, FilesOfAnotherFamilyAreRefusedWithoutEndingTheProcess) {
  // The families whose fixtures carry tokens.txt.
  const auto families = std::span(FAMILIES).first(5);
  // The whole refusal of every crossing, by target id and source fixture: the finder's error
  // where the fixture lacks a file the family looks for by name, else the check's.
  const std::map<std::pair<std::string, std::string>, std::string> refusals = {
      {{"cohere-transcribe-14-lang", "fire_red_asr_aed"},
       "Model files do not match CohereTranscribe: encoder.onnx: model type 'fire-red-asr-aed' is "
       "not a Cohere Transcribe model"},
      {{"cohere-transcribe-14-lang", "fire_red_asr_ctc"}, "encoder .onnx file not found"},
      {{"cohere-transcribe-14-lang", "sense_voice"}, "encoder .onnx file not found"},
      {{"cohere-transcribe-14-lang", "whisper"},
       "Model files do not match CohereTranscribe: tiny-encoder.onnx: model type 'whisper-tiny' is "
       "not a Cohere Transcribe model"},
      {{"fire-red-asr2-aed", "cohere_transcribe"},
       "Model files do not match FireRedAsr: encoder.onnx has no metadata value "
       "'num_decoder_layers'"},
      {{"fire-red-asr2-aed", "fire_red_asr_ctc"}, "encoder .onnx file not found"},
      {{"fire-red-asr2-aed", "sense_voice"}, "encoder .onnx file not found"},
      {{"fire-red-asr2-aed", "whisper"},
       "Model files do not match FireRedAsr: tiny-encoder.onnx has no metadata value "
       "'num_decoder_layers'"},
      {{"fire-red-asr2-ctc", "cohere_transcribe"},
       "Model files do not match FireRedAsrCtc: encoder.onnx: model type "
       "'cohere-transcribe-fixture' is not 'fire-red-asr-2-ctc'"},
      {{"fire-red-asr2-ctc", "fire_red_asr_aed"},
       "Model files do not match FireRedAsrCtc: encoder.onnx: model type 'fire-red-asr-aed' is not "
       "'fire-red-asr-2-ctc'"},
      {{"fire-red-asr2-ctc", "sense_voice"},
       "Model files do not match FireRedAsrCtc: model.onnx: model type 'sense_voice_ctc' is not "
       "'fire-red-asr-2-ctc'"},
      {{"fire-red-asr2-ctc", "whisper"},
       "Model files do not match FireRedAsrCtc: tiny-decoder.onnx has no metadata value "
       "'model_type'"},
      {{"sensevoice-small", "cohere_transcribe"},
       "Model files do not match SenseVoice: encoder.onnx has no metadata value 'vocab_size'"},
      {{"sensevoice-small", "fire_red_asr_aed"},
       "Model files do not match SenseVoice: encoder.onnx has no metadata value 'vocab_size'"},
      {{"sensevoice-small", "fire_red_asr_ctc"},
       "Model files do not match SenseVoice: model.onnx has no metadata value 'vocab_size'"},
      {{"sensevoice-small", "whisper"},
       "Model files do not match SenseVoice: tiny-decoder.onnx has no metadata value 'vocab_size'"},
      {{"whisper-tiny", "cohere_transcribe"},
       "Model files do not match Whisper: encoder.onnx has no metadata value 'n_mels'"},
      {{"whisper-tiny", "fire_red_asr_aed"},
       "Model files do not match Whisper: encoder.onnx has no metadata value 'n_mels'"},
      {{"whisper-tiny", "fire_red_asr_ctc"}, "Encoder file not found"},
      {{"whisper-tiny", "sense_voice"}, "Encoder file not found"},
  };
  // The folders and the manager outlive all the rounds, so a refusal is also tested right after a
  // model has been loaded successfully.
  testing::TempDir dir;
  RecognizerManager rm;
  for (const auto& target : families) {
    for (const auto& source : families) {
      SCOPED_TRACE(std::string(source.fixture) + " files as " + target.id);
      // Source and target both go into the path, so the 25 pairs get separate folders, and the
      // last component is still the target's id.
      const fs::path folder = dir / source.fixture / target.id;
      // Only the parent is created here; the copy below makes the last folder itself. The files
      // keep the source's names, which is why a refusal can mention tiny-encoder.onnx for a family
      // that is not Whisper.
      fs::create_directories(folder.parent_path());
      fs::copy(FIXTURES / "models" / source.fixture, folder);
      auto st = rm.load_model(target.id, folder);
      // Both loops hand out references into the same array, so equal addresses mean the same
      // entry. Copying the elements in either loop would make this comparison false every time.
      if (&target == &source) {
        EXPECT_TRUE(st) << st.error();
        continue;
      }
      ASSERT_FALSE(st);
      // This also proves that a refused load drops the model before it. For target whisper-tiny
      // the first source is whisper itself, which loads; the next, sense_voice, is refused, and
      // nothing may be loaded after that.
      EXPECT_FALSE(rm.is_loaded());
      // The lookup throws when a pair is not in the table, so a family added without its refusal
      // texts fails the test instead of being skipped. Five families give 5 * 4 = 20 entries.
      EXPECT_EQ(st.error(), refusals.at({target.id, source.fixture}));
    }
  }
}

// Every family's folder with its graphs replaced by another family's graphs, under the file
// names this family looks for, so that every crossing reaches the check rather than a finder.
// The library ends the process on most of them, so each must be refused by name; the family's
// own graphs load.
TEST(Recognizer, GraphsOfAnotherFamilyUnderThisFamilysNamesAreRefused) {
  // Lists the .onnx files directly inside a folder, sorted by path. Directory iteration has no
  // defined order, and the exact error texts depend on which graph lands under which name, so the
  // sort is what makes the expectations repeatable.
  auto graphs = [](const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().extension() == ".onnx") out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // The whole refusal of every crossing, by target id and source fixture.
  const std::map<std::pair<std::string, std::string>, std::string> refusals = {
      {{"cohere-transcribe-14-lang", "fire_red_asr_aed"},
       "Model files do not match CohereTranscribe: encoder.onnx: model type 'fire-red-asr-aed' is "
       "not a Cohere Transcribe model"},
      {{"cohere-transcribe-14-lang", "fire_red_asr_ctc"},
       "Model files do not match CohereTranscribe: encoder.onnx: model type 'fire-red-asr-2-ctc' "
       "is not a Cohere Transcribe model"},
      {{"cohere-transcribe-14-lang", "funasr_nano"},
       "Model files do not match CohereTranscribe: encoder.onnx: model type '' is not a Cohere "
       "Transcribe model"},
      {{"cohere-transcribe-14-lang", "qwen3_asr"},
       "Model files do not match CohereTranscribe: encoder.onnx: model type '' is not a Cohere "
       "Transcribe model"},
      {{"cohere-transcribe-14-lang", "sense_voice"},
       "Model files do not match CohereTranscribe: encoder.onnx: model type 'sense_voice_ctc' is "
       "not a Cohere Transcribe model"},
      {{"cohere-transcribe-14-lang", "whisper"},
       "Model files do not match CohereTranscribe: encoder.onnx: model type 'whisper-tiny' is not "
       "a Cohere Transcribe model"},
      {{"fire-red-asr2-aed", "cohere_transcribe"},
       "Model files do not match FireRedAsr: encoder.onnx has no metadata value "
       "'num_decoder_layers'"},
      {{"fire-red-asr2-aed", "fire_red_asr_ctc"},
       "Model files do not match FireRedAsr: encoder.onnx has no metadata value "
       "'num_decoder_layers'"},
      {{"fire-red-asr2-aed", "funasr_nano"},
       "Model files do not match FireRedAsr: encoder.onnx has no metadata value "
       "'num_decoder_layers'"},
      {{"fire-red-asr2-aed", "qwen3_asr"},
       "Model files do not match FireRedAsr: encoder.onnx has no metadata value "
       "'num_decoder_layers'"},
      {{"fire-red-asr2-aed", "sense_voice"},
       "Model files do not match FireRedAsr: encoder.onnx has no metadata value "
       "'num_decoder_layers'"},
      {{"fire-red-asr2-aed", "whisper"},
       "Model files do not match FireRedAsr: encoder.onnx has no metadata value "
       "'num_decoder_layers'"},
      {{"fire-red-asr2-ctc", "cohere_transcribe"},
       "Model files do not match FireRedAsrCtc: model.onnx has no metadata value 'model_type'"},
      {{"fire-red-asr2-ctc", "fire_red_asr_aed"},
       "Model files do not match FireRedAsrCtc: model.onnx has no metadata value 'model_type'"},
      {{"fire-red-asr2-ctc", "funasr_nano"},
       "Model files do not match FireRedAsrCtc: model.onnx has no metadata value 'model_type'"},
      {{"fire-red-asr2-ctc", "qwen3_asr"},
       "Model files do not match FireRedAsrCtc: model.onnx has no metadata value 'model_type'"},
      {{"fire-red-asr2-ctc", "sense_voice"},
       "Model files do not match FireRedAsrCtc: model.onnx: model type 'sense_voice_ctc' is not "
       "'fire-red-asr-2-ctc'"},
      {{"fire-red-asr2-ctc", "whisper"},
       "Model files do not match FireRedAsrCtc: model.onnx has no metadata value 'model_type'"},
      {{"funasr-nano-llm", "cohere_transcribe"},
       "Model files do not match FunAsrNano: encoder_adaptor.onnx has no metadata value "
       "'lfr_window_size'"},
      {{"funasr-nano-llm", "fire_red_asr_aed"},
       "Model files do not match FunAsrNano: encoder_adaptor.onnx has no metadata value "
       "'lfr_window_size'"},
      {{"funasr-nano-llm", "fire_red_asr_ctc"},
       "Model files do not match FunAsrNano: encoder_adaptor.onnx has no metadata value "
       "'lfr_window_size'"},
      {{"funasr-nano-llm", "qwen3_asr"},
       "Model files do not match FunAsrNano: encoder_adaptor.onnx has no metadata value "
       "'lfr_window_size'"},
      {{"funasr-nano-llm", "sense_voice"},
       "Model files do not match FunAsrNano: encoder_adaptor.onnx has no metadata value 'llm_dim'"},
      {{"funasr-nano-llm", "whisper"},
       "Model files do not match FunAsrNano: encoder_adaptor.onnx has no metadata value "
       "'lfr_window_size'"},
      {{"qwen3-asr-0.6b", "cohere_transcribe"},
       "Model files do not match Qwen3Asr: conv_frontend.onnx takes 6 inputs (tokens, "
       "in_n_layer_self_k_cache, in_n_layer_self_v_cache, n_layer_cross_k, n_layer_cross_v, "
       "offset), not 1"},
      {{"qwen3-asr-0.6b", "fire_red_asr_aed"},
       "Model files do not match Qwen3Asr: conv_frontend.onnx takes 6 inputs (tokens, "
       "in_n_layer_self_k_cache, in_n_layer_self_v_cache, n_layer_cross_k, n_layer_cross_v, "
       "offset), not 1"},
      {{"qwen3-asr-0.6b", "fire_red_asr_ctc"},
       "Model files do not match Qwen3Asr: conv_frontend.onnx takes 2 inputs (x, x_length), not 1"},
      {{"qwen3-asr-0.6b", "funasr_nano"},
       "Model files do not match Qwen3Asr: encoder.onnx takes 5 inputs (inputs_embeds, "
       "attention_mask, cache_position, past_key_0, past_value_0), not 2"},
      {{"qwen3-asr-0.6b", "sense_voice"},
       "Model files do not match Qwen3Asr: conv_frontend.onnx takes 4 inputs (x, x_length, "
       "language, text_norm), not 1"},
      {{"qwen3-asr-0.6b", "whisper"},
       "Model files do not match Qwen3Asr: conv_frontend.onnx takes 6 inputs (tokens, "
       "in_n_layer_self_k_cache, in_n_layer_self_v_cache, n_layer_cross_k, n_layer_cross_v, "
       "offset), not 1"},
      {{"sensevoice-small", "cohere_transcribe"},
       "Model files do not match SenseVoice: model.onnx has no metadata value 'vocab_size'"},
      {{"sensevoice-small", "fire_red_asr_aed"},
       "Model files do not match SenseVoice: model.onnx has no metadata value 'vocab_size'"},
      {{"sensevoice-small", "fire_red_asr_ctc"},
       "Model files do not match SenseVoice: model.onnx has no metadata value 'vocab_size'"},
      {{"sensevoice-small", "funasr_nano"},
       "Model files do not match SenseVoice: model.onnx has no metadata value 'vocab_size'"},
      {{"sensevoice-small", "qwen3_asr"},
       "Model files do not match SenseVoice: model.onnx has no metadata value 'vocab_size'"},
      {{"sensevoice-small", "whisper"},
       "Model files do not match SenseVoice: model.onnx has no metadata value 'vocab_size'"},
      {{"whisper-tiny", "cohere_transcribe"},
       "Model files do not match Whisper: tiny-encoder.onnx has no metadata value 'n_mels'"},
      {{"whisper-tiny", "fire_red_asr_aed"},
       "Model files do not match Whisper: tiny-encoder.onnx has no metadata value 'n_mels'"},
      {{"whisper-tiny", "fire_red_asr_ctc"},
       "Model files do not match Whisper: tiny-encoder.onnx has no metadata value 'n_mels'"},
      {{"whisper-tiny", "funasr_nano"},
       "Model files do not match Whisper: tiny-encoder.onnx has no metadata value 'n_mels'"},
      {{"whisper-tiny", "qwen3_asr"},
       "Model files do not match Whisper: tiny-encoder.onnx has no metadata value 'n_mels'"},
      {{"whisper-tiny", "sense_voice"},
       "Model files do not match Whisper: tiny-encoder.onnx has no metadata value 'n_mels'"},
  };
  testing::TempDir dir;
  RecognizerManager rm;
  for (const auto& target : FAMILIES) {
    for (const auto& source : FAMILIES) {
      SCOPED_TRACE(std::string(source.fixture) + " graphs as " + target.id);
      // Same layout as in the test above, but here the folder is filled from the target's own
      // fixture first, and only its graphs are replaced afterwards.
      const fs::path folder = dir / source.fixture / target.id;
      fs::create_directories(folder.parent_path());
      // Recursive, so that subfolders of a fixture come along too. Everything that is not a graph
      // stays the target's own, which leaves the graphs as the only possible reason for a refusal.
      fs::copy(FIXTURES / "models" / target.fixture, folder, fs::copy_options::recursive);
      const auto theirs = graphs(FIXTURES / "models" / source.fixture);
      const auto slots = graphs(folder);
      // Each graph name of the target receives one of the source's graphs, and surplus source
      // graphs are left out. With Whisper's graphs in the Qwen3 folder, tiny-decoder.onnx sorts
      // first and lands on conv_frontend.onnx, so the refusal lists the decoder's 6 inputs,
      // starting with tokens.
      for (std::size_t i = 0; i < slots.size(); ++i) {
        // The index wraps when the source has fewer graphs than the target has names: with two
        // graphs for three names the picks are 0, 1, 0. Every fixture therefore needs at least one
        // graph. The names already exist in the folder, so without overwrite_existing the copy
        // would throw.
        fs::copy_file(theirs[i % theirs.size()], slots[i], fs::copy_options::overwrite_existing);
      }
      auto st = rm.load_model(target.id, folder);
      // On the diagonal every graph is overwritten with itself, so this load shows that the
      // copying alone does not break a folder.
      if (&target == &source) {
        EXPECT_TRUE(st) << st.error();
        continue;
      }
      ASSERT_FALSE(st);
      EXPECT_FALSE(rm.is_loaded());
      // Seven families give 7 * 6 = 42 entries, and a pair without one makes the lookup throw. The
      // texts name the target's files, since the foreign graphs were stored under those names.
      EXPECT_EQ(st.error(), refusals.at({target.id, source.fixture}));
    }
  }
}

TEST(Recognizer, LongWhisperRecordingKeepsSpeechAfterThirtySeconds) {
  testing::TempDir dir;
  RecognizerManager rm;
  // The model is loaded before the observer is installed, so log lines from loading cannot become
  // the first captured line that is checked below.
  ASSERT_TRUE(rm.load_model("whisper-tiny", model_folder(dir, "whisper", "whisper-tiny")));
  std::vector<std::string> lines;
  // The observer writes into a local vector through a reference, so it must be removed before this
  // test returns. The message arrives as a view that owns nothing, hence the copy into a string.
  log::set_observer(
      [&](log::Level, std::string_view, std::string_view m) { lines.emplace_back(m); });
  auto text = rm.transcribe(audio("speech_after_30s.wav"), 16000);
  // Taken off before the first assertion after the decode: a failing ASSERT returns at once and
  // would leave the log calling into a vector that no longer exists.
  log::set_observer(nullptr);
  ASSERT_TRUE(text) << text.error();
  // The exact match shows two things: the speech in the later part is kept, and the part before it
  // adds no text or stray blanks of its own.
  EXPECT_EQ(*text, "Hello world.");
  ASSERT_FALSE(lines.empty());
  // 640000 samples at 16000 Hz are 40 seconds, more than the 30 second window Whisper works on,
  // hence two chunks.
  EXPECT_EQ(lines.front(),
            "Whisper long audio detected: splitting 640000 samples at 16000Hz into 2 chunks");
}

TEST(Recognizer, FailuresLeaveNothingLoaded) {
  testing::TempDir dir;
  RecognizerManager rm;
  // Without a model, samples give an error and not an empty text, which would look like silence.
  EXPECT_EQ(rm.transcribe(std::vector<float>(100, 0.f), 16000).error(), "No model loaded");
  ASSERT_TRUE(rm.load_model("sensevoice-a", model_folder(dir, "sense_voice", "sensevoice-a")));

  // A rate the library cannot resample from is refused before any decode.
  const std::pair<int, std::string> rates[] = {
      {0, "Invalid sample rate: 0"},
      {-16000, "Invalid sample rate: -16000"},
  };
  // Both rates are tried on the same loaded model, so the second round also shows that the first
  // refusal did no harm.
  for (const auto& [rate, error] : rates) {
    auto text = rm.transcribe(std::vector<float>(1600, 0.f), rate);
    ASSERT_FALSE(text) << rate;
    EXPECT_EQ(text.error(), error);
    EXPECT_TRUE(rm.is_loaded());  // a refused call keeps the model
  }

  // Neither folder exists. The capital W makes the first id unknown, so matching the family is
  // case-sensitive and its error comes up instead of a missing file. The second id does select
  // Whisper and fails on looking for the encoder.
  const std::pair<std::string, std::string> failures[] = {
      {"Whisper-large", "Unknown model type: Whisper-large"},
      {"whisper-missing", "Encoder file not found"},
  };
  for (const auto& [id, error] : failures) {
    // Loaded anew in each round, since the failure of the round before left nothing loaded.
    // Without it the second failure would have no model to drop, and the checks below would pass
    // without proving anything.
    ASSERT_TRUE(rm.load_model("sensevoice-a", dir / "sensevoice-a"));
    auto st = rm.load_model(id, dir / id);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), error);
    // A failed load does not fall back to the model that was there before: both the loaded state
    // and the model id are gone.
    EXPECT_FALSE(rm.is_loaded());
    EXPECT_FALSE(rm.current_model());
  }
  // Files the library refuses.
  fs::create_directories(dir / "sensevoice-bad");
  // The files carry the names SenseVoice looks for, so the load gets past the search for files and
  // fails on the content. The error is the general one about creating the recognizer, not a "do
  // not match" text.
  testing::write_text(dir / "sensevoice-bad" / "model.onnx", "not a model");
  testing::write_text(dir / "sensevoice-bad" / "tokens.txt", "a 0\n");
  EXPECT_EQ(rm.load_model("sensevoice-bad", dir / "sensevoice-bad").error(),
            "Failed to create recognizer");
  EXPECT_FALSE(rm.is_loaded());
}

// The flag that status and presses read without the lock: a model being replaced still counts,
// and the end of the load decides.
TEST(Recognizer, TheLoadedFlagKeepsItsAnswerThroughALoadAndTakesItsOutcome) {
  // Another thread's load is stopped halfway, so the two flags can be read at a known point inside
  // it. HeldLoadFolder does the stopping when the load opens tokens.txt, and the load goes on
  // after release.
  testing::TempDir dir;
  RecognizerManager rm;
  // Held as references, so each load() below reads the manager's current value. Both are taken
  // once and must stay valid across every load in this test.
  const auto& loaded = rm.loaded_flag();
  const auto& loading = rm.loading_flag();
  testing::HeldLoadFolder held(dir / "sensevoice-held", FIXTURES / "models" / "sense_voice");
  ASSERT_TRUE(held.created());
  model_folder(dir, "sense_voice", "sensevoice-a");
  model_folder(dir, "sense_voice", "sensevoice-b");

  // Runs one held load from start to failure. The argument is what the loaded flag said before the
  // load, which is also what it must still say while the load is stopped.
  const auto held_load = [&](bool loaded_before) {
    Status outcome;
    // Loading runs on its own thread because it blocks until release; on the test's thread it
    // would never get to the checks.
    std::thread load([&] { outcome = rm.load_model("sensevoice-held", dir / "sensevoice-held"); });
    const bool was_held = held.wait_until_held(std::chrono::seconds(30));
    // EXPECT and not ASSERT: leaving the lambda here would destroy a thread that has not been
    // joined, which ends the whole process. Release and join have to be reached even when the load
    // was never held.
    EXPECT_TRUE(was_held) << "the load never opened tokens.txt";
    EXPECT_TRUE(loading.load());
    // Called with true, this is the case of a model being replaced: it still counts as loaded
    // although the load of its successor is under way.
    EXPECT_EQ(loaded.load(), loaded_before);
    held.release();
    // The outcome is written by the other thread, so it may be read only after the join. The flags
    // are final by then as well.
    load.join();
    EXPECT_FALSE(outcome);
    EXPECT_FALSE(loading.load());
    // A held load is expected to fail, so the loaded flag ends up false even if it was true
    // before.
    EXPECT_FALSE(loaded.load());
  };

  held_load(false);  // from no model
  ASSERT_TRUE(rm.load_model("sensevoice-a", dir / "sensevoice-a"));
  EXPECT_TRUE(loaded.load());
  // Only the end of the switch is seen here: the flag is true again once load_model has returned.
  // What it says during a replacement is left to the held load below.
  ASSERT_TRUE(rm.load_model("sensevoice-b", dir / "sensevoice-b"));  // a switch
  EXPECT_TRUE(loaded.load());
  EXPECT_FALSE(loading.load());
  held_load(true);  // replacing a loaded model that then fails
  // The ordinary query has to agree with the flag after the failed replacement.
  EXPECT_FALSE(rm.is_loaded());
}

}  // namespace
}  // namespace quelvo::recognizer
