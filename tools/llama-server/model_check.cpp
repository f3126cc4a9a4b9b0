#include "model_check.h"

#include <fmt/format.h>

namespace quelvo::standin {

std::expected<gguf::File, gguf::LoadError> check_model(const std::filesystem::path& path) {
  auto file = gguf::read_file(path);
  if (!file) return file;
  if (file->tensors.empty()) {
    return std::unexpected(gguf::LoadError{gguf::Failure::not_loadable, "model has no tensors"});
  }
  return file;
}

std::vector<std::string> load_failure_lines(std::string_view model_path,
                                            const gguf::LoadError& error) {
  std::vector<std::string> lines;
  // Only tensor data beyond the end of the file reaches the model loader; every other fault is
  // the GGUF loader's, which llama.cpp reports as a plain load failure.
  if (error.kind == gguf::Failure::corrupted) {
    lines.push_back(fmt::format("llama_model_load: error loading model: {}", error.message));
  } else {
    lines.push_back(fmt::format("gguf_init_from_file_impl: {}", error.message));
    lines.push_back(fmt::format(
        "llama_model_load: error loading model: llama_model_loader: failed to load model from {}",
        model_path));
  }
  lines.push_back("llama_model_load_from_file_impl: failed to load model");
  lines.push_back(fmt::format("common_init_from_params: failed to load model '{}'", model_path));
  lines.push_back(fmt::format("srv    load_model: failed to load model, '{}'", model_path));
  lines.push_back("srv          main: exiting due to model loading error");
  return lines;
}

}  // namespace quelvo::standin
