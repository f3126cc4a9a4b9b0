/*
 * Checks parse_args from both sides: argument lists it must accept, with the fields they fill, and
 * lists it must refuse, with the text of the error. The lists hold only the arguments, without a
 * program name in front. Nothing is started or listened on; the tests look only at the returned
 * value or error.
 */
#include "args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelvo::standin {
namespace {

// Returning views is fine here because they point at string literals, which live as long as the
// program. The space in the model path checks that one argument stays one value.
std::vector<std::string_view> full_command_line(bool with_log_disable) {
  std::vector<std::string_view> args = {"-m",         "/models/tiny model.gguf",
                                        "--port",     "41234",
                                        "--host",     "127.0.0.1",
                                        "--ctx-size", "0",
                                        "-ngl",       "99",
                                        "--threads",  "4"};
  // Placed between two options on purpose of the count and order: the flag takes no value, so a
  // parser that gave it one would swallow "--reasoning" and fail the test.
  if (with_log_disable) args.push_back("--log-disable");
  for (std::string_view a :
       {"--reasoning", "off", "--chat-template-kwargs", R"({"enable_thinking": false})"}) {
    args.push_back(a);
  }
  return args;
}

TEST(StandinArgs, AcceptsTheProgramsCommandLineWithAndWithoutLogDisable) {
  for (bool log_disable : {true, false}) {
    auto args = full_command_line(log_disable);
    ASSERT_EQ(args.size(), log_disable ? 17u : 16u);
    auto parsed = parse_args(args);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->model_path, "/models/tiny model.gguf");
    EXPECT_EQ(parsed->port, 41234);
    EXPECT_EQ(parsed->host, "127.0.0.1");
    EXPECT_EQ(parsed->ctx_size, 0u);
    EXPECT_EQ(parsed->gpu_layers, 99);
    EXPECT_EQ(parsed->threads, 4);
    EXPECT_EQ(parsed->log_disable, log_disable);
    EXPECT_EQ(parsed->reasoning, Reasoning::off);
    // Compares parsed JSON, so the space after the colon in the argument makes no difference.
    EXPECT_EQ(parsed->chat_template_kwargs, nlohmann::json({{"enable_thinking", false}}));
    EXPECT_FALSE(parsed->help);
  }
}

TEST(StandinArgs, RejectsWhatTheServerWouldReject) {
  struct Case {
    std::vector<std::string_view> args;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {{"-m", "a.gguf", "--bogus"}, "error: invalid argument: --bogus"},
      {{"stray"}, "error: invalid argument: stray"},
      {{"-m", "a.gguf", "--port"}, "error: expected value for argument: --port"},
      {{"--port", "http"}, "\"--port\""},
      {{"--port", "65536"}, "\"--port\""},
      {{"--ctx-size", "-1"}, "\"--ctx-size\""},
      {{"--threads", "0"}, "\"--threads\""},
      {{"--reasoning", "maybe"}, "\"--reasoning\""},
      {{"--chat-template-kwargs", "{\"enable_thinking\": "}, "\"--chat-template-kwargs\""},
      {{"--chat-template-kwargs", "[false]"}, "\"--chat-template-kwargs\""},
      {{"--api-key-file", "/nonexistent/keys"}, "failed to open file '/nonexistent/keys'"},
  };
  // Looks for a part of the error only, so the wording around it may change. 65536 is one above
  // the highest port, and "[false]" is valid JSON but not an object.
  for (const auto& c : cases) {
    auto parsed = parse_args(c.args);
    ASSERT_FALSE(parsed) << c.error_part;
    EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
  }
}

TEST(StandinArgs, LongAndShortSpellingsAndTheLastValueWins) {
  // "--port" appears twice, first with 1 and then with 2; the test expects 2.
  std::vector<std::string_view> args = {"--model", "a.gguf", "-c",     "2048", "-t",   "2",
                                        "--port",  "1",      "--port", "2",    "-rea", "on"};
  auto parsed = parse_args(args);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->model_path, "a.gguf");
  EXPECT_EQ(parsed->ctx_size, 2048u);
  EXPECT_EQ(parsed->threads, 2);
  EXPECT_EQ(parsed->port, 2);
  EXPECT_EQ(parsed->reasoning, Reasoning::on);
}

}  // namespace
}  // namespace quelvo::standin
