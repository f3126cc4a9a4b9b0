/*
 * Runs an external Python script that writes the model file, and turns a failed start or a bad
 * exit status, with the script's error output, into an error. The paths come from build-time
 * macros.
 */
#include "testing/tiny_llm.h"

#include <fmt/format.h>

#include "util/process.h"

namespace quelvo::testing {

std::filesystem::path real_llama_server_dir() {
  return QUELVO_REAL_LLAMA_SERVER_DIR;
}

Status write_tiny_llm(const std::filesystem::path& out, const std::vector<std::string>& words) {
  // env takes the leading NAME=value as a setting for the child; interpreter, script, output path
  // and words follow.
  std::vector<std::string> args = {std::string("PYTHONPATH=") + QUELVO_GGUF_PY,
                                   QUELVO_GGUF_PYTHON, QUELVO_TINY_LLM_SCRIPT, out.string()};
  args.insert(args.end(), words.begin(), words.end());
  auto run = util::run_capture("/usr/bin/env", args);
  if (!run) return fail("the tiny model writer did not start: " + run.error());
  if (!run->status.success()) {
    return fail(fmt::format("the tiny model writer ended with {}: {}", run->status.describe(),
                            run->err));
  }
  return {};
}

}  // namespace quelvo::testing
