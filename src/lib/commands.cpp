/*
 * Turns an invocation from a page into a call of the matching table row and sends the result back.
 * The table is built once from each area's rows; invoke_handler looks the name up, then runs the
 * body at once or posts it to one of two worker pools. Either way the body reads its arguments
 * through Args, whose errors become the rejection text, and the body's result resolves or rejects
 * the invocation.
 */
#include "lib/commands.h"

#include <fmt/format.h>

namespace quelvo::commands {

std::string Args::prefix(std::string_view key) const {
  return fmt::format("invalid args `{}` for command `{}`: ", key, command_);
}

// Keeps three outcomes apart: an error for a raw byte payload or arguments that are not an object,
// a null pointer for an absent key, otherwise a pointer into payload_, valid only while this Args
// lives.
Result<const util::Json*> Args::lookup(std::string_view key) const {
  if (!payload_) {
    return fail(fmt::format(
        "{}command {} expected a value for key {} but the IPC call used a bytes payload",
        prefix(key), command_, key));
  }
  if (!payload_->is_object()) {
    return fail(fmt::format("{}invalid type: {}, expected an object of arguments", prefix(key),
                            util::describe(*payload_)));
  }
  auto it = payload_->find(std::string(key));
  if (it == payload_->end()) return nullptr;
  return &*it;
}

template <typename T>
Result<T> Args::required(std::string_view key, Result<T> (*read)(const util::Json&)) const {
  TRY_ASSIGN(const util::Json* value, lookup(key));
  if (!value) {
    return fail(fmt::format("{}command {} missing required key {}", prefix(key), command_, key));
  }
  // A JSON null counts as present, so it is the reader that accepts or refuses it.
  auto r = read(*value);
  if (!r) return fail(prefix(key) + r.error());
  return r;
}

template <typename T>
Result<std::optional<T>> Args::optional(std::string_view key,
                                        Result<std::optional<T>> (*read)(const util::Json&)) const {
  TRY_ASSIGN(const util::Json* value, lookup(key));
  if (!value) return std::optional<T>{};
  auto r = read(*value);
  if (!r) return fail(prefix(key) + r.error());
  return r;
}

Status Args::within(std::string_view key, const std::string& text, std::size_t max_bytes) const {
  // Counts bytes, not characters, and the bound itself passes: with 1024, a text of 1024 bytes is
  // taken and one of 1025 is refused.
  if (text.size() <= max_bytes) return {};
  return fail(fmt::format("{}the text is {} bytes long; at most {} bytes are taken", prefix(key),
                          text.size(), max_bytes));
}

Result<std::string> Args::text(std::string_view key, std::size_t max_bytes) const {
  TRY_ASSIGN(auto value, required<std::string>(key, util::expect_string));
  TRY(within(key, value, max_bytes));
  return value;
}
Result<bool> Args::flag(std::string_view key) const {
  return required<bool>(key, util::expect_bool);
}
Result<double> Args::number(std::string_view key) const {
  return required<double>(key, util::expect_number);
}
Result<std::uint64_t> Args::count(std::string_view key) const {
  return required<std::uint64_t>(key, util::expect_u64);
}
Result<std::optional<std::string>> Args::optional_text(std::string_view key,
                                                       std::size_t max_bytes) const {
  TRY_ASSIGN(auto value, optional<std::string>(key, util::expect_optional_string));
  if (value) TRY(within(key, *value, max_bytes));
  return value;
}
Result<std::optional<std::uint64_t>> Args::optional_count(std::string_view key) const {
  return optional<std::uint64_t>(key, util::expect_optional_u64);
}

// Duplicate names are not checked; find returns the first match, so the earlier row wins.
void Table::add(std::string name, Runs runs, Body body) {
  commands_.push_back(Command{std::move(name), runs, std::move(body)});
}

const Command* Table::find(std::string_view name) const {
  for (const auto& c : commands_) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const Table& table() {
  // The initializer runs once, even when first calls come from several threads, and the table is
  // const afterwards, so pointers from find stay valid.
  static const Table instance = [] {
    Table t;
    add_log_commands(t);
    add_settings_commands(t);
    add_model_commands(t);
    add_dictation_commands(t);
    add_llm_commands(t);
    add_result_commands(t);
    add_status_commands(t);
    return t;
  }();
  return instance;
}

namespace {
void answer(const Command& command, const Context& context, const platform::Invocation& inv) {
  Args args(inv.command, inv.args);
  auto result = command.body(context, args);
  if (result) {
    inv.resolve(std::move(*result));
  } else {
    inv.reject(std::move(result).error());
  }
}
}  // namespace

bool invoke_handler(const Context& context, platform::Invocation& invocation,
                    AsyncWorkers& workers) {
  return invoke_handler(table(), context, invocation, workers);
}

// An asynchronous task keeps a pointer to its row, so `table` must outlive the task and gain no
// rows meanwhile.
bool invoke_handler(const Table& table, const Context& context, platform::Invocation& invocation,
                    AsyncWorkers& workers) {
  const Command* command = table.find(invocation.command);
  // The invocation is still untouched here, so the shell can answer it.
  if (!command) return false;
  if (command->runs == Runs::Sync) {
    answer(*command, context, invocation);
  } else {
    auto& pool = command->runs == Runs::AsyncLlm ? workers.llm : workers.general;
    // The context is copied and the invocation moved into the task, so the caller must not use the
    // invocation after an asynchronous start.
    pool.post([command, context, inv = std::move(invocation)] { answer(*command, context, inv); });
  }
  return true;
}

}  // namespace quelvo::commands
