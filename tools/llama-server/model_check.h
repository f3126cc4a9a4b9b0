#pragma once
// The model-file check the stand-in runs before it listens, and the standard-error lines with
// which llama.cpp's server reports a model it cannot load.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "gguf_reader.h"

namespace quelvo::standin {

// Reads the GGUF structure and checks that the file holds a model: at least one tensor, every
// tensor's data inside the file.
std::expected<gguf::File, gguf::LoadError> check_model(const std::filesystem::path& path);

// The lines written to standard error before the server exits because the model did not load. A
// damaged file yields both "corrupted or incomplete" and "failed to load model", as llama.cpp's
// server writes them; a file that is no loadable GGUF only the latter.
std::vector<std::string> load_failure_lines(std::string_view model_path,
                                            const gguf::LoadError& error);

}  // namespace quelvo::standin
