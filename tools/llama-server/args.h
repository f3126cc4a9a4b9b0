#pragma once
// Command line of the stand-in server: the options of llama.cpp's llama-server that the program
// passes, with the same spellings and the same handling of unknown options.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quelvo::standin {

enum class Reasoning { on, off, automatic };

struct ServerArgs {
  std::string model_path;  // -m, --model
  std::string host = "127.0.0.1";
  uint16_t port = 8080;
  uint32_t ctx_size = 0;  // 0: the model's own
  int32_t gpu_layers = -1;
  int32_t threads = -1;
  bool log_disable = false;
  Reasoning reasoning = Reasoning::automatic;
  nlohmann::json chat_template_kwargs = nlohmann::json::object();
  // --api-key-file: the keys of the file's lines (blank lines and lines starting with '#' left
  // out). With any, every request but the health probe needs one of them.
  std::vector<std::string> api_keys;
  bool help = false;
};

// Parses the arguments after the program name. The error text is what the server prints on
// standard error before it exits with status 1 (for example "error: invalid argument: --bogus").
std::expected<ServerArgs, std::string> parse_args(std::span<const std::string_view> args);

std::string usage_text(std::string_view program);

}  // namespace quelvo::standin
