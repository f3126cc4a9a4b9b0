#pragma once
// The standard reason phrases of HTTP status codes.
#include <optional>
#include <string_view>

namespace quelvo::util {

// "Service Unavailable" for 503; none for a code without a standard phrase.
std::optional<std::string_view> http_reason_phrase(long code);

}  // namespace quelvo::util
