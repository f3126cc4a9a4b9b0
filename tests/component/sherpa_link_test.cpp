// The speech library is opened on first use from the executable's folder, and it is the pinned
// release; a folder without it gives a clear error.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "log/log.h"
#include "recognizer/speech_library.h"
#include "testing/temp_dir.h"
#include "util/process.h"

namespace quelvo::recognizer {
namespace {

bool library_mapped() {
  void* lib = ::dlopen(std::string(kSpeechLibraryFile).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (lib) ::dlclose(lib);
  return lib != nullptr;
}

TEST(SherpaOnnx, LoadedOnFirstUseAndThePinnedRelease) {
  // Nothing in the program maps the library before it is asked for.
  EXPECT_FALSE(library_mapped());
  auto api = speech_api();
  ASSERT_TRUE(api) << api.error();
  EXPECT_EQ(std::string((*api)->get_version_str()), "1.13.8");
  EXPECT_TRUE(library_mapped());
  auto again = speech_api();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *api);
}

TEST(SherpaOnnx, AFolderWithoutTheLibraryGivesAClearError) {
  testing::TempDir empty;
  testing::TempDir junk;
  testing::write_text(junk / std::string(kSpeechLibraryFile), "not a library");
  for (const auto* dir : {&empty, &junk}) {
    auto api = open_speech_library(dir->path());
    ASSERT_FALSE(api);
    EXPECT_TRUE(api.error().starts_with("Failed to load the speech library: ")) << api.error();
    EXPECT_NE(api.error().find(std::string(kSpeechLibraryFile)), std::string::npos) << api.error();
  }
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The whole program, headless: whether its start maps the speech library, and what a load does
// when the library is missing from the executable's folder.
TEST(SherpaOnnx, TheProgramOpensTheLibraryOnlyForASpeechModel) {
  struct Case {
    const char* what;
    bool active_model;
    bool library_beside;  // else the executable runs from a folder of its own
    bool mapped;
    const char* log_line;
  };
  const Case cases[] = {
      {"no speech model", false, true, false, "Main window shown via launch"},
      {"a speech model", true, true, true, "Model sensevoice-small loaded successfully"},
      {"a speech model, library missing", true, false, false,
       "Failed to load the speech library: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path app_dir = dir / "data" / "dev.quelvo.app";
    fs::create_directories(app_dir);
    if (c.active_model) {
      fs::create_directories(app_dir / "models" / "stt");
      fs::copy(fs::path(QUELVO_SPEECH_FIXTURES_DIR) / "models" / "sense_voice",
               app_dir / "models" / "stt" / "sensevoice-small");
      testing::write_text(app_dir / "config.json", R"({"active_stt_model": "sensevoice-small"})");
    }
    fs::path exe = QUELVO_EXE;
    if (!c.library_beside) {
      fs::create_directories(dir / "bin");
      fs::copy_file(exe, dir / "bin" / "quelvo");
      exe = dir / "bin" / "quelvo";
    }
    util::SpawnOptions opts;
    opts.env = {{"XDG_DATA_HOME", (dir / "data").string()},
                {"HOME", dir.path().string()},
                {"QUELVO_BACKEND", "virtual"},
                {"QUELVO_CATALOGUE_BASE_URL", "http://127.0.0.1:9"}};
    opts.err = util::Stdio::Null;
    auto child = util::spawn(exe.string(), {}, opts);
    ASSERT_TRUE(child) << child.error();
    auto log_text = [&] {
      auto latest = log::find_latest_log_file(app_dir / "logs");
      return latest ? testing::read_text(*latest) : std::string();
    };
    bool up = false;
    for (int i = 0; i < 1000 && !up; ++i) {
      const auto text = log_text();
      up = text.find("Main window shown via launch") != std::string::npos &&
           text.find(c.log_line) != std::string::npos;
      if (!up) std::this_thread::sleep_for(10ms);
    }
    const std::string maps =
        testing::read_text(fs::path("/proc") / std::to_string(child->pid()) / "maps");
    ASSERT_TRUE(child->kill(SIGTERM));
    const auto status = child->wait();
    ASSERT_TRUE(up) << "the program did not reach its run loop with \"" << c.log_line
                    << "\" in its log within 10 s:\n"
                    << log_text();
    EXPECT_TRUE(status.success()) << status.describe();
    EXPECT_EQ(maps.find(std::string(kSpeechLibraryFile)) != std::string::npos, c.mapped);
    EXPECT_EQ(maps.find("libonnxruntime.so") != std::string::npos, c.mapped);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The program carries its own C++ runtime and {fmt}; only the speech library brings the
    // shared runtime (the sanitizer builds keep it throughout).
    if (!c.active_model) {
      EXPECT_EQ(maps.find("libstdc++.so"), std::string::npos);
      EXPECT_EQ(maps.find("libfmt.so"), std::string::npos);
    }
#endif
  }
}

}  // namespace
}  // namespace quelvo::recognizer
