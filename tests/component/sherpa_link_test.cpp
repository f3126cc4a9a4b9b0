#include <gtest/gtest.h>

#include <string>

#include "sherpa-onnx/c-api/c-api.h"

TEST(SherpaOnnx, LinkedLibraryIsThePinnedRelease) {
  EXPECT_EQ(std::string(SherpaOnnxGetVersionStr()), "1.13.8");
}
