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
  EXPECT_FALSE(std::filesystem::exists(mm->config_path()));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "models/stt"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "models/llm"));
  AppConfig c = mm->config();
  EXPECT_EQ(c, AppConfig{});
  EXPECT_EQ(mm->get_translate_target_language(), "English");
  EXPECT_EQ(mm->get_transcribe_prompt(), prompts::kDefaultTranscribePrompt);
  EXPECT_EQ(mm->get_translate_hotkey(), "fn+Shift");
  EXPECT_EQ(mm->get_ask_hotkey(), "fn+Ctrl");
  EXPECT_EQ(mm->get_transcribe_hotkey(), std::nullopt);
  mm->save_config();
  EXPECT_EQ(read_text(mm->config_path()), kDefaultFile);
}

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
  EXPECT_EQ(mm->get_transcribe_prompt(), "legacy prompt");
  EXPECT_EQ(mm->get_transcribe_hotkey(), "fn+Alt");
  EXPECT_EQ(mm->get_translate_target_language(), "  French ");  // reported unchanged
  EXPECT_EQ(mm->get_microphone_device(), std::nullopt);
  EXPECT_EQ(mm->get_ask_prompt(), prompts::kDefaultAskPrompt);
  mm->set_transcribe_hotkey(std::nullopt);
  EXPECT_EQ(mm->get_transcribe_hotkey(), std::nullopt);
  mm->set_translate_hotkey(std::nullopt);
  EXPECT_EQ(mm->get_translate_hotkey(), "fn+Shift");
}

TEST(SettingsFile, UsableFileTakesMissingKeyDefaults) {
  TempDir dir;
  write_text(dir / "config.json", R"({"extra": [1, 2], "extra": 3, "ask_prompt": null})");
  auto mm = ModelManager::open(dir.path());
  AppConfig c = mm->config();
  EXPECT_TRUE(c.context_aware_enabled);  // missing key in a usable file
  EXPECT_EQ(c.translate_target_language, "English");
  EXPECT_EQ(mm->take_load_warning(), std::nullopt);
  mm->save_config();
  EXPECT_EQ(read_text(mm->config_path()).find("extra"), std::string::npos);  // dropped on save
}

TEST(SettingsFile, UnusableFilesGiveNoFileDefaultsAndAreKeptAside) {
  const char* unusable[] = {
      R"({"llm_polish_enabled": true, "llm_polish_enabled": false})",  // duplicate key
      R"({"llm_polish_enabled": null})",                               // null flag
      R"({"translate_target_language": null})",
      R"({"ask_prompt": 5, "onboarding_completed": true})",  // wrong type
      R"({"onboarding_completed": "true"})",
      "[1, 2]",
      "{\"ask_prompt\": \"x\"} trailing",
      "{\"ask_prompt\": \"\xff\"}",
      "",
  };
  for (const char* text : unusable) {
    TempDir dir;
    write_text(dir / "config.json", text);
    auto mm = ModelManager::open(dir.path());
    EXPECT_EQ(mm->config(), AppConfig{}) << text;
    auto warning = mm->take_load_warning();
    ASSERT_TRUE(warning) << text;
    EXPECT_NE(warning->find("config.json.unreadable"), std::string::npos);
    EXPECT_EQ(read_text(dir / "config.json.unreadable"), text);
    // The settings window is told once, with the place of the copy.
    auto notice = mm->take_file_notice();
    ASSERT_TRUE(notice) << text;
    EXPECT_EQ(notice->kept, dir / "config.json.unreadable");
    EXPECT_EQ(notice->message,
              "Quelvo couldn't read its settings file, so the default settings are in use. The "
              "old file was kept as " +
                  (dir / "config.json.unreadable").string() + ".");
    EXPECT_FALSE(mm->take_file_notice());
    EXPECT_TRUE(mm->set_ask_prompt("new"));  // the next save replaces the file; the copy survives
    EXPECT_EQ(read_text(dir / "config.json.unreadable"), text);
  }
  TempDir fine;
  write_text(fine / "config.json", kDefaultFile);
  EXPECT_FALSE(ModelManager::open(fine.path())->take_file_notice());
}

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
    EXPECT_EQ(read_text(mm->config_path()).find("\"active_model\""), std::string::npos);
  }
}

TEST(SettingsFile, FailedSavesAreLoggedAndAnsweredAndKeepTheValueInMemory) {
  SmallDisk disk(64 * 1024);
  TempDir dir;
  struct Case {
    const char* name;
    bool on_small_disk;
    std::function<void(const std::filesystem::path& data)> spoil;
    std::function<void(const std::filesystem::path& data)> mend;
    const char* reason;
  };
  namespace fs = std::filesystem;
  const Case cases[] = {
      // A folder in the file's place makes the rename fail, whoever runs the test.
      {"a folder in its place", false,
       [](const fs::path& d) { fs::create_directories(d / "config.json" / "x"); },
       [](const fs::path& d) { fs::remove_all(d / "config.json"); }, "Is a directory"},
      {"a link into a missing folder", false,
       [](const fs::path& d) { fs::create_symlink("gone/config.json", d / "config.json"); },
       [](const fs::path& d) { fs::create_directories(d / "gone"); }, "No such file or directory"},
      {"a full disk", true, [&](const fs::path&) { disk.fill(); },
       [&](const fs::path&) { disk.empty(); }, "No space left on device"},
      {"a read-only folder", true, [&](const fs::path&) { ASSERT_TRUE(disk.set_read_only(true)); },
       [&](const fs::path&) { ASSERT_TRUE(disk.set_read_only(false)); }, "Read-only file system"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases on a disk of their own come last: what ran before still counts.
    if (c.on_small_disk && !disk.available()) GTEST_SKIP() << disk.why();
    const fs::path data = (c.on_small_disk ? disk.path() : dir.path()) / std::to_string(n++);
    fs::create_directories(data);
    auto mm = ModelManager::open(data);
    c.spoil(data);
    std::vector<std::string> errors;
    log::set_observer([&](log::Level level, std::string_view, std::string_view message) {
      if (level == log::Level::Error) errors.emplace_back(message);
    });
    auto saved = mm->set_ask_prompt("kept");
    log::set_observer(nullptr);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("Couldn't save the settings to " +
                                          (data / "config.json").string() + ": "))
        << saved.error();
    EXPECT_NE(saved.error().find(c.reason), std::string::npos) << saved.error();
    EXPECT_EQ(mm->get_ask_prompt(), "kept");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Failed to save settings to ")) << errors[0];
    // No temporary files are left behind, and the next save that can be made writes it all.
    for (const auto& e : fs::directory_iterator(data)) {
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos);
    }
    c.mend(data);
    EXPECT_TRUE(mm->set_translate_hotkey("fn+Alt"));
    EXPECT_EQ(ModelManager::open(data)->get_ask_prompt(), "kept");
  }
}

TEST(SettingsFile, AnUnusableFileIsCopiedAsideWholeOrNotReplacedOnAFullDisk) {
  SmallDisk disk(256 * 1024);
  if (!disk.available()) GTEST_SKIP() << disk.why();
  // Larger than the room left, so a copy can only be partial.
  const std::string damaged =
      R"({"ask_prompt": ")" + std::string(40 * 1024, 'a') + R"(", "llm_polish_enabled": "yes"})";
  write_text(disk / "config.json", damaged);
  disk.fill(8 * 1024);
  auto mm = ModelManager::open(disk.path());
  EXPECT_EQ(mm->config(), AppConfig{});
  for (const auto& e : std::filesystem::directory_iterator(disk.path())) {
    EXPECT_EQ(e.path().filename().string().find("config.json."), std::string::npos)
        << "no short copy and no temporary file: " << e.path();
  }
  auto notice = mm->take_file_notice();
  ASSERT_TRUE(notice);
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
  EXPECT_EQ(read_text(disk / "config.json"), damaged);
  EXPECT_EQ(mm->get_ask_prompt(), "new");
  // Once there is room the copy is made first, whole, then the file is replaced.
  disk.empty();
  ASSERT_TRUE(mm->set_ask_prompt("newer"));
  EXPECT_EQ(read_text(disk / "config.json.unreadable"), damaged);
  EXPECT_EQ(ModelManager::open(disk.path())->get_ask_prompt(), "newer");
}

TEST(SettingsFile, ConcurrentSavesEndWithTheNewestSettings) {
  TempDir dir;
  auto mm = ModelManager::open(dir.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) mm->set_ask_prompt(fmt::format("prompt {} {}", t, i));
    });
  }
  for (auto& th : threads) th.join();
  auto reloaded = ModelManager::open(dir.path());
  EXPECT_EQ(reloaded->config(), mm->config());
}

TEST(SettingsFile, EverySaveReplacesTheFileWholeNeverInPlace) {
  TempDir dir;
  auto mm = ModelManager::open(dir.path());
  mm->save_config();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto text = read_text(dir / "config.json");
      if (parse_config(text).error) ++torn;
    }
  });
  std::set<ino_t> inodes;
  for (int i = 0; i < 50; ++i) {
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
  write_text(dir / "config.json", "not json");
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
  const std::vector<std::string> stale = {
      "config.json.tmp-" + dead + "-0", "config.json.tmp-" + dead + "-17",
      "models_cache.json.tmp-" + dead + "-3", "models/.unpack-" + dead + "-a1B2c3/part"};
  const std::vector<std::string> kept = {
      "config.json.tmp-" + live + "-0",  // a running save (claimed below)
      "config.json.tmp-notes",          "config.json.tmp-" + dead,
      "notes.json.tmp-" + dead + "-1",  "models/stt/.unpack-" + dead + "-a1B2c3",
      "config.json.unreadable"};
  for (const auto& name : stale) write_text(dir / name, "x");
  for (const auto& name : kept) write_text(dir / name, "x");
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
  std::filesystem::create_symlink("../dotfiles/quelvo.json", dir / "data" / "config.json");
  auto mm = ModelManager::open(dir / "data");
  EXPECT_EQ(mm->get_ask_prompt(), "old");
  mm->set_ask_prompt("new");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "data" / "config.json"));
  EXPECT_EQ(ModelManager::open(dir / "data")->get_ask_prompt(), "new");
  EXPECT_EQ(parse_config(read_text(dir / "dotfiles" / "quelvo.json")).config.ask_prompt, "new");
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
    EXPECT_NE(warning->find((dir / l.kept_as).string() + "\""), std::string::npos) << *warning;
    EXPECT_EQ(read_text(dir / l.kept_as), l.file);
  }
  EXPECT_EQ(read_text(dir / "config.json.unreadable"), "first [");
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json.unreadable.3"));
}

TEST(TargetLanguages, NineNamesComparedWhole) {
  EXPECT_EQ(kTargetLanguages.size(), 9u);
  EXPECT_EQ(kTargetLanguages[0], "English");
  for (auto name : kTargetLanguages) EXPECT_TRUE(is_supported_translate_target_language(name));
  for (const char* name : {"english", "French ", "Chinese", "Portuguese", ""}) {
    EXPECT_FALSE(is_supported_translate_target_language(name)) << name;
  }
}

}  // namespace
}  // namespace quelvo::model_manager
