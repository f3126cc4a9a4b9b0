#pragma once
// The LLM commands' rows are added by `add_llm_commands` (commands.h).
namespace quelvo::commands {

// Blocks until every polish-switch worker started so far has done its start or stop.
void wait_for_polish_switch_workers();

}  // namespace quelvo::commands
