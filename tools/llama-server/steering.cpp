/*
 * Turns the "standin." metadata of a model file into a Steering. A table maps a key to a closure
 * that checks the value's type and stores it in one field; small factory functions build most of
 * these closures from a pointer to member. read_steering walks the metadata, looks up the key and
 * runs its closure. The first failure ends the read, so the caller gets either a complete Steering
 * or an error text.
 */
#include "steering.h"

#include <fmt/format.h>

#include <functional>
#include <map>

namespace quelvo::standin {
namespace {

using Apply = std::function<std::expected<void, std::string>(Steering&, const gguf::Value&)>;

// Gives only the end of the sentence; read_steering puts the key before it, as in "steering key
// 'standin.hang' must be a bool".
std::unexpected<std::string> wrong_type(std::string_view expected) {
  return std::unexpected(fmt::format("must be {}", expected));
}

Apply milliseconds(std::chrono::milliseconds Steering::*field) {
  return [field](Steering& s, const gguf::Value& v) -> std::expected<void, std::string> {
    auto n = v.as_unsigned();
    if (!n) return wrong_type("an unsigned integer (milliseconds)");
    s.*field = std::chrono::milliseconds(*n);
    return {};
  };
}

// A stored 0 differs from an absent key: the optional then holds 0 ms instead of staying empty.
Apply optional_milliseconds(std::optional<std::chrono::milliseconds> Steering::*field) {
  return [field](Steering& s, const gguf::Value& v) -> std::expected<void, std::string> {
    auto n = v.as_unsigned();
    if (!n) return wrong_type("an unsigned integer (milliseconds)");
    s.*field = std::chrono::milliseconds(*n);
    return {};
  };
}

Apply flag(bool Steering::*field) {
  return [field](Steering& s, const gguf::Value& v) -> std::expected<void, std::string> {
    const bool* b = v.as_bool();
    if (b == nullptr) return wrong_type("a bool");
    s.*field = *b;
    return {};
  };
}

// A template so that it serves plain and optional string fields alike; an empty string in the file
// still fills the optional.
template <typename Field>
Apply text(Field Steering::*field) {
  return [field](Steering& s, const gguf::Value& v) -> std::expected<void, std::string> {
    const std::string* t = v.as_string();
    if (t == nullptr) return wrong_type("a string");
    s.*field = *t;
    return {};
  };
}

// Both bounds are inclusive and must not be negative: cast to uint64_t, a min of -1 would become a
// huge number and refuse nearly everything.
Apply integer_in(int Steering::*field, int min, int max) {
  return [=](Steering& s, const gguf::Value& v) -> std::expected<void, std::string> {
    auto n = v.as_unsigned();
    if (!n || *n < static_cast<uint64_t>(min) || *n > static_cast<uint64_t>(max)) {
      return wrong_type(fmt::format("an integer from {} to {}", min, max));
    }
    s.*field = static_cast<int>(*n);
    return {};
  };
}

const std::map<std::string, Apply, std::less<>>& keys() {
  static const std::map<std::string, Apply, std::less<>> KEYS = {
      {"standin.startup_delay_ms", milliseconds(&Steering::startup_delay)},
      {"standin.load_delay_ms", milliseconds(&Steering::load_delay)},
      {"standin.never_ready", flag(&Steering::never_ready)},
      {"standin.reply", text(&Steering::reply)},
      {"standin.echo_after", text(&Steering::echo_after)},
      {"standin.reply_think", flag(&Steering::reply_think)},
      {"standin.no_content", flag(&Steering::no_content)},
      {"standin.reply_body", text(&Steering::reply_body)},
      {"standin.error_status",
       [](Steering& s, const gguf::Value& v) -> std::expected<void, std::string> {
         // Written out here because integer_in takes a pointer to a plain int field, while
         // error_status is an optional.
         auto n = v.as_unsigned();
         if (!n || *n < 300 || *n > 599) return wrong_type("an integer from 300 to 599");
         s.error_status = static_cast<int>(*n);
         return {};
       }},
      {"standin.error_body", text(&Steering::error_body)},
      {"standin.hang", flag(&Steering::hang)},
      {"standin.stall_mid_reply", flag(&Steering::stall_mid_reply)},
      {"standin.exit_after_ms", optional_milliseconds(&Steering::exit_after)},
      {"standin.exit_code", integer_in(&Steering::exit_code, 0, 255)},
      {"standin.exit_stderr", text(&Steering::exit_stderr)},
      {"standin.ignore_term", flag(&Steering::ignore_term)},
  };
  return KEYS;
}

}  // namespace

std::expected<Steering, std::string> read_steering(const gguf::File& file) {
  Steering steering;
  for (const auto& kv : file.metadata) {
    // Ordinary model metadata such as "general.name" is passed over; only keys with the prefix can
    // fail the read.
    if (!kv.key.starts_with(STEERING_PREFIX)) continue;
    auto it = keys().find(kv.key);
    if (it == keys().end())
      return std::unexpected(fmt::format("unknown steering key '{}'", kv.key));
    if (auto ok = it->second(steering, kv.value); !ok) {
      return std::unexpected(fmt::format("steering key '{}' {}", kv.key, ok.error()));
    }
  }
  return steering;
}

}  // namespace quelvo::standin
