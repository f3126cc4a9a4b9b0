// Runs the built stand-in executable on a free loopback port and talks to it over HTTP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gguf_writer.h"
#include "test_support.h"

// Drives the server executable from outside, as a child process, and checks its HTTP replies, exit
// status and standard error. A test typically writes a small GGUF model whose metadata keys steer
// the server, starts it through the fixture on a fresh port, polls /health until it is ready, then
// sends requests or signals. Waiting goes through poll_until, so tests depend on observed states
// rather than fixed sleeps. The process wrapper shares its captured text between a reader thread
// and the test, and that text is complete only after wait_for_exit has returned a status.
extern char** environ;

namespace quelvo::standin {
namespace {

using namespace std::chrono_literals;
using gguf::Writer;
using nlohmann::json;
using testing::TempDir;

// Default limit for poll_until and wait_for_exit. Polling stops as soon as its condition holds, so
// only a failing wait spends the whole time.
constexpr auto DEADLINE = 20s;

// The chat request body as the program sends it.
constexpr const char* CHAT_BODY =
    R"({"messages":[{"content":"You clean up dictations.","role":"system"},)"
    R"({"content":"Raw dictation text:\nhello  world","role":"user"}],)"
    R"("presence_penalty":0.0,"repeat_penalty":1.0,"stream":false,"temperature":0.1,)"
    R"("top_k":10,"top_p":0.3})";

// Calls done about every 10 ms until it returns true or the limit passes. The condition may run
// many times, so it must tolerate repetition.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit = DEADLINE) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline counts a condition that became true during the final sleep;
  // with a zero limit it is the only check.
  return done();
}

// Binds a socket to port 0, which makes the kernel pick an unused port, and reads the choice back
// with getsockname. Returns 0 when any step fails, which start_with_file asserts against.
uint16_t free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  // The socket has to be closed before the port is handed out, or the server could not bind it.
  if (fd >= 0) close(fd);
  return port;
}

// The stand-in as a child process; its standard error is drained into a buffer. The destructor
// kills and reaps a process that is still running.
class ServerProcess {
 public:
  // Spawns the executable with args after its own path as argv[0]. On failure pid_ stays or
  // becomes -1, so callers learn of it through started() and not through an exception.
  explicit ServerProcess(const std::vector<std::string>& args) {
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of the child, except for the copy that dup2 places on
    // its standard error, since a duplicate does not inherit that flag.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv_text = {LLAMA_SERVER_EXE};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv holds pointers into the strings of argv_text, so argv_text must not change or go away
    // before posix_spawn returns.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, LLAMA_SERVER_EXE, &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end: read reports end of file only when every copy is closed,
    // and the reader thread would otherwise never finish. After a failed spawn this close ends the
    // reader at once.
    close(pipe_fds[1]);
    // The thread owns the read end and closes it itself. Draining continuously also keeps the
    // child from blocking on a full pipe when it logs a lot.
    reader_ = std::thread([this, fd = pipe_fds[0]] {
      char buffer[4096];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        std::lock_guard lock(mutex_);
        stderr_.append(buffer, static_cast<size_t>(n));
      }
      close(fd);
    });
  }

  ~ServerProcess() {
    // A set status_ means the process was already reaped and its pid may belong to another process
    // by now, so no signal is sent then.
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    // Joining comes after the kill because the reader ends only once the child's standard error is
    // closed. It must also happen before the members go, as destroying a joinable thread
    // terminates the program.
    if (reader_.joinable()) reader_.join();
  }

  bool started() const { return pid_ > 0; }
  void send(int signal) const { kill(pid_, signal); }

  // The wait status once the process has ended within the limit.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit = DEADLINE) {
    // WNOHANG lets each poll return at once while the child still runs. After the child is reaped,
    // further waitpid calls fail and leave status_ alone, so calling this again, or after
    // running() saw the end, still returns the stored status.
    poll_until(
        [&] {
          int status = 0;
          if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
          return status_.has_value();
        },
        limit);
    // Waits for end of file so that stderr_text() holds everything the process wrote. After a
    // timeout the reader is left running, and the result is empty.
    if (status_ && reader_.joinable()) reader_.join();
    return status_;
  }

  // Also reaps a child that has ended and keeps its status, so a later wait_for_exit or the
  // destructor does not lose it.
  bool running() {
    int status = 0;
    if (!status_ && waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
  }

  std::string stderr_text() {
    // The reader thread may be appending at the same moment; the caller gets a copy taken under
    // the lock.
    std::lock_guard lock(mutex_);
    return stderr_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mutex_;
  std::string stderr_;
};

// Builds the arguments without the executable path, which ServerProcess puts in front. Tests
// append further options at the end.
std::vector<std::string> command_line(const std::filesystem::path& model, uint16_t port,
                                      bool log_disable) {
  std::vector<std::string> args = {"-m",     model.string(), "--port",     std::to_string(port),
                                   "--host", "127.0.0.1",    "--ctx-size", "0",
                                   "-ngl",   "99",           "--threads",  "4"};
  if (log_disable) args.push_back("--log-disable");
  for (const char* a :
       {"--reasoning", "off", "--chat-template-kwargs", R"({"enable_thinking": false})"}) {
    args.push_back(a);
  }
  return args;
}

// GoogleTest builds a new fixture for each test, so every test has its own folder and process. The
// start helpers return void because the ASSERT macros need that.
class StandinServer : public ::testing::Test {
 protected:
  // Writes the model and starts the server on it.
  void start(const Writer& model, bool log_disable = false,
             const std::vector<std::string>& extra = {}) {
    ASSERT_TRUE(model.write(dir_ / "model.gguf"));
    start_with_file(dir_ / "model.gguf", log_disable, extra);
  }

  void start_with_file(const std::filesystem::path& path, bool log_disable = false,
                       const std::vector<std::string>& extra = {}) {
    // Each start takes a new port, so a test that starts several servers in turn does not reuse
    // the previous one.
    port_ = free_loopback_port();
    ASSERT_NE(port_, 0);
    auto args = command_line(path, port_, log_disable);
    args.insert(args.end(), extra.begin(), extra.end());
    // The new process is spawned before the assignment destroys the old wrapper, which kills and
    // reaps a server that is still running.
    process_ = std::make_unique<ServerProcess>(args);
    ASSERT_TRUE(process_->started());
  }

  // Gives every request a new client and thus a new connection, so no connection state carries
  // over from one request to the next.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(2s);
    c.set_read_timeout(10s);
    return c;
  }

  // Polls /health until it answers 200; false when the server ended or the deadline passed.
  bool wait_ready() {
    return poll_until([&] {
             // A dead server can never become ready, so polling stops early here; the running()
             // check after the poll turns that case into false.
             if (!process_->running()) return true;
             auto res = client().Get("/health");
             return res && res->status == 200;
           }) &&
           process_->running();
  }

  httplib::Result chat(const std::string& body = CHAT_BODY) {
    return client().Post("/v1/chat/completions", body, "application/json");
  }

  TempDir dir_;
  uint16_t port_ = 0;
  // Declared after dir_ and therefore destroyed first: the server is gone before the folder with
  // its model is deleted.
  std::unique_ptr<ServerProcess> process_;
};

TEST_F(StandinServer, HealthRefusesWhileSettingUpThenAnswers503ThenOk) {
  // The two delays make the refused and the loading phase last far longer than the 10 ms polling
  // step, so both can be observed.
  start(Writer::tiny_model()
            .set_u32("standin.startup_delay_ms", 800)
            .set_u32("standin.load_delay_ms", 1500));
  enum class Seen { refused, loading, ok };
  std::vector<Seen> seen;
  ASSERT_TRUE(poll_until([&] {
    auto res = client().Get("/health");
    Seen now = Seen::refused;
    if (res && res->status == 503) {
      now = Seen::loading;
      EXPECT_EQ(json::parse(res->body),
                json::parse(R"({"error":{"message":"Loading model","type":"unavailable_error",)"
                            R"("code":503}})"));
    } else if (res && res->status == 200) {
      now = Seen::ok;
      EXPECT_EQ(json::parse(res->body), json::parse(R"({"status":"ok"})"));
    } else if (res) {
      ADD_FAILURE() << "unexpected status " << res->status;
    } else {
      // While no reply comes, the failure must be a refused connection; a read timeout, for
      // instance, would mean something already accepts connections.
      EXPECT_EQ(res.error(), httplib::Error::Connection);
    }
    // Records only changes, so refused, refused, loading, loading, ok becomes the three entries
    // compared below, and falling back to an earlier state would show up as an extra entry.
    if (seen.empty() || seen.back() != now) seen.push_back(now);
    return now == Seen::ok;
  }));
  EXPECT_EQ(seen, (std::vector<Seen>{Seen::refused, Seen::loading, Seen::ok}));
}

TEST_F(StandinServer, NeverReadyAnswers503ToEveryRequest) {
  start(Writer::tiny_model().set_bool("standin.never_ready", true));
  // The result converts to true for any HTTP reply, whatever its status, so this waits only until
  // the server listens.
  ASSERT_TRUE(poll_until([&] { return static_cast<bool>(client().Get("/health")); }));
  for (int i = 0; i < 3; ++i) {
    auto health = client().Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 503);
  }
  auto res = chat();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(json::parse(res->body)["error"]["message"], "Loading model");
}

TEST_F(StandinServer, ChatAnswersAnOpenAiCompletionWithTheUserTextBack) {
  start(Writer::tiny_model());
  ASSERT_TRUE(wait_ready()) << process_->stderr_text();
  auto res = chat();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto reply = json::parse(res->body);
  EXPECT_EQ(reply["object"], "chat.completion");
  EXPECT_TRUE(reply["id"].is_string());
  EXPECT_TRUE(reply["created"].is_number_integer());
  // The reply names the model by the path passed with -m.
  EXPECT_EQ(reply["model"], (dir_ / "model.gguf").string());
  ASSERT_EQ(reply["choices"].size(), 1u);
  const auto& choice = reply["choices"][0];
  EXPECT_EQ(choice["index"], 0);
  EXPECT_EQ(choice["finish_reason"], "stop");
  EXPECT_EQ(choice["message"]["role"], "assistant");
  // The double space must survive, so the text is returned unchanged and not rebuilt from words.
  EXPECT_EQ(choice["message"]["content"], "Raw dictation text:\nhello  world");
  // The user text has five words separated by whitespace: Raw, dictation, text:, hello, world.
  EXPECT_EQ(reply["usage"]["completion_tokens"], 5);
  EXPECT_EQ(reply["usage"]["total_tokens"], reply["usage"]["prompt_tokens"].get<int>() + 5);
}

// One parameterized case: steer changes the tiny model before it is written, and check inspects
// the reply to the standard chat request.
struct SteeredReply {
  std::string name;
  std::function<void(Writer&)> steer;
  std::function<void(const httplib::Response&)> check;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// object's raw bytes.
void PrintTo(const SteeredReply& reply, std::ostream* out) {
  *out << reply.name;
}

// Throws when the body is not JSON or has no string content, so the cases without content or with
// a raw body examine the response directly.
std::string content_of(const httplib::Response& res) {
  return json::parse(res.body)["choices"][0]["message"]["content"].get<std::string>();
}

class SteeredChat : public StandinServer, public ::testing::WithParamInterface<SteeredReply> {};

TEST_P(SteeredChat, ReplyFollowsTheModelsSteeringKeys) {
  auto model = Writer::tiny_model();
  GetParam().steer(model);
  start(model);
  ASSERT_TRUE(wait_ready()) << process_->stderr_text();
  auto res = chat();
  ASSERT_TRUE(res);
  GetParam().check(*res);
}

// The names become part of the test names, so they must be unique and purely alphanumeric. With
// the echo marker, the reply is what follows "text:\n" in the user text, which leaves "hello
// world".
INSTANTIATE_TEST_SUITE_P(
    Keys, SteeredChat,
    ::testing::Values(
        SteeredReply{"FixedReply", [](Writer& w) { w.set_string("standin.reply", "Fixed."); },
                     [](const httplib::Response& res) {
                       EXPECT_EQ(res.status, 200);
                       EXPECT_EQ(content_of(res), "Fixed.");
                     }},
        SteeredReply{
            "EchoAfterMarker", [](Writer& w) { w.set_string("standin.echo_after", "text:\n"); },
            [](const httplib::Response& res) { EXPECT_EQ(content_of(res), "hello  world"); }},
        SteeredReply{
            "ThinkSectionFirst",
            [](Writer& w) {
              w.set_string("standin.reply", "Answer.").set_bool("standin.reply_think", true);
            },
            [](const httplib::Response& res) {
              auto content = content_of(res);
              EXPECT_TRUE(content.starts_with("<think>")) << content;
              EXPECT_NE(content.find("</think>"), std::string::npos) << content;
              // The section's own text is left open; only its tags, the blank line after it and
              // the answer at the very end are fixed.
              EXPECT_TRUE(content.ends_with("</think>\n\nAnswer.")) << content;
            }},
        SteeredReply{"NoContent", [](Writer& w) { w.set_bool("standin.no_content", true); },
                     [](const httplib::Response& res) {
                       EXPECT_EQ(res.status, 200);
                       auto message = json::parse(res.body)["choices"][0]["message"];
                       EXPECT_EQ(message["role"], "assistant");
                       // The key itself must be absent; a content of null would fail here.
                       EXPECT_FALSE(message.contains("content"));
                     }},
        SteeredReply{"RawBody", [](Writer& w) { w.set_string("standin.reply_body", "not json"); },
                     [](const httplib::Response& res) {
                       EXPECT_EQ(res.status, 200);
                       EXPECT_EQ(res.body, "not json");
                     }},
        SteeredReply{"ErrorStatus",
                     [](Writer& w) {
                       w.set_u32("standin.error_status", 500)
                           .set_string("standin.error_body", "model exploded");
                     },
                     [](const httplib::Response& res) {
                       EXPECT_EQ(res.status, 500);
                       EXPECT_EQ(res.body, "model exploded");
                     }}),
    [](const ::testing::TestParamInfo<SteeredReply>& info) { return info.param.name; });

TEST_F(StandinServer, HangAcceptsAChatRequestAndNeverAnswersUntilTerm) {
  start(Writer::tiny_model().set_bool("standin.hang", true));
  ASSERT_TRUE(wait_ready()) << process_->stderr_text();
  // The request blocks, so it runs on its own thread with its own client. Its 60 s read timeout
  // exceeds the 20 s deadline, so the client does not give up before the server is told to end.
  // The future comes from std::async, so its destructor also waits for the request to finish.
  auto pending = std::async(std::launch::async, [port = port_] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60s);
    auto res = c.Post("/v1/chat/completions", CHAT_BODY, "application/json");
    return res && res->status == 200;
  });
  // The server shows it accepted the request; the answer is still outstanding then.
  ASSERT_TRUE(poll_until(
      [&] { return process_->stderr_text().find("never answering") != std::string::npos; }));
  // A zero wait only asks for the state: timeout means that the request is still open.
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  process_->send(SIGTERM);
  auto status = process_->wait_for_exit();
  ASSERT_TRUE(status) << "TERM did not end a server with a hung request";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // The connection ends without a 200 reply, so the task returns false.
  EXPECT_FALSE(pending.get());
}

TEST_F(StandinServer, BadRequestsGet400AndUnknownPaths404) {
  start(Writer::tiny_model());
  ASSERT_TRUE(wait_ready()) << process_->stderr_text();
  // Each body breaks one thing: not JSON, not an object, no messages, messages not an array, a
  // message without a role, content that is not a string, and a request for streaming.
  for (std::string body :
       {"not json", "[1]", "{}", R"({"messages":"hi"})", R"({"messages":[{"content":"hi"}]})",
        R"({"messages":[{"role":"user","content":7}]})",
        R"({"messages":[{"role":"user","content":"hi"}],"stream":true})"}) {
    auto res = chat(body);
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, 400) << body;
    auto error = json::parse(res->body)["error"];
    EXPECT_EQ(error["code"], 400) << body;
    EXPECT_EQ(error["type"], "invalid_request_error") << body;
    EXPECT_FALSE(error["message"].get<std::string>().empty()) << body;
  }
  auto unknown = client().Get("/v1/unknown");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  // The path exists for POST, yet a GET on it is answered with 404 and not with 405.
  auto wrong_method = client().Get("/v1/chat/completions");
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 404);
}

TEST_F(StandinServer, WithAKeyFileOnlyTheHealthProbeGoesWithoutAKey) {
  {
    // The inner block closes the stream, so the keys are on disk before the server starts.
    std::ofstream keys(dir_ / "keys");
    keys << "# the program's key\n\nsecret-one\n";
  }
  start(Writer::tiny_model(), false, {"--api-key-file", (dir_ / "keys").string()});
  // Works with a key file only because /health needs no key; wait_ready sends none.
  ASSERT_TRUE(wait_ready()) << process_->stderr_text();
  struct Case {
    httplib::Headers headers;
    int status;
  };
  // The third case shows that a comment line in the key file does not count as a key. The last
  // three show the accepted forms: a bearer token, the bare key in the same header, and the
  // X-Api-Key header.
  const Case cases[] = {
      {{}, 401},
      {{{"Authorization", "Bearer secret-two"}}, 401},
      {{{"Authorization", "Bearer # the program's key"}}, 401},
      {{{"Authorization", "Bearer secret-one"}}, 200},
      {{{"Authorization", "secret-one"}}, 200},
      {{{"X-Api-Key", "secret-one"}}, 200},
  };
  for (const auto& c : cases) {
    auto res = client().Post("/v1/chat/completions", c.headers, CHAT_BODY, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.status == 401) {
      EXPECT_EQ(json::parse(res->body),
                json::parse(R"({"error":{"message":"Invalid API Key",)"
                            R"("type":"authentication_error","code":401}})"));
    }
  }
  for (const char* path : {"/health", "/v1/health"}) {
    auto health = client().Get(path);
    ASSERT_TRUE(health) << path;
    EXPECT_EQ(health->status, 200) << path;
  }
}

TEST_F(StandinServer, TermEndsAReadyOrLoadingServer) {
  for (bool never_ready : {false, true}) {
    start(Writer::tiny_model().set_bool("standin.never_ready", never_ready));
    // Waits for the state under test before sending the signal: 503 for the server that stays
    // loading, 200 for the ready one.
    ASSERT_TRUE(poll_until([&] {
      auto res = client().Get("/health");
      return res && res->status == (never_ready ? 503 : 200);
    }));
    // A client holding an idle keep-alive connection must not delay the end.
    auto keep_alive = client();
    keep_alive.set_keep_alive(true);
    // This request opens the connection that then stays idle; without it the client would hold
    // none.
    ASSERT_TRUE(keep_alive.Get("/health"));
    process_->send(SIGTERM);
    auto status = process_->wait_for_exit();
    ASSERT_TRUE(status) << "never_ready=" << never_ready;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
}

TEST_F(StandinServer, SteeredToIgnoreTermItServesOnUntilKill) {
  start(Writer::tiny_model().set_bool("standin.ignore_term", true));
  ASSERT_TRUE(wait_ready()) << process_->stderr_text();
  process_->send(SIGTERM);
  // Waits for the log line before chatting. Otherwise the reply could come before the signal was
  // handled and would prove nothing.
  ASSERT_TRUE(poll_until([&] {
    return process_->stderr_text().find("received TERM, ignoring it") != std::string::npos;
  }));
  auto res = chat();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // KILL cannot be caught, so the wait status reports a signal and not an exit code.
  process_->send(SIGKILL);
  auto status = process_->wait_for_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

TEST_F(StandinServer, SteeredExitEndsTheServerWithTheGivenCodeAndText) {
  // The exit is due after 300 ms, far inside the 60 s load delay, so the server does not have to
  // become ready first. That delay is also longer than the wait's 20 s deadline.
  start(Writer::tiny_model()
            .set_u32("standin.load_delay_ms", 60000)
            .set_u32("standin.exit_after_ms", 300)
            .set_u32("standin.exit_code", 3)
            .set_string("standin.exit_stderr", "ggml_abort: out of memory"));
  auto status = process_->wait_for_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3) << *status;
  EXPECT_NE(process_->stderr_text().find("ggml_abort: out of memory"), std::string::npos);
}

TEST_F(StandinServer, APortAnotherServerListensOnEndsItWithTheBindText) {
  start(Writer::tiny_model());
  ASSERT_TRUE(wait_ready()) << process_->stderr_text();
  // Built directly, as start() would choose another port and replace the first server, which must
  // keep holding this one.
  ServerProcess second(command_line(dir_ / "model.gguf", port_, false));
  ASSERT_TRUE(second.started());
  auto status = second.wait_for_exit();
  ASSERT_TRUE(status) << "a second server on port " << port_ << " is still running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_NE(second.stderr_text().find(
                fmt::format("main: couldn't bind HTTP server socket, hostname: 127.0.0.1, "
                            "port: {}",
                            port_)),
            std::string::npos)
      << second.stderr_text();
  // The failed second start must leave the first server untouched.
  EXPECT_TRUE(process_->running());
}

TEST_F(StandinServer, ModelsThatDoNotLoadEndItWithTheServersTexts) {
  // The last two flags say whether each message must appear in standard error; false means that it
  // must be absent.
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;  // nullptr: the file is missing
    bool log_disable;
    bool corrupted_text;
    bool failed_text;
  };
  const std::vector<Case> cases = {
      {"truncated", [](const auto& p) { ASSERT_TRUE(Writer::tiny_model().write_truncated(p, 8)); },
       false, true, true},
      {"cut inside the metadata",
       [](const auto& p) {
         auto bytes = Writer::tiny_model().bytes();
         // Keeps the first 40 bytes of an otherwise valid model. This case expects the general
         // load failure but not the corruption text.
         bytes.resize(40);
         ASSERT_TRUE(gguf::write_bytes(p, bytes));
       },
       false, false, true},
      {"wrong magic",
       [](const auto& p) { ASSERT_TRUE(gguf::write_bytes(p, std::vector<uint8_t>(64, 0))); }, false,
       false, true},
      {"missing", nullptr, false, false, true},
      // Like llama.cpp's server, --log-disable silences the load failure too.
      {"truncated, log disabled",
       [](const auto& p) { ASSERT_TRUE(Writer::tiny_model().write_truncated(p, 8)); }, true, false,
       false},
  };
  for (const auto& c : cases) {
    auto path = dir_ / "model.gguf";
    // Every case uses the same path, so the previous file has to go or the missing case would find
    // it. Removing a file that does not exist is no error.
    std::filesystem::remove(path);
    if (c.make) c.make(path);
    start_with_file(path, c.log_disable);
    auto status = process_->wait_for_exit();
    ASSERT_TRUE(status) << c.name;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << c.name;
    auto text = process_->stderr_text();
    // Comparing the search result with the flag checks both directions, so an unexpected message
    // fails just like a missing one.
    EXPECT_EQ(text.find("corrupted or incomplete") != std::string::npos, c.corrupted_text)
        << c.name << ":\n"
        << text;
    EXPECT_EQ(text.find("failed to load model") != std::string::npos, c.failed_text)
        << c.name << ":\n"
        << text;
  }
}

TEST_F(StandinServer, UnknownOptionOrSteeringKeyEndsItAtOnce) {
  ASSERT_TRUE(Writer::tiny_model().write(dir_ / "ok.gguf"));
  // Uses a loadable model and a free port, so the unknown option is the only thing wrong with this
  // command line.
  auto args = command_line(dir_ / "ok.gguf", free_loopback_port(), false);
  args.push_back("--bogus");
  ServerProcess unknown_option(args);
  auto status = unknown_option.wait_for_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
  EXPECT_NE(unknown_option.stderr_text().find("error: invalid argument: --bogus"),
            std::string::npos);

  // The key is misspelled on purpose: an unknown steering key ends the server with code 2 and is
  // not ignored.
  start(Writer::tiny_model().set_bool("standin.nevr_ready", true));
  status = process_->wait_for_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2);
  EXPECT_NE(process_->stderr_text().find("unknown steering key 'standin.nevr_ready'"),
            std::string::npos);
}

}  // namespace
}  // namespace quelvo::standin
