// The gate that logs a repeated message once and then only its count now and then.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/repeats.h"

namespace quelvo::log {
namespace {

// Every line the gate lets through for a sequence of texts.
std::vector<std::string> lines(RepeatGate& gate, const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    if (auto line = gate.admit(t)) out.push_back(*line);
  }
  return out;
}

std::vector<std::string> times(const std::string& text, int n) {
  return std::vector<std::string>(n, text);
}

TEST(RepeatGate, LogsATextOnceThenItsCountAtPowersOfTen) {
  RepeatGate gate;
  EXPECT_EQ(lines(gate, times("ALSA: invalid frames 0", 1001)),
            (std::vector<std::string>{"ALSA: invalid frames 0",
                                      "ALSA: invalid frames 0 (repeated 10 times)",
                                      "ALSA: invalid frames 0 (repeated 100 times)",
                                      "ALSA: invalid frames 0 (repeated 1000 times)"}));
  // Further repeats stay quiet until the next power of ten.
  EXPECT_TRUE(lines(gate, times("ALSA: invalid frames 0", 8999)).empty());
  EXPECT_EQ(lines(gate, {"ALSA: invalid frames 0"}),
            (std::vector<std::string>{"ALSA: invalid frames 0 (repeated 10000 times)"}));
}

TEST(RepeatGate, KeepsCountingATextAcrossOthersAndForgetsWhenFull) {
  struct Case {
    const char* what;
    std::vector<std::string> texts;
    std::vector<std::string> logged;
  };
  std::vector<std::string> alternating;
  for (int i = 0; i < 10; ++i) {
    alternating.push_back("a");
    alternating.push_back("b");
  }
  alternating.push_back("a");
  std::vector<std::string> many;
  for (std::size_t i = 0; i <= RepeatGate::kRemembered; ++i) many.push_back(std::to_string(i));
  std::vector<std::string> again = many;
  again.push_back("0");  // forgotten when the gate filled up
  std::vector<std::string> again_logged = many;
  again_logged.push_back("0");
  const Case cases[] = {
      {"different texts", {"a", "b", "a b"}, {"a", "b", "a b"}},
      {"interleaved", alternating, {"a", "b", "a (repeated 10 times)"}},
      {"case and spacing differ", {"x", "X", "x "}, {"x", "X", "x "}},
      {"full", again, again_logged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RepeatGate gate;
    EXPECT_EQ(lines(gate, c.texts), c.logged);
  }
}

}  // namespace
}  // namespace quelvo::log
