/*
 * Names the value types of GGUF metadata, reads a metadata value as an unsigned number and works
 * out how many bytes a tensor takes. Type numbers outside the tables and sizes that do not fit in
 * 64 bits give "unknown" or nullopt, so callers have to handle a missing answer. tensor_bytes
 * relies on tensor_type_traits for the block layout of a type.
 */
#include "gguf_format.h"

#include <array>
#include <limits>

namespace quelvo::gguf {

std::string_view value_type_name(ValueType type) {
  // The order must follow the numbers of ValueType, which serve as the index.
  static constexpr std::array<std::string_view, VALUE_TYPE_COUNT> NAMES = {
      "u8", "i8", "u16", "i16", "u32", "i32", "f32", "bool", "str", "arr", "u64", "i64", "f64"};
  auto index = static_cast<uint32_t>(type);
  return index < NAMES.size() ? NAMES[index] : std::string_view{"unknown"};
}

std::optional<uint64_t> Value::as_unsigned() const {
  return std::visit(
      [](const auto& v) -> std::optional<uint64_t> {
        using T = std::decay_t<decltype(v)>;
        // bool counts as an integral type in C++, so it has to be left out by name.
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          if constexpr (std::is_signed_v<T>) {
            if (v < 0) return std::nullopt;
          }
          return static_cast<uint64_t>(v);
        } else {
          return std::nullopt;
        }
      },
      storage);
}

std::optional<TensorTypeTraits> tensor_type_traits(uint32_t type) {
  // Indexed by ggml_type; numbers retired by ggml (4, 5, 31-33, 36-38) have no entry.
  static constexpr std::array<TensorTypeTraits, 40> TABLE = {{
      {"f32", 1, 4},
      {"f16", 1, 2},
      {"q4_0", 32, 18},
      {"q4_1", 32, 20},
      {},
      {},
      {"q5_0", 32, 22},
      {"q5_1", 32, 24},
      {"q8_0", 32, 34},
      {"q8_1", 32, 36},
      {"q2_K", 256, 84},
      {"q3_K", 256, 110},
      {"q4_K", 256, 144},
      {"q5_K", 256, 176},
      {"q6_K", 256, 210},
      {"q8_K", 256, 292},
      {"iq2_xxs", 256, 66},
      {"iq2_xs", 256, 74},
      {"iq3_xxs", 256, 98},
      {"iq1_s", 256, 50},
      {"iq4_nl", 32, 18},
      {"iq3_s", 256, 110},
      {"iq2_s", 256, 82},
      {"iq4_xs", 256, 136},
      {"i8", 1, 1},
      {"i16", 1, 2},
      {"i32", 1, 4},
      {"i64", 1, 8},
      {"f64", 1, 8},
      {"iq1_m", 256, 56},
      {"bf16", 1, 2},
      {},
      {},
      {},
      {"tq1_0", 256, 54},
      {"tq2_0", 256, 66},
      {},
      {},
      {},
      {"mxfp4", 32, 17},
  }};
  // A retired number has an empty entry with block size 0; refusing it here also keeps
  // tensor_bytes from dividing by zero.
  if (type >= TABLE.size() || TABLE[type].block_size == 0) return std::nullopt;
  return TABLE[type];
}

// Example: q4_0 with dims {64, 10} has 64 / 32 = 2 blocks a row, 20 blocks in all, and 20 * 18 =
// 360 bytes.
std::optional<uint64_t> tensor_bytes(uint32_t type, const std::vector<uint64_t>& dims) {
  auto traits = tensor_type_traits(type);
  if (!traits || dims.empty()) return std::nullopt;
  constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
  if (dims[0] % traits->block_size != 0) return std::nullopt;
  uint64_t rows = 1;
  for (size_t i = 1; i < dims.size(); ++i) {
    // Dividing first finds an overflow before the product could wrap; a dimension of 0 skips the
    // division and makes the size 0.
    if (dims[i] != 0 && rows > MAX / dims[i]) return std::nullopt;
    rows *= dims[i];
  }
  uint64_t blocks = dims[0] / traits->block_size;
  if (blocks != 0 && rows > MAX / blocks) return std::nullopt;
  uint64_t total_blocks = blocks * rows;
  if (total_blocks != 0 && traits->block_bytes > MAX / total_blocks) return std::nullopt;
  return total_blocks * traits->block_bytes;
}

}  // namespace quelvo::gguf
