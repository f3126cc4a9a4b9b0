/*
 * Answers OpenAI-style chat requests without running a model: the reply echoes the last user
 * message unless the steering puts something else in its place. A request first meets the
 * pre-routing handler, which turns it away while the model loads or when its key does not match.
 * The chat handler then runs parse_chat_request and chat_reply and sends the resulting HttpReply
 * whole or in part. The handlers keep a reference to the ServerState, so it must outlive the
 * server; they read its steering, model name and keys without a lock, so these must not change
 * while requests are served.
 */
#include "routes.h"

#include <fmt/format.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>

namespace quelvo::standin {
namespace {

using nlohmann::json;

constexpr std::string_view THINK_SECTION = "<think>\nThe user wants the text back.\n</think>\n\n";
constexpr size_t MAX_REQUEST_BYTES = 16 * 1024 * 1024;

// Flattens a message's content to one string; the index serves only the error text. Null gives an
// empty string, and text parts are joined with nothing between them, so "ab" and "cd" give "abcd".
std::expected<std::string, std::string> message_text(const json& content, size_t index) {
  if (content.is_null()) return std::string();
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    // OpenAI content parts: only text parts carry text.
    std::string text;
    for (const auto& part : content) {
      // The order of the checks matters: operator[] on a const json must not be given a missing
      // key. A part that is skipped below still needs a string "type".
      if (!part.is_object() || !part.contains("type") || !part["type"].is_string()) {
        return std::unexpected(fmt::format("invalid content part in message {}", index));
      }
      if (part["type"] != "text") continue;
      if (!part.contains("text") || !part["text"].is_string()) {
        return std::unexpected(fmt::format("text part without text in message {}", index));
      }
      text += part["text"].get<std::string>();
    }
    return text;
  }
  return std::unexpected(
      fmt::format("'content' of message {} must be a string or an array of parts", index));
}

// Stands in for a tokenizer: a word is counted at its first character, while in_word is still
// false, so "a  bc\n" gives 2 and an empty text 0.
size_t word_count(std::string_view text) {
  size_t count = 0;
  bool in_word = false;
  for (char c : text) {
    bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (!space && !in_word) ++count;
    in_word = !space;
  }
  return count;
}

}  // namespace

std::string error_body(int code, std::string_view message, std::string_view type) {
  return json{{"error", {{"code", code}, {"message", message}, {"type", type}}}}.dump();
}

std::expected<ChatRequest, std::string> parse_chat_request(std::string_view body) {
  json parsed;
  try {
    parsed = json::parse(body);
  } catch (const json::parse_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!parsed.is_object()) return std::unexpected("the request body must be a JSON object");
  // Only a literal true is refused; false, null or a value that is not a boolean passes and has no
  // effect.
  if (parsed.contains("stream") && parsed["stream"].is_boolean() && parsed["stream"].get<bool>()) {
    return std::unexpected("streaming is not supported by this server");
  }
  if (!parsed.contains("messages")) return std::unexpected("'messages' is required");
  const json& messages = parsed["messages"];
  if (!messages.is_array()) return std::unexpected("'messages' must be an array");
  if (messages.empty()) return std::unexpected("'messages' must not be empty");

  ChatRequest request;
  for (size_t i = 0; i < messages.size(); ++i) {
    const json& message = messages[i];
    if (!message.is_object()) return std::unexpected(fmt::format("message {} is not an object", i));
    if (!message.contains("role") || !message["role"].is_string()) {
      return std::unexpected(fmt::format("message {} has no string 'role'", i));
    }
    std::string text;
    if (message.contains("content")) {
      auto content = message_text(message["content"], i);
      if (!content) return std::unexpected(content.error());
      text = std::move(*content);
    }
    request.messages.push_back({message["role"].get<std::string>(), std::move(text)});
  }
  return request;
}

// Picks the answer in a fixed order: error_status beats reply_body, which beats a completion built
// from reply or the user's text. The first two return early, so reply_think, no_content and the
// token counts do not touch them.
HttpReply chat_reply(const ChatRequest& request, const Steering& steering,
                     std::string_view model_name, uint64_t sequence, int64_t created) {
  if (steering.error_status) {
    return {*steering.error_status, steering.error_body, "text/plain; charset=utf-8"};
  }
  if (steering.reply_body) return {200, *steering.reply_body};

  std::string user_text;
  for (const auto& message : request.messages) {
    // Overwritten at every user message, so the last one wins; without one the text to echo is
    // empty.
    if (message.role == "user") user_text = message.content;
  }
  std::string content;
  if (steering.reply) {
    content = *steering.reply;
  } else {
    content = user_text;
    if (steering.echo_after) {
      // Cuts after the first occurrence: with the marker "Text:", "Fix this. Text: hello" becomes
      // " hello", leading space included. A marker that does not occur leaves the whole text.
      if (auto at = user_text.find(*steering.echo_after); at != std::string::npos) {
        content = user_text.substr(at + steering.echo_after->size());
      }
    }
  }
  // Comes after the choice above, so a fixed reply gets the section too, and before the word
  // count, so its eight words add to completion_tokens.
  if (steering.reply_think) content = std::string(THINK_SECTION) + content;

  size_t prompt_tokens = 0;
  for (const auto& message : request.messages) prompt_tokens += word_count(message.content);
  size_t completion_tokens = word_count(content);

  json message = {{"role", "assistant"}};
  if (!steering.no_content) message["content"] = content;
  json reply = {
      {"id", fmt::format("chatcmpl-standin-{}", sequence)},
      {"object", "chat.completion"},
      {"created", created},
      {"model", model_name},
      {"choices", json::array({{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})},
      {"usage",
       {{"prompt_tokens", prompt_tokens},
        {"completion_tokens", completion_tokens},
        {"total_tokens", prompt_tokens + completion_tokens}}},
  };
  return {200, reply.dump()};
}

void install_routes(httplib::Server& server, ServerState& state) {
  server.set_payload_max_length(MAX_REQUEST_BYTES);

  // While the model loads, every request gets 503; once it is ready, a server with keys answers
  // 401 to every request but the health probe that brings none of them (in "Authorization",
  // "Bearer " optional, or "X-Api-Key"), as llama.cpp's server answers.
  server.set_pre_routing_handler([&state](const httplib::Request& req, httplib::Response& res) {
    // Acquire order means that a thread which reads ready also sees what was written before a
    // release store of that value.
    if (state.phase.load(std::memory_order_acquire) != Phase::ready) {
      res.status = 503;
      res.set_content(error_body(503, "Loading model", "unavailable_error"),
                      "application/json; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (state.api_keys.empty() || req.path == "/health" || req.path == "/v1/health") {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    std::string key = req.get_header_value("Authorization");
    // X-Api-Key counts only when Authorization is missing or empty, so a wrong Authorization is
    // refused even beside a valid X-Api-Key.
    if (key.empty()) key = req.get_header_value("X-Api-Key");
    if (key.starts_with("Bearer ")) key.erase(0, 7);
    if (std::find(state.api_keys.begin(), state.api_keys.end(), key) != state.api_keys.end()) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res.status = 401;
    res.set_content(error_body(401, "Invalid API Key", "authentication_error"),
                    "application/json; charset=utf-8");
    state.log->line("srv  operator(): unauthorized: Invalid API Key");
    return httplib::Server::HandlerResponse::Handled;
  });

  auto health = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok"})", "application/json; charset=utf-8");
  };
  server.Get("/health", health);
  server.Get("/v1/health", health);

  auto chat = [&state](const httplib::Request& req, httplib::Response& res) {
    // Validation comes before the hang, so a malformed request gets its 400 even when the steering
    // says to hang.
    auto request = parse_chat_request(req.body);
    if (!request) {
      res.status = 400;
      res.set_content(error_body(400, request.error(), "invalid_request_error"),
                      "application/json; charset=utf-8");
      return;
    }
    if (state.steering.hang) {
      state.log->line("srv  handle_completions: request accepted, never answering");
      state.shutdown.wait();
      res.status = 503;
      res.set_content(error_body(503, "Server is shutting down", "unavailable_error"),
                      "application/json; charset=utf-8");
      return;
    }
    // fetch_add returns the old value, so the first completion gets 1, and requests handled at the
    // same time get different ids.
    uint64_t sequence = state.completions.fetch_add(1) + 1;
    auto reply = chat_reply(*request, state.steering, state.model_name, sequence,
                            static_cast<int64_t>(std::time(nullptr)));
    res.status = reply.status;
    if (state.steering.stall_mid_reply) {
      // The whole length announced, half of the body sent, then nothing until TERM.
      auto body = std::make_shared<std::string>(std::move(reply.body));
      // The provider runs after this handler has returned, so it shares ownership of the body
      // instead of referring to a local.
      res.set_content_provider(body->size(), reply.content_type.c_str(),
                               [&state, body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) {
                                   // Of 301 bytes, 150 go out; the next call then comes with
                                   // offset 150 and takes the waiting path below.
                                   sink.write(body->data(), body->size() / 2);
                                   state.log->line("srv  send: reply stalled after {} of {} bytes",
                                                   body->size() / 2, body->size());
                                   return true;
                                 }
                                 state.shutdown.wait();
                                 return false;
                               });
      return;
    }
    res.set_content(reply.body, reply.content_type.c_str());
  };
  server.Post("/v1/chat/completions", chat);
  server.Post("/chat/completions", chat);

  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // httplib also calls this for a 404 set by a route's handler; the check for an empty body
    // keeps the text of a steered 404.
    if (res.status == 404 && res.body.empty()) {
      res.set_content(error_body(404, "File Not Found", "not_found_error"),
                      "application/json; charset=utf-8");
    }
  });
}

}  // namespace quelvo::standin
