#include "util/json.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include <fmt/format.h>

namespace quelvo::util {
namespace {

// SAX consumer that builds an ordered document and refuses duplicate keys. The ordered object
// looks keys up by walking its entries, so each open object collects its entries on the side,
// with an index from key to position: duplicates are found and values placed in constant time.
// When the object closes, its entries move into it in their order, in one allocation.
class StrictBuilder {
 public:
  explicit StrictBuilder(std::vector<std::string>* duplicates) : duplicates_(duplicates) {}

  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() {
    Level& level = stack_.back();
    auto& entries = level.node->get_ref<Json::object_t&>();
    entries.reserve(level.entries.size());
    // Appended through the vector the ordered map is made of, which skips the map's own linear
    // key search; the keys are distinct already.
    for (auto& [k, v] : level.entries) {
      entries.Json::object_t::Container::emplace_back(std::move(k), std::move(v));
    }
    return close();
  }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Level& level = stack_.back();
    const std::size_t slot = level.find_or_add(k);
    if (slot < level.entries.size()) {
      if (!duplicates_) {
        error_ = fmt::format("duplicate field `{}`", k);
        return false;
      }
      if (stack_.size() == 1) duplicates_->push_back(k);
    }
    pending_slot_ = slot;
    pending_key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  Json root;
  std::string error_;

 private:
  // One open container. An object's entries wait in `entries` (their keys are not const, so the
  // vector moves them when it grows) until the object closes. Past a few entries an open-
  // addressing table of entry positions finds a key; smaller objects are searched in order.
  struct Level {
    static constexpr std::size_t kLinearUpTo = 8;

    Json* node;
    std::vector<std::pair<string_t, Json>> entries;
    std::vector<std::size_t> hashes;   // of the entries' keys, once the table is in use
    std::vector<std::uint32_t> table;  // entry position + 1; 0 is a free slot

    // The position of `k` among the entries; for a new key, the position it is about to take
    // (entries.size()), which it is then registered under.
    std::size_t find_or_add(const string_t& k) {
      const std::size_t n = entries.size();
      if (table.empty() && n < kLinearUpTo) {
        for (std::size_t i = 0; i < n; ++i) {
          if (entries[i].first == k) return i;
        }
        return n;
      }
      if (table.empty() || (n + 1) * 2 > table.size()) grow();
      const std::size_t h = std::hash<string_t>{}(k);
      const std::size_t mask = table.size() - 1;
      for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        const std::uint32_t at = table[i];
        if (at == 0) {
          table[i] = static_cast<std::uint32_t>(n + 1);
          hashes.push_back(h);
          return n;
        }
        if (hashes[at - 1] == h && entries[at - 1].first == k) return at - 1;
      }
    }

    void grow() {
      while (hashes.size() < entries.size()) {
        hashes.push_back(std::hash<string_t>{}(entries[hashes.size()].first));
      }
      table.assign(std::max<std::size_t>(32, table.size() * 2), 0);
      const std::size_t mask = table.size() - 1;
      for (std::size_t e = 0; e < hashes.size(); ++e) {
        std::size_t i = hashes[e] & mask;
        while (table[i] != 0) i = (i + 1) & mask;
        table[i] = static_cast<std::uint32_t>(e + 1);
      }
    }
  };

  Json* place(Json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    Level& parent = stack_.back();
    if (parent.node->is_array()) {
      parent.node->push_back(std::move(value));
      return &parent.node->back();
    }
    if (pending_slot_ < parent.entries.size()) {
      parent.entries[pending_slot_].second = std::move(value);  // a repeated key: the last wins
    } else {
      parent.entries.emplace_back(std::move(pending_key_), std::move(value));
    }
    return &parent.entries[pending_slot_].second;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json container) {
    stack_.push_back(Level{place(std::move(container)), {}, {}, {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Level> stack_;
  std::string pending_key_;
  std::size_t pending_slot_ = 0;
  std::vector<std::string>* duplicates_;
};

std::string type_error(const Json& v, std::string_view kind) {
  return fmt::format("invalid type: {}, expected {}", describe(v), kind);
}

// The whole text as one JSON document. The parser takes a NUL byte for the end of its input, so
// whatever follows one would go unread: a NUL is refused wherever it stands (inside a string JSON
// allows it only escaped, so a raw one is never part of a valid document).
Result<Json> parse_whole(std::string_view text, std::vector<std::string>* duplicates) {
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return fail(fmt::format("trailing content: a NUL byte at offset {} ends the JSON text", nul));
  }
  StrictBuilder builder(duplicates);
  bool ok =
      Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                      /*strict=*/true);
  if (!ok) return fail(builder.error_.empty() ? "invalid JSON" : builder.error_);
  return std::move(builder.root);
}

}  // namespace

Result<Json> parse_collecting_duplicates(std::string_view text,
                                         std::vector<std::string>& top_level_duplicates) {
  return parse_whole(text, &top_level_duplicates);
}

Result<Json> parse_strict(std::string_view text) {
  return parse_whole(text, nullptr);
}

Json adhoc_object(std::initializer_list<std::pair<std::string, Json>> entries) {
  std::vector<std::pair<std::string, Json>> sorted(entries);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json obj = Json::object();
  for (auto& [k, v] : sorted) obj[k] = std::move(v);
  return obj;
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string:
      return fmt::format("string {}", v.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

Result<std::string> expect_string(const Json& v) {
  if (!v.is_string()) return fail(type_error(v, "a string"));
  return v.get<std::string>();
}

Result<bool> expect_bool(const Json& v) {
  if (!v.is_boolean()) return fail(type_error(v, "a boolean"));
  return v.get<bool>();
}

Result<double> expect_number(const Json& v) {
  if (!v.is_number()) return fail(type_error(v, "f64"));
  return v.get<double>();
}

Result<std::uint64_t> expect_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    return fail(fmt::format("invalid value: {}, expected u64", describe(v)));
  }
  return fail(type_error(v, "u64"));
}

Result<std::optional<std::string>> expect_optional_string(const Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  TRY_ASSIGN(auto s, expect_string(v));
  return std::optional<std::string>(std::move(s));
}

Result<std::optional<std::uint64_t>> expect_optional_u64(const Json& v) {
  if (v.is_null()) return std::optional<std::uint64_t>{};
  TRY_ASSIGN(auto n, expect_u64(v));
  return std::optional<std::uint64_t>(n);
}

}  // namespace quelvo::util
