#pragma once
// The chat request's parts, for the request itself and its tests.
#include <chrono>
#include <string>
#include <string_view>

#include "llm_server/llm_server.h"

namespace quelvo::llm_server {

// The largest reply body the chat request receives; a longer one is refused while it arrives.
inline constexpr std::size_t kMaxReplyBytes = 16 * 1024 * 1024;

// The compact JSON body, keys sorted.
std::string chat_request_body(std::string_view text, std::string_view system_prompt);

// "500 Internal Server Error"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_with_reason(long code);

// An error body as text: a byte-order mark picks UTF-8, UTF-16LE or UTF-16BE (and is dropped),
// else the charset of the Content-Type header, else UTF-8; undecodable bytes become U+FFFD.
std::string decode_body(std::string_view body, std::string_view content_type);

// The reason an error body gives: the `error.message` of a JSON body, else the body as it is.
std::string error_reason(const std::string& body);

}  // namespace quelvo::llm_server
