#pragma once
// The GGUF container format (version 3, little-endian) as llama.cpp writes it: shared by the
// model-file check of the stand-in server and by the writer that tests use to make tiny models.
//
// Layout: magic "GGUF", u32 version, u64 tensor count, u64 key/value count, the key/value pairs
// (u64-length string key, u32 value type, value), the tensor infos (name, u32 dimension count,
// u64 dimensions, u32 ggml type, u64 offset into the data section), padding up to the alignment,
// then the tensor data, each tensor starting at a multiple of the alignment.
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quelvo::gguf {

static_assert(std::endian::native == std::endian::little, "GGUF is read and written as-is");

inline constexpr char MAGIC[4] = {'G', 'G', 'U', 'F'};
inline constexpr uint32_t VERSION = 3;
inline constexpr uint32_t DEFAULT_ALIGNMENT = 32;
inline constexpr std::string_view ALIGNMENT_KEY = "general.alignment";
inline constexpr uint32_t MAX_DIMS = 4;

// Value types of the key/value section; the numbers are the ones stored in the file.
enum class ValueType : uint32_t {
  uint8 = 0,
  int8 = 1,
  uint16 = 2,
  int16 = 3,
  uint32 = 4,
  int32 = 5,
  float32 = 6,
  boolean = 7,
  string = 8,
  array = 9,
  uint64 = 10,
  int64 = 11,
  float64 = 12,
};
inline constexpr uint32_t VALUE_TYPE_COUNT = 13;

std::string_view value_type_name(ValueType type);

struct Value;

// An array value: every element has the element type; arrays of arrays do not occur in GGUF.
struct Array {
  ValueType element_type = ValueType::uint8;
  std::vector<Value> items;
  bool operator==(const Array&) const = default;
};

// One metadata value. The alternatives are in the order of ValueType, so the variant's index is
// the stored type number.
struct Value {
  using Storage = std::variant<uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, float, bool,
                               std::string, Array, uint64_t, int64_t, double>;
  Storage storage;

  ValueType type() const { return static_cast<ValueType>(storage.index()); }
  bool operator==(const Value&) const = default;

  static Value u8(uint8_t v) { return {Storage{std::in_place_index<0>, v}}; }
  static Value i8(int8_t v) { return {Storage{std::in_place_index<1>, v}}; }
  static Value u16(uint16_t v) { return {Storage{std::in_place_index<2>, v}}; }
  static Value i16(int16_t v) { return {Storage{std::in_place_index<3>, v}}; }
  static Value u32(uint32_t v) { return {Storage{std::in_place_index<4>, v}}; }
  static Value i32(int32_t v) { return {Storage{std::in_place_index<5>, v}}; }
  static Value f32(float v) { return {Storage{std::in_place_index<6>, v}}; }
  static Value boolean(bool v) { return {Storage{std::in_place_index<7>, v}}; }
  static Value string(std::string v) { return {Storage{std::in_place_index<8>, std::move(v)}}; }
  static Value array(ValueType element_type, std::vector<Value> items) {
    return {Storage{std::in_place_index<9>, Array{element_type, std::move(items)}}};
  }
  static Value u64(uint64_t v) { return {Storage{std::in_place_index<10>, v}}; }
  static Value i64(int64_t v) { return {Storage{std::in_place_index<11>, v}}; }
  static Value f64(double v) { return {Storage{std::in_place_index<12>, v}}; }

  // The value as an unsigned integer when it is an integer type holding a value >= 0.
  std::optional<uint64_t> as_unsigned() const;
  const std::string* as_string() const { return std::get_if<std::string>(&storage); }
  const bool* as_bool() const { return std::get_if<bool>(&storage); }
};

struct KeyValue {
  std::string key;
  Value value;
};

// Tensor element types (ggml_type numbers) with their block size and bytes per block.
struct TensorTypeTraits {
  std::string_view name;
  uint32_t block_size = 0;  // elements per block; 0: no such type
  uint32_t block_bytes = 0;
};
inline constexpr uint32_t TENSOR_TYPE_F32 = 0;
inline constexpr uint32_t TENSOR_TYPE_F16 = 1;
inline constexpr uint32_t TENSOR_TYPE_Q8_0 = 8;

// Traits of a ggml type number; nullopt for numbers that name no type.
std::optional<TensorTypeTraits> tensor_type_traits(uint32_t type);

// Bytes of a tensor of the given type and dimensions; nullopt when the first dimension is not a
// multiple of the block size, the type is unknown, or the size overflows 64 bits.
std::optional<uint64_t> tensor_bytes(uint32_t type, const std::vector<uint64_t>& dims);

inline uint64_t align_up(uint64_t offset, uint64_t alignment) {
  return (offset + alignment - 1) / alignment * alignment;
}

}  // namespace quelvo::gguf
