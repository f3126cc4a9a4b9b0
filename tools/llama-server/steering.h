#pragma once
// Test steering: metadata keys under "standin." in the model file choose how the stand-in server
// behaves (delays, replies, failures). README.md lists them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "gguf_reader.h"

namespace quelvo::standin {

inline constexpr std::string_view STEERING_PREFIX = "standin.";

struct Steering {
  std::chrono::milliseconds startup_delay{0};  // before it listens: connections are refused
  std::chrono::milliseconds load_delay{0};     // listening, /health answers 503
  bool never_ready = false;
  std::optional<std::string> reply;       // fixed reply text instead of the user text
  std::optional<std::string> echo_after;  // echo only what follows this marker in the user text
  bool reply_think = false;               // put a think section before the reply
  bool no_content = false;                // the message carries no "content"
  std::optional<std::string> reply_body;  // the whole 200 body, sent as it is
  std::optional<int> error_status;        // answer chat requests with this status ...
  std::string error_body;                 // ... and this body
  bool hang = false;                      // accept chat requests and never answer them
  bool stall_mid_reply = false;           // send half of a chat reply, then nothing more
  std::optional<std::chrono::milliseconds> exit_after;  // exit by itself once listening this long
  int exit_code = 1;
  std::string exit_stderr;   // written to standard error just before that exit
  bool ignore_term = false;  // TERM does nothing; KILL (or INT) still ends the server
};

// Reads the steering keys; an unknown "standin." key or a value of the wrong type is an error, so a
// misspelt key in a test fails loudly instead of being ignored.
std::expected<Steering, std::string> read_steering(const gguf::File& file);

}  // namespace quelvo::standin
