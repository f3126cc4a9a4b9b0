/*
 * Checks how the settings store loads, serves and saves config.json, using temporary folders and,
 * for some failing writes, a small disk that can be filled. The common path is to put bytes in
 * place, open a ModelManager, change a setting through it, then look at the raw file or at what a
 * second open reads back. The raw file is compared where its exact form matters, a reopened store
 * where the values do. Later tests change the file behind a running store, since a save has to
 * merge with what is on disk and must never lose an unreadable original.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include <functional>
#include <map>
#include <thread>

#include "log/log.h"
#include "model_manager/model_manager.h"
#include "prompts/prompts.h"
#include "testing/child_wait.h"
#include "testing/held_claim.h"
#include "testing/save_faults.h"
#include "testing/small_disk.h"
#include "testing/temp_dir.h"

namespace quelvo::model_manager {
namespace {

using testing::read_text;
using testing::SmallDisk;
using testing::TempDir;
using testing::write_text;

// config.json as a first start writes it on its first save.
constexpr std::string_view kDefaultFile = R"({
  "active_stt_model": null,
  "active_llm_model": null,
  "llm_polish_enabled": false,
  "llm_polish_prompt": null,
  "transcribe_prompt": null,
  "translate_prompt": null,
  "ask_prompt": null,
  "custom_hotkey": null,
  "transcribe_hotkey": null,
  "translate_hotkey": null,
  "ask_hotkey": null,
  "microphone_device": null,
  "translate_target_language": "",
  "onboarding_completed": false,
  "context_aware_enabled": false,
  "debug_tab_enabled": false
})";

// The default file with some values replaced (each value written as its JSON text).
std::string with_values(const std::map<std::string, std::string>& values) {
  // Swaps the text between a key and the next comma or line end. The offset of 4 covers two
  // quotes, the colon and the space: for "ask_prompt", 10 letters long, the value starts 14
  // characters after the opening quote. Stopping at a line end as well serves the last key, which
  // has no comma. This works because no default value contains a comma.
  std::string out(kDefaultFile);
  for (const auto& [key, json] : values) {
    auto at = out.find("\"" + key + "\": ");
    EXPECT_NE(at, std::string::npos) << key;
    auto value_at = at + key.size() + 4;
    auto end = out.find_first_of(",\n", value_at);
    out.replace(value_at, end - value_at, json);
  }
  return out;
}

TEST(SettingsFile, FirstStartHasDefaultsAndWritesNothingUntilAChange) {
  TempDir dir;
  auto mm = ModelManager::open(dir.path());
  // Opening creates the model folders but not the settings file, so a missing config.json still
  // means that nothing was ever changed.
  EXPECT_FALSE(std::filesystem::exists(mm->config_path()));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "models/stt"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "models/llm"));
  AppConfig c = mm->config();
  EXPECT_EQ(c, AppConfig{});
  // The stored field is empty, as the default file shows; the getter supplies "English". The
  // translate and ask hotkeys get their defaults in the same way, while the transcribe hotkey has
  // none and stays unset.
  EXPECT_EQ(mm->get_translate_target_language(), "English");
  EXPECT_EQ(mm->get_transcribe_prompt(), prompts::kDefaultTranscribePrompt);
  EXPECT_EQ(mm->get_translate_hotkey(), "fn+Shift");
  EXPECT_EQ(mm->get_ask_hotkey(), "fn+Ctrl");
  EXPECT_EQ(mm->get_transcribe_hotkey(), std::nullopt);
  mm->save_config();
  // The comparison is byte for byte, so key order, indentation and the absence of a final newline
  // are all part of the format.
  EXPECT_EQ(read_text(mm->config_path()), kDefaultFile);
}

// Each case names only the keys that should differ from the default file. Any other key a setter
// touches by accident therefore fails the comparison too.
TEST(SettingsFile, EverySetterWritesTheWholeFileExactly) {
  struct Case {
    const char* name;
    std::function<void(ModelManager&)> change;
    std::map<std::string, std::string> values;
  };
  const Case cases[] = {
      {"transcribe prompt mirrors legacy",
       [](ModelManager& m) { m.set_transcribe_prompt("  Be brief \"now\"\n"); },
       {{"llm_polish_prompt", R"("  Be brief \"now\"\n")"},
        {"transcribe_prompt", R"("  Be brief \"now\"\n")"}}},
      {"blank transcribe prompt clears both",
       [](ModelManager& m) {
         // A real value goes in first, so that the blank one has something to clear in both the
         // new key and the legacy one. The empty list of changes then means the plain default
         // file.
         m.set_transcribe_prompt("x");
         m.set_transcribe_prompt(" \t ");
       },
       {}},
      {"translate prompt",
       [](ModelManager& m) { m.set_translate_prompt("Übersetze 日本"); },
       {{"translate_prompt", "\"Übersetze 日本\""}}},
      {"ask prompt",
       [](ModelManager& m) { m.set_ask_prompt("ask\\it"); },
       {{"ask_prompt", R"("ask\\it")"}}},
      {"transcribe hotkey mirrors legacy",
       [](ModelManager& m) { m.set_transcribe_hotkey("fn+Alt"); },
       {{"custom_hotkey", "\"fn+Alt\""}, {"transcribe_hotkey", "\"fn+Alt\""}}},
      {"translate hotkey empty text kept",
       [](ModelManager& m) { m.set_translate_hotkey(""); },
       {{"translate_hotkey", "\"\""}}},
      {"ask hotkey",
       [](ModelManager& m) { m.set_ask_hotkey("Ctrl+Shift+K"); },
       {{"ask_hotkey", "\"Ctrl+Shift+K\""}}},
      {"microphone trimmed",
       [](ModelManager& m) { m.set_microphone_device("  USB Mic \u00a0"); },
       {{"microphone_device", "\"USB Mic\""}}},
      {"microphone blank is none", [](ModelManager& m) { m.set_microphone_device("   "); }, {}},
      {"target language trimmed",
       [](ModelManager& m) { m.set_translate_target_language(" French "); },
       {{"translate_target_language", "\"French\""}}},
      {"target language unsupported",
       [](ModelManager& m) { m.set_translate_target_language("french"); },
       {{"translate_target_language", "\"English\""}}},
      {"active models unchecked",
       [](ModelManager& m) {
         // Unlike the target language, model names are stored as given: a path-like name and an
         // empty one both reach the file.
         m.set_active_stt_model("sense voice/..");
         m.set_active_llm_model("");
       },
       {{"active_stt_model", R"("sense voice/..")"}, {"active_llm_model", R"("")"}}},
      {"flags",
       [](ModelManager& m) {
         m.update([](AppConfig& c) {
           c.llm_polish_enabled = true;
           c.onboarding_completed = true;
           c.context_aware_enabled = true;
           c.debug_tab_enabled = true;
         });
       },
       {{"llm_polish_enabled", "true"},
        {"onboarding_completed", "true"},
        {"context_aware_enabled", "true"},
        {"debug_tab_enabled", "true"}}},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case keeps changes from an earlier case out of the expected file.
    TempDir dir;
    auto mm = ModelManager::open(dir.path());
    c.change(*mm);
    EXPECT_EQ(read_text(mm->config_path()), with_values(c.values)) << c.name;
    // What was written loads back to the same record.
    EXPECT_EQ(ModelManager::open(dir.path())->config(), mm->config()) << c.name;
  }
}

TEST(SettingsFile, GettersFallBackThroughLegacyKeysAndDefaults) {
  TempDir dir;
  write_text(dir / "config.json",
             R"({"llm_polish_prompt": "legacy prompt", "custom_hotkey": "fn+Alt",
                 "translate_target_language": "  French ", "microphone_device": "  "})");
  auto mm = ModelManager::open(dir.path());
  // The file has no transcribe_prompt, so the getter falls back to llm_polish_prompt. The hotkey
  // falls back to custom_hotkey in the same way.
  EXPECT_EQ(mm->get_transcribe_prompt(), "legacy prompt");
  EXPECT_EQ(mm->get_transcribe_hotkey(), "fn+Alt");
  EXPECT_EQ(mm->get_translate_target_language(), "  French ");  // reported unchanged
  // A microphone made only of spaces counts as none, while the language above is returned with its
  // spaces.
  EXPECT_EQ(mm->get_microphone_device(), std::nullopt);
  EXPECT_EQ(mm->get_ask_prompt(), prompts::kDefaultAskPrompt);
  // Clearing has to empty custom_hotkey as well. Otherwise the getter would fall back to it and
  // still answer "fn+Alt".
  mm->set_transcribe_hotkey(std::nullopt);
  EXPECT_EQ(mm->get_transcribe_hotkey(), std::nullopt);
  mm->set_translate_hotkey(std::nullopt);
  EXPECT_EQ(mm->get_translate_hotkey(), "fn+Shift");
}

TEST(SettingsFile, UsableFileTakesMissingKeyDefaults) {
  TempDir dir;
  // A key the store does not know may appear twice without harm. A repeated known key makes the
  // file unusable, as the next test shows.
  write_text(dir / "config.json", R"({"extra": [1, 2], "extra": 3, "ask_prompt": null})");
  auto mm = ModelManager::open(dir.path());
  AppConfig c = mm->config();
  // Two sets of defaults exist. With no file this flag is false and the language is empty; a
  // usable file that lacks the keys gets true and "English".
  EXPECT_TRUE(c.context_aware_enabled);  // missing key in a usable file
  EXPECT_EQ(c.translate_target_language, "English");
  EXPECT_EQ(mm->take_load_warning(), std::nullopt);
  mm->save_config();
  EXPECT_EQ(read_text(mm->config_path()).find("extra"), std::string::npos);  // dropped on save
}

TEST(SettingsFile, UnusableFilesGiveNoFileDefaultsAndAreKeptAside) {
  using namespace std::string_literals;
  // Each text breaks one rule, and one broken rule rejects the whole file. The last entry needs
  // the string literal suffix, because a plain literal converted to std::string would end at its
  // first NUL and become a valid file.
  const std::string unusable[] = {
      R"({"llm_polish_enabled": true, "llm_polish_enabled": false})",  // duplicate key
      R"({"llm_polish_enabled": null})",                               // null flag
      R"({"translate_target_language": null})",
      R"({"ask_prompt": 5, "onboarding_completed": true})",  // wrong type
      R"({"onboarding_completed": "true"})",
      "[1, 2]",
      "{\"ask_prompt\": \"x\"} trailing",
      "{\"ask_prompt\": \"\xff\"}",
      "",
      // Damaged from a NUL on: the valid start must not stand for the whole file.
      "{\"ask_prompt\": \"x\"}\0\0\0\0, \"debug_tab_enabled\": true}"s,
  };
  for (const std::string& text : unusable) {
    TempDir dir;
    write_text(dir / "config.json", text);
    auto mm = ModelManager::open(dir.path());
    // Nothing is salvaged from a rejected file: a readable ask_prompt beside a bad part is
    // dropped, and the settings equal those of a start without a file.
    EXPECT_EQ(mm->config(), AppConfig{}) << text;
    auto warning = mm->take_load_warning();
    ASSERT_TRUE(warning) << text;
    EXPECT_NE(warning->find("config.json.unreadable"), std::string::npos);
    // The copy must match byte for byte, including invalid UTF-8, NULs and even an empty file.
    EXPECT_EQ(read_text(dir / "config.json.unreadable"), text);
    // The settings window is told once, with the place of the copy.
    auto notice = mm->take_file_notice();
    ASSERT_TRUE(notice) << text;
    EXPECT_EQ(notice->kept, dir / "config.json.unreadable");
    EXPECT_EQ(notice->message,
              "Quelvo couldn't read its settings file, so the default settings are in use. The "
              "old file was kept as " +
                  (dir / "config.json.unreadable").string() + ".");
    // Taking the notice clears it, so a second call has nothing to show.
    EXPECT_FALSE(mm->take_file_notice());
    EXPECT_TRUE(mm->set_ask_prompt("new"));  // the next save replaces the file; the copy survives
    EXPECT_EQ(read_text(dir / "config.json.unreadable"), text);
  }
  TempDir fine;
  write_text(fine / "config.json", kDefaultFile);
  EXPECT_FALSE(ModelManager::open(fine.path())->take_file_notice());
}

// The old key fills in only when active_stt_model is missing or null. An empty text is taken over
// like any other, a number is ignored.
TEST(SettingsFile, LegacyActiveModelIsTakenOverOnlyWhenNoSpeechModelIsSet) {
  struct Case {
    const char* file;
    std::optional<std::string> active;
  };
  const Case cases[] = {
      {R"({"active_model": "whisper-tiny"})", "whisper-tiny"},
      {R"({"active_model": "whisper-tiny", "active_stt_model": null})", "whisper-tiny"},
      {R"({"active_model": "", "active_stt_model": null})", ""},
      {R"({"active_model": "old", "active_stt_model": "new"})", "new"},
      {R"({"active_model": 7})", std::nullopt},
      {R"({"active_model": "old", "debug_tab_enabled": null})", "old"},  // unusable, still taken
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_text(dir / "config.json", c.file);
    auto mm = ModelManager::open(dir.path());
    EXPECT_EQ(mm->config().active_stt_model, c.active) << c.file;
    mm->save_config();
    // The quotes are part of the search, so active_stt_model does not match. The legacy key has to
    // vanish with the first save.
    EXPECT_EQ(read_text(mm->config_path()).find("\"active_model\""), std::string::npos);
  }
}

// Every setter of the store, with what it leaves in memory.
struct Setter {
  const char* name;
  std::function<Status(ModelManager&)> set;
  // Compares with the value after the setter's own clean-up, so " Mic " is expected as "Mic".
  std::function<bool(const AppConfig&)> took;
};
// The setters change different fields, so their effects add up when run one after another and can
// all be checked together at the end. The list is a function static, which keeps the returned
// reference valid.
const std::vector<Setter>& every_setter() {
  static const std::vector<Setter> setters = {
      {"set_transcribe_prompt", [](ModelManager& m) { return m.set_transcribe_prompt("t"); },
       [](const AppConfig& c) { return c.transcribe_prompt == "t" && c.llm_polish_prompt == "t"; }},
      {"set_translate_prompt", [](ModelManager& m) { return m.set_translate_prompt("tr"); },
       [](const AppConfig& c) { return c.translate_prompt == "tr"; }},
      {"set_ask_prompt", [](ModelManager& m) { return m.set_ask_prompt("kept"); },
       [](const AppConfig& c) { return c.ask_prompt == "kept"; }},
      {"set_transcribe_hotkey", [](ModelManager& m) { return m.set_transcribe_hotkey("fn+Alt"); },
       [](const AppConfig& c) { return c.transcribe_hotkey == "fn+Alt"; }},
      {"set_translate_hotkey", [](ModelManager& m) { return m.set_translate_hotkey("Ctrl+T"); },
       [](const AppConfig& c) { return c.translate_hotkey == "Ctrl+T"; }},
      {"set_ask_hotkey", [](ModelManager& m) { return m.set_ask_hotkey("Ctrl+K"); },
       [](const AppConfig& c) { return c.ask_hotkey == "Ctrl+K"; }},
      {"set_microphone_device", [](ModelManager& m) { return m.set_microphone_device(" Mic "); },
       [](const AppConfig& c) { return c.microphone_device == "Mic"; }},
      {"set_translate_target_language",
       [](ModelManager& m) { return m.set_translate_target_language("German"); },
       [](const AppConfig& c) { return c.translate_target_language == "German"; }},
      {"set_active_stt_model", [](ModelManager& m) { return m.set_active_stt_model("stt"); },
       [](const AppConfig& c) { return c.active_stt_model == "stt"; }},
      {"set_active_llm_model", [](ModelManager& m) { return m.set_active_llm_model("llm"); },
       [](const AppConfig& c) { return c.active_llm_model == "llm"; }},
      {"update",
       [](ModelManager& m) { return m.update([](AppConfig& c) { c.debug_tab_enabled = true; }); },
       [](const AppConfig& c) { return c.debug_tab_enabled; }},
  };
  return setters;
}

TEST(SettingsFile, FailedSavesAreLoggedAndAnsweredAndKeepTheValueInMemory) {
  SmallDisk disk(64 * 1024);
  TempDir dir;
  namespace fs = std::filesystem;
  int n = 0;
  for (const auto& fault : testing::save_faults(disk)) {
    SCOPED_TRACE(fault.name);
    // The cases on a disk of their own come last: what ran before still counts.
    if (fault.needs_disk && !disk.available()) GTEST_SKIP() << disk.why();
    // Each fault gets a folder of its own, so damage from one cannot reach the next.
    const fs::path data = dir / std::to_string(n++);
    fs::create_directories(data);
    auto mm = ModelManager::open(data);
    // One good save comes before the fault, so what follows tests replacing an existing file.
    ASSERT_TRUE(mm->set_ask_prompt("before"));
    fault.spoil(data);
    for (const auto& setter : every_setter()) {
      SCOPED_TRACE(setter.name);
      std::vector<std::string> errors;
      // Collects only messages of level Error, to show below that a failed save logs exactly one.
      log::set_observer([&](log::Level level, std::string_view, std::string_view message) {
        if (level == log::Level::Error) errors.emplace_back(message);
      });
      auto saved = setter.set(*mm);
      // The observer comes off before the assertions. It refers to the local errors vector, and a
      // fatal assertion leaves the function, which would leave the observer pointing at a
      // destroyed object.
      log::set_observer(nullptr);
      ASSERT_FALSE(saved);
      // The caller gets a sentence with the path and the reason, while the log line checked below
      // starts with different words.
      EXPECT_TRUE(saved.error().starts_with("Couldn't save the settings to " +
                                            (data / "config.json").string() + ": "))
          << saved.error();
      EXPECT_NE(saved.error().find(fault.reason), std::string::npos) << saved.error();
      EXPECT_TRUE(setter.took(mm->config())) << "the change holds in memory";
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(errors[0].starts_with("Failed to save settings to ")) << errors[0];
    }
    // No temporary files are left behind, and the next save that can be made writes it all.
    for (const fs::path& folder : {data, testing::settings_on_disk(disk, data)}) {
      // Iterating over a folder that does not exist would throw, and some faults may leave one of
      // the two absent.
      if (!fs::exists(folder)) continue;
      for (const auto& e : fs::directory_iterator(folder)) {
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
      }
    }
    fault.mend(data);
    // No setter runs again here. This single save has to write every change that so far lived only
    // in memory.
    ASSERT_TRUE(mm->save_config());
    auto reopened = ModelManager::open(data);
    for (const auto& setter : every_setter()) {
      EXPECT_TRUE(setter.took(reopened->config())) << setter.name;
    }
  }
}

TEST(SettingsFile, AnUnusableFileIsCopiedAsideWholeOrNotReplacedOnAFullDisk) {
  SmallDisk disk(256 * 1024);
  if (!disk.available()) GTEST_SKIP() << disk.why();
  // Larger than the room left, so a copy can only be partial.
  const std::string damaged =
      R"({"ask_prompt": ")" + std::string(40 * 1024, 'a') + R"(", "llm_polish_enabled": "yes"})";
  // The file is written while the disk still has room, and only then is the disk filled. The text
  // is over 40 KiB, and its flag given as "yes" makes it unusable.
  write_text(disk / "config.json", damaged);
  disk.fill(8 * 1024);
  auto mm = ModelManager::open(disk.path());
  EXPECT_EQ(mm->config(), AppConfig{});
  for (const auto& e : std::filesystem::directory_iterator(disk.path())) {
    // The dot at the end of the search text matches copies and temporary files but not config.json
    // itself.
    EXPECT_EQ(e.path().filename().string().find("config.json."), std::string::npos)
        << "no short copy and no temporary file: " << e.path();
  }
  auto notice = mm->take_file_notice();
  ASSERT_TRUE(notice);
  // No copy exists, so the notice carries no path and its message points to the original instead.
  EXPECT_EQ(notice->kept, std::nullopt);
  EXPECT_TRUE(notice->message.starts_with(
      "Quelvo couldn't read its settings file, so the default settings are in use. The old file "
      "stays untouched at " +
      (disk / "config.json").string() + ": it could not be copied aside ("))
      << notice->message;
  // While no copy can be made the only good copy is not replaced, and the change is kept in
  // memory.
  auto saved = mm->set_ask_prompt("new");
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("could not be kept aside"), std::string::npos) << saved.error();
  // Saving is refused because replacing the file would destroy the only copy of the user's text.
  EXPECT_EQ(read_text(disk / "config.json"), damaged);
  EXPECT_EQ(mm->get_ask_prompt(), "new");
  // Once there is room the copy is made first, whole, then the file is replaced.
  disk.empty();
  ASSERT_TRUE(mm->set_ask_prompt("newer"));
  EXPECT_EQ(read_text(disk / "config.json.unreadable"), damaged);
  EXPECT_EQ(ModelManager::open(disk.path())->get_ask_prompt(), "newer");
}

// Eight threads make 200 saves and any of them may come last, so no fixed value can be expected.
// What must hold is that the file matches memory: an older state written after a newer one would
// break that.
TEST(SettingsFile, ConcurrentSavesEndWithTheNewestSettings) {
  TempDir dir;
  auto mm = ModelManager::open(dir.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, because the loop changes t while the threads start.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) mm->set_ask_prompt(fmt::format("prompt {} {}", t, i));
    });
  }
  for (auto& th : threads) th.join();
  auto reloaded = ModelManager::open(dir.path());
  EXPECT_EQ(reloaded->config(), mm->config());
}

// A change of config.json made outside this run (by hand, by another instance) is taken in at
// the next save, with this run's own change on top, and both are served after a restart.
TEST(SettingsFile, AFileChangedOutsideTheRunIsTakenInAtTheNextSave) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path file = dir / "config.json";
  auto mm = ModelManager::open(dir.path());
  ASSERT_TRUE(mm->set_ask_prompt("from the window"));
  ASSERT_TRUE(mm->set_transcribe_prompt("window transcribe"));

  // Edited by hand in place: the same inode, the same size and the same time as before, so only
  // the content tells.
  std::string edited = read_text(file);
  // Kept so that it can be put back after the edit, since writing the file changes it.
  const auto time = fs::last_write_time(file);
  auto replace = [&](std::string_view from, std::string_view to) {
    // Equal lengths keep the file size the same. A failure here leaves only the lambda, not the
    // test.
    ASSERT_EQ(from.size(), to.size());
    ASSERT_NE(edited.find(from), std::string::npos) << from;
    // The loop is needed because the transcribe prompt stands in the file twice, under its own key
    // and under llm_polish_prompt. It ends because the new text never contains the old one.
    for (auto at = edited.find(from); at != std::string::npos; at = edited.find(from)) {
      edited.replace(at, from.size(), to);
    }
  };
  replace(R"("from the window")", R"("FROM THE WINDOW")");
  replace(R"("window transcribe")", R"("hand transcribe!!")");
  write_text(file, edited);
  fs::last_write_time(file, time);
  // This run's change wins where both changed a setting.
  ASSERT_TRUE(mm->set_transcribe_prompt("newest transcribe"));
  EXPECT_EQ(mm->get_ask_prompt(), "FROM THE WINDOW") << "served in this run too";
  // Checks both the running store and a freshly opened one, so memory and file have to agree.
  for (const auto& m : {mm, ModelManager::open(dir.path())}) {
    EXPECT_EQ(m->get_ask_prompt(), "FROM THE WINDOW");
    EXPECT_EQ(m->get_transcribe_prompt(), "newest transcribe");
  }

  // Replaced whole, as an editor saves, with settings of its own.
  write_text(file, with_values({{"translate_prompt", R"("hand translate")"},
                                {"debug_tab_enabled", "true"},
                                {"translate_target_language", R"("French")"}}));
  // Setting an unrelated value is what makes the running store read the replaced file.
  ASSERT_TRUE(mm->set_translate_hotkey("fn+Alt"));
  for (const auto& m : {mm, ModelManager::open(dir.path())}) {
    EXPECT_EQ(m->get_translate_prompt(), "hand translate");
    EXPECT_TRUE(m->config().debug_tab_enabled);
    EXPECT_EQ(m->get_translate_target_language(), "French");
    EXPECT_EQ(m->get_translate_hotkey(), "fn+Alt");
    // The hand edit dropped the prompts: taken as the file now is.
    EXPECT_EQ(m->get_ask_prompt(), prompts::kDefaultAskPrompt);
  }
  // Hand edits that parse are merged and not treated as damage, so no copy is set aside.
  EXPECT_FALSE(fs::exists(dir / "config.json.unreadable"));
}

TEST(SettingsFile, AFileMendedByHandAfterTheNoticeIsTakenAsItNowIs) {
  TempDir dir;
  const std::string damaged = R"({"ask_prompt": "mine", "debug_tab_enabled": tru)";
  write_text(dir / "config.json", damaged);
  auto mm = ModelManager::open(dir.path());
  ASSERT_TRUE(mm->take_file_notice());
  EXPECT_EQ(mm->config(), AppConfig{});
  // The user mends the file, then changes a setting in the window.
  write_text(dir / "config.json",
             with_values({{"ask_prompt", R"("mine")"}, {"debug_tab_enabled", "true"}}));
  // The store still holds defaults from the failed load. Writing those would wipe the mended
  // prompt, so the save has to read the file again first.
  ASSERT_TRUE(mm->set_translate_target_language("Korean"));
  for (const auto& m : {mm, ModelManager::open(dir.path())}) {
    EXPECT_EQ(m->get_ask_prompt(), "mine");
    EXPECT_TRUE(m->config().debug_tab_enabled);
    EXPECT_EQ(m->get_translate_target_language(), "Korean");
  }
  // The copy was made when the store opened, and mending the file later does not touch it.
  EXPECT_EQ(read_text(dir / "config.json.unreadable"), damaged);
}

TEST(SettingsFile, AFileDamagedOutsideTheRunIsKeptAsideBeforeTheNextSave) {
  TempDir dir;
  auto mm = ModelManager::open(dir.path());
  ASSERT_TRUE(mm->set_ask_prompt("in use"));
  const std::string damaged = R"({"ask_prompt": "half an edi)";
  write_text(dir / "config.json", damaged);
  // The save succeeds although the file on disk is broken. Unlike at start-up, the store holds
  // good settings in memory, so these are written and not the defaults.
  ASSERT_TRUE(mm->set_translate_prompt("changed"));
  EXPECT_EQ(read_text(dir / "config.json.unreadable"), damaged);
  auto reopened = ModelManager::open(dir.path());
  EXPECT_EQ(reopened->get_ask_prompt(), "in use");
  EXPECT_EQ(reopened->get_translate_prompt(), "changed");
  // The file was replaced by a valid one, so the next start has nothing to report.
  EXPECT_FALSE(reopened->take_file_notice());
}

TEST(SettingsFile, TwoInstancesOnOneFolderKeepEachOthersChanges) {
  TempDir dir;
  // Both stores open before either saves, so each starts from the same empty state and can learn
  // of the other's changes only through the file.
  auto first = ModelManager::open(dir.path());
  auto second = ModelManager::open(dir.path());
  ASSERT_TRUE(first->set_ask_prompt("first"));
  ASSERT_TRUE(second->set_translate_prompt("second"));
  ASSERT_TRUE(first->set_microphone_device("Desk"));
  ASSERT_TRUE(second->set_ask_hotkey("Ctrl+K"));
  // The ask hotkey is left out of this loop: the second store saved it after the first one's last
  // save, so the first has not read it yet. It is checked on a fresh open below.
  for (const auto& m : {first, second, ModelManager::open(dir.path())}) {
    EXPECT_EQ(m->get_ask_prompt(), "first");
    EXPECT_EQ(m->get_translate_prompt(), "second");
    EXPECT_EQ(m->get_microphone_device(), "Desk");
  }
  EXPECT_EQ(ModelManager::open(dir.path())->get_ask_hotkey(), "Ctrl+K");
}

TEST(SettingsFile, EverySaveReplacesTheFileWholeNeverInPlace) {
  TempDir dir;
  auto mm = ModelManager::open(dir.path());
  // Puts a complete file in place before the reader starts, so the reader does not meet a missing
  // one.
  mm->save_config();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  // Reads and parses without pause while the main thread saves. A half-written file would not
  // parse and would be counted.
  std::thread reader([&] {
    while (!stop) {
      auto text = read_text(dir / "config.json");
      if (parse_config(text).error) ++torn;
    }
  });
  // The test later asks for more than one inode and not for one per save, since a file system may
  // reuse the number of a file that was just replaced.
  std::set<ino_t> inodes;
  for (int i = 0; i < 50; ++i) {
    // The prompt grows from 1000 to 5900 characters, so every save changes the length of the file.
    mm->set_ask_prompt(std::string(static_cast<std::size_t>(1000 + i * 100), 'p'));
    struct stat st {};
    ASSERT_EQ(::stat(mm->config_path().c_str(), &st), 0);
    inodes.insert(st.st_ino);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0) << "a reader saw a partly written settings file";
  // A file written in place keeps its inode; every save here renames a new file over it.
  EXPECT_GT(inodes.size(), 1u);
}

TEST(SettingsFile, SettingsCacheAndKeptCopiesAreOwnerOnlyWhateverTheUmask) {
  TempDir dir;
  // Makes the file unusable so that opening it also creates the kept copy, the third file checked.
  write_text(dir / "config.json", "not json");
  // With a mask of zero the system removes no permission bits, so 0600 must come from the code
  // that creates the files. The mask belongs to the whole process and is put back afterwards.
  const mode_t old_mask = ::umask(0);
  auto mm = ModelManager::open(dir.path());
  mm->set_ask_prompt("private");
  save_models_cache(dir.path(), "[]");
  ::umask(old_mask);
  for (const char* name : {"config.json", "models_cache.json", "config.json.unreadable"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST(SettingsFile, StartUpRemovesOnlyItsOwnStaleTemporaryFiles) {
  TempDir dir;
  // The id of a process that has ended.
  const pid_t gone = quelvo::testing::ended_process_id();
  ASSERT_GT(gone, 0);
  const std::string dead = std::to_string(gone);
  const std::string live = std::to_string(::getpid());
  // A stale name carries the id of an ended process and then a counter or suffix. The last entry
  // is a file inside an unpack folder, which must go along with the folder.
  const std::vector<std::string> stale = {
      "config.json.tmp-" + dead + "-0", "config.json.tmp-" + dead + "-17",
      "models_cache.json.tmp-" + dead + "-3", "models/.unpack-" + dead + "-a1B2c3/part"};
  // Each name misses one condition: a claimed file of a living process, no process id, no counter,
  // a file the store does not own, or an unpack folder one level too deep. The claimed name must
  // stay first, because front() is used below.
  const std::vector<std::string> kept = {
      "config.json.tmp-" + live + "-0",  // a running save (claimed below)
      "config.json.tmp-notes",          "config.json.tmp-" + dead,
      "notes.json.tmp-" + dead + "-1",  "models/stt/.unpack-" + dead + "-a1B2c3",
      "config.json.unreadable"};
  for (const auto& name : stale) write_text(dir / name, "x");
  for (const auto& name : kept) write_text(dir / name, "x");
  // Held while the store opens, so the clean-up meets a temporary file that is in use.
  quelvo::testing::HeldClaim saving(dir / kept.front());
  ModelManager::open(dir.path());
  for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  EXPECT_FALSE(std::filesystem::exists(dir / ("models/.unpack-" + dead + "-a1B2c3")));
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
}

TEST(SettingsFile, ALinkedSettingsFileIsWrittenThroughToItsTarget) {
  TempDir dir;
  write_text(dir / "dotfiles" / "quelvo.json", R"({"ask_prompt": "old"})");
  std::filesystem::create_directories(dir / "data");
  // The relative target is resolved from the folder holding the link, so it starts in data and
  // leads to dotfiles.
  std::filesystem::create_symlink("../dotfiles/quelvo.json", dir / "data" / "config.json");
  auto mm = ModelManager::open(dir / "data");
  EXPECT_EQ(mm->get_ask_prompt(), "old");
  mm->set_ask_prompt("new");
  // Renaming a new file over the link itself would turn it into a regular file and leave the
  // target with the old settings.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "data" / "config.json"));
  EXPECT_EQ(ModelManager::open(dir / "data")->get_ask_prompt(), "new");
  EXPECT_EQ(parse_config(read_text(dir / "dotfiles" / "quelvo.json")).config.ask_prompt, "new");
  // A temporary file could be left beside the link or beside its target, so both folders are
  // searched.
  for (const auto& folder : {dir / "data", dir / "dotfiles"}) {
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
  }
}

TEST(SettingsFile, EachUnusableFileIsKeptUnderItsOwnName) {
  TempDir dir;
  struct Launch {
    const char* file;
    const char* kept_as;
  };
  // The order matters, as each launch meets the copies left by those before it. A new text takes
  // the next free number, while a text already kept uses its existing copy.
  const Launch launches[] = {
      {"first [", "config.json.unreadable"},
      {"second {", "config.json.unreadable.1"},
      {"second {", "config.json.unreadable.1"},  // the same bytes again: no new copy
      {"third", "config.json.unreadable.2"},
  };
  for (const auto& l : launches) {
    write_text(dir / "config.json", l.file);
    auto warning = ModelManager::open(dir.path())->take_load_warning();
    ASSERT_TRUE(warning) << l.file;
    // The closing quote is part of the search. Without it the plain name would also be found
    // inside a path ending in ".1".
    EXPECT_NE(warning->find((dir / l.kept_as).string() + "\""), std::string::npos) << *warning;
    EXPECT_EQ(read_text(dir / l.kept_as), l.file);
  }
  EXPECT_EQ(read_text(dir / "config.json.unreadable"), "first [");
  // Four launches leave three copies, because the repeated text made none.
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json.unreadable.3"));
}

TEST(TargetLanguages, NineNamesComparedWhole) {
  EXPECT_EQ(kTargetLanguages.size(), 9u);
  EXPECT_EQ(kTargetLanguages[0], "English");
  for (auto name : kTargetLanguages) EXPECT_TRUE(is_supported_translate_target_language(name));
  // The check itself neither ignores case nor trims. The setter trims first, which is why it
  // accepts " French " while "French " fails here.
  for (const char* name : {"english", "French ", "Chinese", "Portuguese", ""}) {
    EXPECT_FALSE(is_supported_translate_target_language(name)) << name;
  }
}

}  // namespace
}  // namespace quelvo::model_manager
