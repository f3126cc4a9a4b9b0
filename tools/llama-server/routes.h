#pragma once
// The HTTP side of the stand-in: "/health" and the OpenAI-style chat endpoint, answered the way
// llama.cpp's server answers them, with the reply chosen by the model file's steering keys.
#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "runtime.h"
#include "steering.h"

namespace httplib {
class Server;
}

namespace quelvo::standin {

enum class Phase { loading, ready };

struct ServerState {
  Steering steering;
  std::string model_name;  // reported in the "model" field of completions
  std::atomic<Phase> phase{Phase::loading};
  std::atomic<uint64_t> completions{0};
  std::vector<std::string> api_keys;  // none: every request is taken
  ShutdownSignal shutdown;
  Log* log = nullptr;
};

struct ChatMessage {
  std::string role;
  std::string content;  // text parts joined; empty for a message without content
};

struct ChatRequest {
  std::vector<ChatMessage> messages;
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json; charset=utf-8";
};

// Validates a chat request body; the error is the message of the 400 answer.
std::expected<ChatRequest, std::string> parse_chat_request(std::string_view body);

// The answer to a valid chat request under the given steering.
HttpReply chat_reply(const ChatRequest& request, const Steering& steering,
                     std::string_view model_name, uint64_t sequence, int64_t created);

// {"error":{"code":...,"message":...,"type":...}} as the server writes its errors.
std::string error_body(int code, std::string_view message, std::string_view type);

void install_routes(httplib::Server& server, ServerState& state);

}  // namespace quelvo::standin
