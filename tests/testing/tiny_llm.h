#pragma once
// Tiny models for llama.cpp's real llama-server (the one the build puts next to `quelvo`).
#include <filesystem>
#include <string>
#include <vector>

#include "util/expected.h"

namespace quelvo::testing {

// The folder of the real llama-server and its libraries: the build's bin/.
std::filesystem::path real_llama_server_dir();

// Writes a GGUF model that the real server loads and that answers every prompt with `words`
// (joined by blanks, a blank before the first) and then stops, with llama.cpp's own GGUF writer.
Status write_tiny_llm(const std::filesystem::path& out,
                      const std::vector<std::string>& words = {"hello", "world"});

}  // namespace quelvo::testing
