#pragma once
// JSON helpers on top of nlohmann-json.
// - `Json` keeps keys in insertion order: records are written with their keys in field order.
// - `adhoc_object` builds an ad-hoc object whose keys are sorted (byte order).
// - `parse_strict` refuses duplicate keys, which nlohmann would silently overwrite.
// - `describe` and the `expect_*` readers give the mismatch texts used by argument decoding and the
//   settings loader ("invalid type: string \"true\", expected a boolean").
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/expected.h"

namespace quelvo::util {

using Json = nlohmann::ordered_json;

// Parses one JSON document; white space may surround it. A key that occurs twice in one object is
// an error, as is any trailing content, a NUL byte anywhere included.
Result<Json> parse_strict(std::string_view text);

// Like parse_strict, but a repeated key keeps its last value; the repeated keys of the top-level
// object are reported in `top_level_duplicates`.
Result<Json> parse_collecting_duplicates(std::string_view text,
                                         std::vector<std::string>& top_level_duplicates);

// An object with its keys sorted, whatever order they are given in.
Json adhoc_object(std::initializer_list<std::pair<std::string, Json>> entries);

// Compact form, UTF-8 unchanged, invalid UTF-8 replaced by U+FFFD.
std::string dump_compact(const Json& value);

// The settings file's form: two-blank indentation, `"key": value`, no line break after the closing
// brace; only the quotation mark, the backslash and control characters are escaped.
std::string dump_pretty(const Json& value);

// How a value is named in a mismatch text: `string "x"`, `integer `-5``, `floating point `2.5``,
// `boolean `true``, `null`, `map`, `sequence`.
std::string describe(const Json& value);

// Readers of one value by kind. Each error reads "invalid type: <found>, expected <kind>" or
// "invalid value: <found>, expected <kind>".
Result<std::string> expect_string(const Json& value);
Result<bool> expect_bool(const Json& value);
Result<double> expect_number(const Json& value);
Result<std::uint64_t> expect_u64(const Json& value);
// A string or null (null gives none).
Result<std::optional<std::string>> expect_optional_string(const Json& value);
Result<std::optional<std::uint64_t>> expect_optional_u64(const Json& value);

}  // namespace quelvo::util
