// The chat request against the real stand-in: the answer and every error text, word for word,
// the time limit and the size limit of the reply.
#include <gtest/gtest.h>

#include <future>

#include "llm_server/chat.h"
#include "llm_test_support.h"
#include "testing/temp_dir.h"

namespace quelvo::llm_server {
namespace {

using namespace testing;
using quelvo::testing::TempDir;

// The expected string is the exact byte sequence: keys in alphabetical order, quotes in the prompt
// escaped, and the blanks around the dictated text kept, so a changed sampling value or an early
// trim fails here.
TEST(ChatRequest, BodyOnTheWire) {
  EXPECT_EQ(chat_request_body("  hello ", "Be \"brief\"."),
            R"({"messages":[{"content":"Be \"brief\".","role":"system"},)"
            R"({"content":"Raw dictation text:\n  hello ","role":"user"}],)"
            R"("presence_penalty":0.0,"repeat_penalty":1.0,"stream":false,"temperature":0.1,)"
            R"("top_k":10,"top_p":0.3})");
}

TEST(ChatRequest, StatusAndBodyText) {
  EXPECT_EQ(status_with_reason(500), "500 Internal Server Error");
  EXPECT_EQ(status_with_reason(404), "404 Not Found");
  // 599 has no standard phrase, so a placeholder stands where the phrase would be.
  EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
  EXPECT_EQ(decode_body("caf\xE9", "text/plain; charset=ISO-8859-1"), "caf\u00E9");
  // Without a usable charset the bytes are read as UTF-8, where a lone E9 starts a sequence that
  // never continues and becomes U+FFFD. An unknown charset name, below, ends the same way.
  EXPECT_EQ(decode_body("caf\xE9", "text/plain"), "caf\uFFFD");
  EXPECT_EQ(decode_body("caf\xE9", "text/plain; charset=no-such-charset"), "caf\uFFFD");
  // A byte order mark outranks the declared charset: FF FE makes this UTF-16LE although the header
  // says utf-8. The length 6 is given because the literal holds NUL bytes, at which a plain C
  // string would stop.
  EXPECT_EQ(decode_body(std::string("\xFF\xFEh\0i\0", 6), "text/plain; charset=utf-8"), "hi");
  EXPECT_EQ(decode_body(std::string("\xFE\xFF\0h\0i", 6), ""), "hi");
  // The UTF-8 mark wins over the quoted latin1 and is dropped; read as Latin-1 it would leave
  // three stray characters before "ok".
  EXPECT_EQ(decode_body("\xEF\xBB\xBFok", "text/plain; charset=\"latin1\""), "ok");
}

class ChatTest : public ::testing::Test {
 protected:
  TempDir dir_;
  LogCapture log_;
};

TEST_F(ChatTest, AnswersAndErrorTexts) {
  struct Case {
    const char* name;
    // Writes the standin.* keys into the case's model file, which is how a case tells its server
    // what to answer.
    std::function<void(gguf::Writer&)> steer;
    std::string text;
    Result<std::string> expected;
  };
  const std::string no_content = "LLM response has no content";
  const std::vector<Case> cases = {
      {"the user text back", [](gguf::Writer& m) { m.set_string("standin.echo_after", "text:\n"); },
       "  hello world  ", "hello world"},
      {"reply with a think section",
       [](gguf::Writer& m) {
         // The think section must not show up in the polished text.
         m.set_string("standin.reply", "Hello there.").set_bool("standin.reply_think", true);
       },
       "hi", "Hello there."},
      {"error status with a body",
       [](gguf::Writer& m) {
         m.set_u32("standin.error_status", 503).set_string("standin.error_body", "loading model");
       },
       "hi", fail("LLM server returned 503 Service Unavailable: loading model")},
      {"error status with the server's JSON error",
       [](gguf::Writer& m) {
         // When the body is JSON with an error message, that message alone follows the status; the
         // code and type are left out.
         m.set_u32("standin.error_status", 400)
             .set_string(
                 "standin.error_body",
                 R"({"error":{"code":400,"message":"the request exceeds the available )"
                 R"(context size, try increasing it","type":"exceed_context_size_error"}})");
       },
       "hi",
       fail("LLM server returned 400 Bad Request: the request exceeds the available context size, "
            "try increasing it")},
      {"an error body that is JSON without a message stays whole",
       [](gguf::Writer& m) {
         // Here "error" is a number, so there is no message to pick out and the raw body is shown.
         m.set_u32("standin.error_status", 500).set_string("standin.error_body", R"({"error":7})");
       },
       "hi", fail(R"(LLM server returned 500 Internal Server Error: {"error":7})")},
      {"status without a standard phrase",
       [](gguf::Writer& m) {
         m.set_u32("standin.error_status", 599).set_string("standin.error_body", "odd");
       },
       "hi", fail("LLM server returned 599 <unknown status code>: odd")},
      {"not JSON", [](gguf::Writer& m) { m.set_string("standin.reply_body", "not json"); }, "hi",
       fail("Failed to parse LLM response: error decoding response body: parse error at line 1, "
            "column 2: syntax error while parsing value - invalid literal; last read: 'no'")},
      {"no choices",
       [](gguf::Writer& m) { m.set_string("standin.reply_body", R"({"choices":[]})"); }, "hi",
       fail(no_content)},
      {"no content", [](gguf::Writer& m) { m.set_bool("standin.no_content", true); }, "hi",
       fail(no_content)},
      {"content not a string",
       [](gguf::Writer& m) {
         m.set_string("standin.reply_body", R"({"choices":[{"message":{"content":7}}]})");
       },
       "hi", fail(no_content)},
      {"empty content",
       [](gguf::Writer& m) {
         // An empty string is still content: the result is a success with empty text, unlike the
         // missing or non-string content above.
         m.set_string("standin.reply_body", R"({"choices":[{"message":{"content":""}}]})");
       },
       "hi", ""},
  };
  // All servers are started before the first wait, so their start-up times overlap. They are local
  // to the test body and so end before the fixture's dir_, which holds their model files.
  std::vector<std::unique_ptr<LlmServer>> servers;
  for (const auto& c : cases) {
    // The case name is also the file name, so names must be unique and free of slashes; a
    // duplicate would overwrite another server's model.
    auto model = write_model(dir_ / (std::string(c.name) + ".gguf"), c.steer);
    servers.push_back(std::make_unique<LlmServer>(standin_dir()));
    ASSERT_TRUE(servers.back()->start(model, c.name));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(servers[i]->wait_until_ready(30s)) << cases[i].name;
    EXPECT_EQ(described(servers[i]->polish_text(cases[i].text, "Clean it up.")),
              described(cases[i].expected))
        << cases[i].name;
  }
  // These two lines come from the first case: the text is logged with its outer blanks, the result
  // without them.
  EXPECT_TRUE(log_.has("Sending polish request to LLM:   hello world  "));
  EXPECT_TRUE(log_.has("LLM polish result: hello world"));
}

TEST_F(ChatTest, RequestsThatNeverGetAnAnswer) {
  LlmServer server(standin_dir());
  // Blank text: no request, whatever the server's state.
  EXPECT_EQ(described(server.polish_text(" \n\t\u3000", "p")), described(std::string()));
  EXPECT_TRUE(log_.has("Skipping LLM polish because input text is empty"));
  // The same server has just accepted blank text, so the blank check comes before the readiness
  // check.
  EXPECT_EQ(described(server.polish_text("hi", "p")), described(fail("LLM server not ready")));

  // Ready, but nobody listens on the port any more.
  auto closed = probe_free_port();
  ASSERT_TRUE(closed);
  // Port and ready flag are set by hand, with no process behind them, to get past the readiness
  // check and reach the connection attempt.
  server.port->set(*closed);
  server.ready->store(true);
  EXPECT_EQ(described(server.polish_text("hi", "p")),
            described(fail("LLM request failed: Couldn't connect to server")));
  server.ready->store(false);
  server.port->set(0);
}

TEST_F(ChatTest, TheRequestIsGivenUpAtTheServersTimeLimit) {
  // The limit every dictation's request runs under.
  EXPECT_EQ(kChatTimeLimit, 180s);
  EXPECT_EQ(LlmServer(standin_dir()).chat_time_limit, kChatTimeLimit);
  EXPECT_EQ(LlmServer::create(standin_dir())->chat_time_limit, kChatTimeLimit);

  // A server that accepts the request and never answers is given up at the limit.
  LlmServer server(standin_dir(), 300ms);
  // The hang concerns the chat request and not the start-up: the server still has to become ready
  // below.
  auto model =
      write_model(dir_ / "hang.gguf", [](gguf::Writer& m) { m.set_bool("standin.hang", true); });
  ASSERT_TRUE(server.start(model, "hang"));
  ASSERT_TRUE(server.wait_until_ready(30s));
  // Runs on another thread so that the test can bound its own wait: 20 s against a limit of 300
  // ms.
  auto answer = std::async(std::launch::async, [&] { return server.polish_text("hi", "p"); });
  if (answer.wait_for(20s) != std::future_status::ready) {
    // The future from std::async blocks in its destructor until the request returns, so leaving
    // through FAIL without this stop could hang the test.
    server.stop();  // the stand-in lets go of hung requests when it ends
    FAIL() << "the request was not given up at the server's time limit";
  }
  EXPECT_EQ(described(answer.get()), described(fail("LLM request failed: Timeout was reached")));
}

TEST_F(ChatTest, AReplyOverTheSizeLimitIsRefused) {
  // The whole body, at the limit and one byte over: a JSON answer padded with blanks.
  auto reply_of_size = [](std::size_t size) {
    // The padding goes inside the content string, between a and b. Head and tail take 36 and 6
    // bytes, so size 100 gives 58 blanks; a size below 42 would wrap the unsigned subtraction.
    const std::string head = R"({"choices":[{"message":{"content":"a)";
    const std::string tail = R"(b"}}]})";
    return head + std::string(size - head.size() - tail.size(), ' ') + tail;
  };
  // The limit itself is still accepted. That answer is expected as "a b", the long run of blanks
  // reduced to one.
  const std::pair<std::size_t, Result<std::string>> cases[] = {
      {kMaxReplyBytes, std::string("a b")},
      {kMaxReplyBytes + 1, fail("LLM response too large")},
  };
  for (const auto& [size, expected] : cases) {
    auto model = write_model(dir_ / fmt::format("reply{}.gguf", size), [&](gguf::Writer& m) {
      m.set_string("standin.reply_body", reply_of_size(size));
    });
    LlmServer server(standin_dir());
    ASSERT_TRUE(server.start(model, "big"));
    ASSERT_TRUE(server.wait_until_ready(30s)) << size;
    EXPECT_EQ(described(server.polish_text("hi", "p")), described(expected)) << size;
  }
}

}  // namespace
}  // namespace quelvo::llm_server
