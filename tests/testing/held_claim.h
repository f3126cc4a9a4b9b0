#pragma once
// An entry held open and locked the way its owner holds a scratch folder or the temporary file of
// a save in progress, so that a clean-up takes it for a live one.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace quelvo::testing {

struct HeldClaim {
  explicit HeldClaim(const std::filesystem::path& p) : fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(fd, 0) << p;
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << p;
  }
  ~HeldClaim() {
    if (fd >= 0) ::close(fd);
  }
  HeldClaim(const HeldClaim&) = delete;
  HeldClaim& operator=(const HeldClaim&) = delete;
  int fd;
};

}  // namespace quelvo::testing
