/*
 * Turns the command line into a ServerArgs, or into the error text to print. One table holds the
 * spellings of each option, whether a value follows it, and a handler that checks the value and
 * stores it. parse_args walks the arguments from left to right, looks each one up with
 * find_option, takes the value if there is one and runs the handler; the first error ends the
 * walk. Repeated options are allowed: a later value replaces the earlier one, except that API keys
 * add up.
 */
#include "args.h"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

namespace quelvo::standin {
namespace {

// Reads the number as int64_t and checks the range before narrowing, so 70000 for a uint16_t is
// refused instead of wrapping to 4464. T's limits must therefore fit in int64_t.
template <typename T>
std::optional<T> parse_integer(std::string_view text, T min, T max) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be the number: "80x", " 80", "+80" and an empty text all fail.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < static_cast<int64_t>(min) || value > static_cast<int64_t>(max)) return std::nullopt;
  return static_cast<T>(value);
}

using Apply = std::function<std::expected<void, std::string>(ServerArgs&, std::string_view)>;

// One option with all its spellings. Without takes_value, apply is given an empty text, which the
// flag handlers ignore.
struct Option {
  std::vector<std::string_view> names;
  bool takes_value = false;
  Apply apply;
};

// The text is only the detail; parse_args puts the name of the argument in front of it.
std::unexpected<std::string> bad_value(std::string_view what) {
  return std::unexpected(std::string(what));
}

const std::vector<Option>& options() {
  // Built on the first call and kept until the program ends, so the pointers that find_option
  // returns stay valid.
  static const std::vector<Option> OPTIONS = {
      {{"-m", "--model"},
       true,
       [](ServerArgs& a, std::string_view v) -> std::expected<void, std::string> {
         a.model_path = std::string(v);
         return {};
       }},
      {{"--port"},
       true,
       [](ServerArgs& a, std::string_view v) -> std::expected<void, std::string> {
         auto port = parse_integer<uint16_t>(v, 0, 65535);
         if (!port) return bad_value("port must be a number from 0 to 65535");
         a.port = *port;
         return {};
       }},
      {{"--host"},
       true,
       [](ServerArgs& a, std::string_view v) -> std::expected<void, std::string> {
         if (v.empty()) return bad_value("host must not be empty");
         a.host = std::string(v);
         return {};
       }},
      {{"-c", "--ctx-size"},
       true,
       [](ServerArgs& a, std::string_view v) -> std::expected<void, std::string> {
         // The upper limit is that of int32_t, although the unsigned field could hold about twice
         // as much.
         auto size = parse_integer<uint32_t>(v, 0, std::numeric_limits<int32_t>::max());
         if (!size) return bad_value("context size must be a number of 0 or more");
         a.ctx_size = *size;
         return {};
       }},
      {{"-ngl", "--gpu-layers", "--n-gpu-layers"},
       true,
       [](ServerArgs& a, std::string_view v) -> std::expected<void, std::string> {
         auto layers = parse_integer<int32_t>(v, -1, std::numeric_limits<int32_t>::max());
         if (!layers) return bad_value("number of GPU layers must be a number of -1 or more");
         a.gpu_layers = *layers;
         return {};
       }},
      {{"-t", "--threads"},
       true,
       [](ServerArgs& a, std::string_view v) -> std::expected<void, std::string> {
         auto threads = parse_integer<int32_t>(v, -1, 1024);
         // 0 lies inside the parsed range from -1 to 1024, so it needs a test of its own.
         if (!threads || *threads == 0) return bad_value("threads must be -1 or from 1 to 1024");
         a.threads = *threads;
         return {};
       }},
      {{"--log-disable"},
       false,
       [](ServerArgs& a, std::string_view) -> std::expected<void, std::string> {
         a.log_disable = true;
         return {};
       }},
      {{"-rea", "--reasoning"},
       true,
       [](ServerArgs& a, std::string_view v) -> std::expected<void, std::string> {
         if (v == "on") {
           a.reasoning = Reasoning::on;
         } else if (v == "off") {
           a.reasoning = Reasoning::off;
         } else if (v == "auto") {
           a.reasoning = Reasoning::automatic;
         } else {
           return bad_value("reasoning must be one of on, off, auto");
         }
         return {};
       }},
      {{"--chat-template-kwargs"},
       true,
       [](ServerArgs& a, std::string_view v) -> std::expected<void, std::string> {
         // With exceptions off, a syntax error gives a discarded value. Arrays, numbers and the
         // like are valid JSON but are refused as well, so the field is an object in every case.
         auto parsed = nlohmann::json::parse(v, nullptr, /*allow_exceptions=*/false);
         if (parsed.is_discarded() || !parsed.is_object()) {
           return bad_value("chat template kwargs must be a JSON object");
         }
         a.chat_template_kwargs = std::move(parsed);
         return {};
       }},
      {{"--api-key-file"},
       true,
       [](ServerArgs& a, std::string_view v) -> std::expected<void, std::string> {
         std::ifstream file{std::string(v)};
         // The text has its own "error: ", which therefore appears after the prefix that
         // parse_args adds.
         if (!file) return bad_value(fmt::format("error: failed to open file '{}'", v));
         for (std::string line; std::getline(file, line);) {
           // Only the first character decides: a '#' further on belongs to the key, and spaces are
           // kept.
           if (!line.empty() && line[0] != '#') a.api_keys.push_back(line);
         }
         return {};
       }},
      {{"-h", "--help"},
       false,
       [](ServerArgs& a, std::string_view) -> std::expected<void, std::string> {
         // Parsing goes on after this flag, so a wrong argument after --help still gives an error.
         a.help = true;
         return {};
       }},
  };
  return OPTIONS;
}

// Compares whole names, so "--port=80" is not found; the value has to be an argument of its own.
const Option* find_option(std::string_view name) {
  for (const auto& option : options()) {
    for (auto n : option.names) {
      if (n == name) return &option;
    }
  }
  return nullptr;
}

}  // namespace

std::expected<ServerArgs, std::string> parse_args(std::span<const std::string_view> args) {
  ServerArgs parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const Option* option = find_option(arg);
    if (option == nullptr) return std::unexpected(fmt::format("error: invalid argument: {}", arg));
    std::string_view value;
    if (option->takes_value) {
      if (i + 1 >= args.size()) {
        return std::unexpected(fmt::format("error: expected value for argument: {}", arg));
      }
      // The next argument is taken whatever it looks like: after --model, the text "--port"
      // becomes the model path. Moving i on keeps the loop from reading the value as an option.
      value = args[++i];
    }
    if (auto ok = option->apply(parsed, value); !ok) {
      return std::unexpected(
          fmt::format("error while handling argument \"{}\": {}", arg, ok.error()));
    }
  }
  return parsed;
}

// This text is written apart from the table in options(), so a new option has to be added in both
// places.
std::string usage_text(std::string_view program) {
  return fmt::format(
      "usage: {} [options]\n"
      "  -m, --model FNAME            model file (GGUF)\n"
      "  --host HOST                  address to listen on (default: 127.0.0.1)\n"
      "  --port PORT                  port to listen on (default: 8080)\n"
      "  -c, --ctx-size N             context size, 0 = from the model (default: 0)\n"
      "  -ngl, --gpu-layers N         layers to place on the GPU\n"
      "  -t, --threads N              CPU threads\n"
      "  --log-disable                write no log\n"
      "  -rea, --reasoning on|off|auto  reasoning mode\n"
      "  --chat-template-kwargs JSON  extra values for the chat template\n"
      "  --api-key-file FNAME         file of API keys, one a line ('#' starts a comment)\n"
      "  -h, --help                   print this text\n",
      program);
}

}  // namespace quelvo::standin
