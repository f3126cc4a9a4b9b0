#pragma once
// Invokes a program command the way the shell does and waits (bounded) for its answer.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "lib/commands.h"

namespace quelvo::testing {

struct CommandAnswer {
  bool handled = false;                      // the name is in the table
  std::optional<Result<util::Json>> result;  // none when no answer came in time
};

inline CommandAnswer invoke_command(const commands::Context& context, commands::AsyncWorkers& pool,
                                    std::string name, std::optional<util::Json> args,
                                    std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto promise = std::make_shared<std::promise<Result<util::Json>>>();
  auto future = promise->get_future();
  platform::Invocation inv;
  inv.command = std::move(name);
  inv.args = std::move(args);
  inv.window_label = "main";
  inv.resolve = [promise](util::Json v) { promise->set_value(std::move(v)); };
  inv.reject = [promise](std::string e) { promise->set_value(fail(std::move(e))); };
  CommandAnswer answer;
  answer.handled = commands::invoke_handler(context, inv, pool);
  if (answer.handled && future.wait_for(limit) == std::future_status::ready) {
    answer.result = future.get();
  }
  return answer;
}

}  // namespace quelvo::testing
