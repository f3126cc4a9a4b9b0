#pragma once
// A speech model folder whose tokens.txt is a FIFO: a load of it stops while it reads that file,
// until the test lets it go, so a test can look at the program while a load runs. Let go, the
// load reads an empty tokens.txt and fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

namespace quelvo::testing {

class HeldLoadFolder {
 public:
  // Fills `folder` with the SenseVoice model of `fixture_folder`, its tokens.txt replaced by the
  // FIFO.
  HeldLoadFolder(const std::filesystem::path& folder, const std::filesystem::path& fixture_folder)
      : fifo_(folder / "tokens.txt") {
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(fixture_folder / "model.onnx", folder / "model.onnx");
    ok_ = ::mkfifo(fifo_.c_str(), 0600) == 0;
  }
  ~HeldLoadFolder() { release(); }
  HeldLoadFolder(const HeldLoadFolder&) = delete;
  HeldLoadFolder& operator=(const HeldLoadFolder&) = delete;

  bool created() const { return ok_; }

  // Waits until a load has opened tokens.txt, then holds it in its read: true once it does,
  // false when no load opened the file within `limit`.
  bool wait_until_held(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (writer_ < 0) {
      // Opening the write end without blocking succeeds only while a reader has the FIFO open.
      writer_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer_ >= 0) break;
      if (errno != ENXIO || std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Lets the load go on: it reads an end of file. A load still waiting to open the file is let
  // go too.
  void release() {
    if (writer_ < 0 && ok_) writer_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
  }

 private:
  std::filesystem::path fifo_;
  bool ok_ = false;
  int writer_ = -1;
};

}  // namespace quelvo::testing
