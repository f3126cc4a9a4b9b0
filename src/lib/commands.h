#pragma once
// The program's own commands that the pages invoke: argument decoding by kind, the name table and
// `invoke_handler`, which the shell calls for every command that is not one of its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_state.h"
#include "platform/shell.h"
#include "util/json.h"
#include "util/thread.h"

namespace quelvo::commands {

// The longest texts the commands take: a prompt (and any text without a bound of its own), a
// name (a model, a device, a mode, a file), the text of a hotkey.
inline constexpr std::size_t kMaxTextBytes = 64 * 1024;
inline constexpr std::size_t kMaxNameBytes = 1024;
inline constexpr std::size_t kMaxHotkeyBytes = 256;

// Decodes the JSON arguments of one invocation by key (camelCase) and kind. Each reader's error
// is the full rejection text: "invalid args `{key}` for command `{name}`: ...". Arguments that
// are not an object are refused by every reader; a text longer than its bound is refused.
class Args {
 public:
  Args(std::string command, std::optional<util::Json> payload)
      : command_(std::move(command)), payload_(std::move(payload)) {}

  Result<std::string> text(std::string_view key, std::size_t max_bytes = kMaxTextBytes) const;
  Result<bool> flag(std::string_view key) const;
  Result<double> number(std::string_view key) const;
  Result<std::uint64_t> count(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key,
                                                   std::size_t max_bytes = kMaxTextBytes) const;
  Result<std::optional<std::uint64_t>> optional_count(std::string_view key) const;

 private:
  // The value under `key`: none when absent; an error when the arguments are not an object.
  Result<const util::Json*> lookup(std::string_view key) const;
  Status within(std::string_view key, const std::string& text, std::size_t max_bytes) const;
  std::string prefix(std::string_view key) const;
  template <typename T>
  Result<T> required(std::string_view key, Result<T> (*read)(const util::Json&)) const;
  template <typename T>
  Result<std::optional<T>> optional(std::string_view key,
                                    Result<std::optional<T>> (*read)(const util::Json&)) const;

  std::string command_;
  std::optional<util::Json> payload_;  // none: a raw byte payload
};

struct Context {
  AppHandle app;
  std::shared_ptr<AppState> state;
};

using Body = std::function<Result<util::Json>(const Context&, const Args&)>;

// Sync bodies run on the main thread; the others on worker threads. The LLM calls, which may
// wait minutes for the server, have workers of their own, so that they never hold up the model
// commands (a download must report its progress while four LLM tests hang).
enum class Runs { Sync, Async, AsyncLlm };

// The workers of the asynchronous commands: one pool for `Runs::Async`, one for `Runs::AsyncLlm`.
struct AsyncWorkers {
  static constexpr std::size_t kPerPool = 4;
  explicit AsyncWorkers(const std::string& name = "async", std::size_t per_pool = kPerPool)
      : general(name + "-worker", per_pool), llm(name + "-llm", per_pool) {}
  util::ThreadPool general;
  util::ThreadPool llm;
};

struct Command {
  std::string name;
  Runs runs = Runs::Sync;
  Body body;
};

// The whole table, assembled from each area's rows.
class Table {
 public:
  void add(std::string name, Body body) { add(std::move(name), Runs::Sync, std::move(body)); }
  void add(std::string name, Runs runs, Body body);
  const Command* find(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }

 private:
  std::vector<Command> commands_;
};

const Table& table();

// Answers one invocation: false for a name not in the table (left unanswered for the shell), true
// otherwise, with the call answered (sync) or a task started on one of `workers` that will
// answer it.
bool invoke_handler(const Context& context, platform::Invocation& invocation,
                    AsyncWorkers& workers);
bool invoke_handler(const Table& table, const Context& context, platform::Invocation& invocation,
                    AsyncWorkers& workers);

// Rows of each area.
void add_log_commands(Table& table);
void add_settings_commands(Table& table);
void add_model_commands(Table& table);
void add_dictation_commands(Table& table);
void add_llm_commands(Table& table);
void add_result_commands(Table& table);
void add_status_commands(Table& table);

// Result helpers.
inline Result<util::Json> null_result() {
  return util::Json(nullptr);
}
inline util::Json optional_json(const std::optional<std::string>& v) {
  return v ? util::Json(*v) : util::Json(nullptr);
}

}  // namespace quelvo::commands
