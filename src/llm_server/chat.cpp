// The chat request that polishes, translates or answers a dictation.
#include "llm_server/chat.h"

#include <unicode/ucnv.h>

#include <cctype>

#include <fmt/format.h>

#include "llm_server/http.h"
#include "llm_server/server_process.h"
#include "log/log.h"
#include "util/http_status.h"
#include "util/json.h"
#include "util/text.h"

namespace quelvo::llm_server {
namespace {

// The charset parameter of a Content-Type value, lower-cased, without quotes.
std::string charset_of(std::string_view content_type) {
  std::string lower;
  for (char c : content_type)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  auto at = lower.find("charset=");
  if (at == std::string::npos) return {};
  std::string value = lower.substr(at + 8);
  auto end = value.find_first_of("; \t");
  if (end != std::string::npos) value.resize(end);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

// Converts to UTF-8 with an ICU converter (undecodable input becomes U+FFFD); none when ICU does
// not know the charset.
std::optional<std::string> convert(std::string_view bytes, const std::string& charset) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* known = ucnv_open(charset.c_str(), &status);
  if (U_FAILURE(status) || !known) return std::nullopt;
  ucnv_close(known);
  std::string out(bytes.size() * 4 + 16, '\0');
  status = U_ZERO_ERROR;
  int32_t len = ucnv_convert("UTF-8", charset.c_str(), out.data(), static_cast<int32_t>(out.size()),
                             bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(len));
  return util::utf8_lossy(out);
}

}  // namespace

std::string chat_request_body(std::string_view text, std::string_view system_prompt) {
  using util::Json;
  Json system = util::adhoc_object({{"role", "system"}, {"content", std::string(system_prompt)}});
  Json user = util::adhoc_object(
      {{"role", "user"}, {"content", fmt::format("Raw dictation text:\n{}", text)}});
  Json body = util::adhoc_object({
      {"messages", Json::array({system, user})},
      {"temperature", 0.1},
      {"top_p", 0.3},
      {"top_k", 10},
      {"repeat_penalty", 1.0},
      {"presence_penalty", 0.0},
      {"stream", false},
  });
  return util::dump_compact(body);
}

std::string status_with_reason(long code) {
  return fmt::format("{} {}", code,
                     util::http_reason_phrase(code).value_or("<unknown status code>"));
}

std::string decode_body(std::string_view body, std::string_view content_type) {
  if (body.starts_with("\xEF\xBB\xBF")) return util::utf8_lossy(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return convert(body.substr(2), "UTF-16LE").value_or("");
  if (body.starts_with("\xFE\xFF")) return convert(body.substr(2), "UTF-16BE").value_or("");
  std::string charset = charset_of(content_type);
  if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
    if (auto converted = convert(body, charset)) return *converted;
  }
  return util::utf8_lossy(body);
}

Result<std::string> LlmServer::polish_text(const std::string& text,
                                           const std::string& system_prompt) {
  if (util::is_blank(text)) {
    log::info(kTarget, "Skipping LLM polish because input text is empty");
    return std::string();
  }
  if (!ready->load(std::memory_order_acquire)) return fail("LLM server not ready");
  const std::uint16_t server_port = port->get();
  if (server_port == 0) return fail("LLM server not ready");  // stopped since the check
  const std::string url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", server_port);
  // The key of the process that serves the port, and the listening socket the readiness watch
  // found it to hold; a process stopped since the check leaves neither.
  std::string api_key;
  std::optional<OwnListener> listener;
  if (auto slot = child->lock(); *slot) {
    api_key = (*slot)->api_key();
    listener = (*slot)->listener();
  }

  std::string client_error;
  auto client = HttpClient::create(&client_error);
  if (!client) return fail("HTTP client error: " + client_error);

  const std::string body = chat_request_body(text, system_prompt);
  log::info(kTarget, "Sending polish request to LLM: {}", text);

  // The request gives up as soon as the server it went to is no longer the ready one: found
  // hung by the readiness watch, ended, or stopped.
  const std::uint64_t generation = health_generation->load(std::memory_order_acquire);
  auto gone = [&] {
    return !ready->load(std::memory_order_acquire) ||
           health_generation->load(std::memory_order_acquire) != generation;
  };
  // The key and the text go only to the server this controller started: once connected, the
  // socket that listens on the port must still be the one the readiness watch found the server
  // to hold. The port is free again once that server has ended, and anyone may take it then.
  // A connection made while that socket listens went to it, and the socket is the same as long
  // as its inode listens there.
  auto own = [&] { return listener && still_own_listener(*listener, server_port); };
  auto response = client->post_json(url, body, chat_time_limit, kMaxReplyBytes, api_key, gone, own);
  if (!response && response.error() == kRefusedPeer) {
    log::error(kTarget, "Port {} is not served by the LLM server any more; nothing was sent",
               server_port);
    return fail("LLM request failed: what listens on the LLM server's port is not the LLM server");
  }
  if (!response && response.error() == kAbandoned) {
    return fail("LLM request failed: the LLM server stopped answering or was stopped");
  }
  if (!response) return fail("LLM request failed: " + response.error());
  if (response->too_large) return fail("LLM response too large");
  if (response->status < 200 || response->status > 299) {
    std::string text_body =
        response->body_error ? std::string() : decode_body(response->body, response->content_type);
    return fail(
        fmt::format("LLM server returned {}: {}", status_with_reason(response->status), text_body));
  }
  if (response->body_error) {
    return fail("Failed to parse LLM response: error reading response body: " +
                *response->body_error);
  }
  util::Json parsed;
  try {
    parsed = util::Json::parse(response->body);
  } catch (const util::Json::exception& e) {
    std::string what = e.what();
    // nlohmann prefixes its messages with "[json.exception.<kind>] "; the rest says what is wrong.
    if (auto close = what.find("] ");
        what.starts_with("[json.exception") && close != std::string::npos) {
      what = what.substr(close + 2);
    }
    return fail("Failed to parse LLM response: error decoding response body: " + what);
  }

  const util::Json* content = nullptr;
  if (parsed.is_object()) {
    auto choices = parsed.find("choices");
    if (choices != parsed.end() && choices->is_array() && !choices->empty()) {
      const auto& first = (*choices)[0];
      if (first.is_object()) {
        auto message = first.find("message");
        if (message != first.end() && message->is_object()) {
          auto c = message->find("content");
          if (c != message->end() && c->is_string()) content = &*c;
        }
      }
    }
  }
  // Without a text answer there is nothing to insert: passing the input on would, for Ask,
  // insert the question as its own answer.
  if (!content) return fail("LLM response has no content");

  std::string cleaned =
      LlmServer::sanitize_model_output(util::trim(content->get_ref<const std::string&>()));
  log::info(kTarget, "LLM polish result: {}", cleaned);
  return cleaned;
}

}  // namespace quelvo::llm_server
