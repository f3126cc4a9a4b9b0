/*
 * Parses a GGUF file front to back through one Cursor: magic, version, counts, metadata pairs,
 * tensor infos. read_file drives the sequence, and its helpers take their fields off the same
 * cursor, so a field read with the wrong width would shift everything after it. The alignment
 * comes from the metadata and must be settled before the tensor infos, whose offsets are checked
 * against it. The end of the infos then fixes the start of the data section, and tensor ranges are
 * compared with the file size. Parsing stops at the first problem, returned as a LoadError.
 */
#include "gguf_reader.h"

#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <system_error>

namespace quelvo::gguf {
namespace {

constexpr std::string_view CORRUPTED_SUFFIX = ", model is corrupted or incomplete";

// The bare std::unexpected converts to std::expected<T, LoadError> for whatever T the calling
// function returns, so these helpers serve functions with different result types.
std::unexpected<LoadError> not_loadable(std::string message) {
  return std::unexpected(LoadError{Failure::not_loadable, std::move(message)});
}

// Damage the loader finds before it looks at the tensor data (header, metadata, tensor infos):
// llama.cpp rejects such a file with its GGUF loader's own text, which never says "corrupted".
std::unexpected<LoadError> malformed(std::string message) {
  return std::unexpected(LoadError{Failure::malformed, std::move(message)});
}

// Tensor data beyond the end of the file: the one case llama.cpp calls corrupted or incomplete.
std::unexpected<LoadError> corrupted(std::string message) {
  return std::unexpected(LoadError{Failure::corrupted, message + std::string(CORRUPTED_SUFFIX)});
}

// Sequential reader over the file that knows how many bytes remain, so that counts read from the
// file are checked against the file size before anything is allocated for them.
class Cursor {
 public:
  // Keeps a reference to the stream, which must outlive the cursor and stand at offset 0, since
  // position_ starts there and is later used as an absolute file offset.
  Cursor(std::ifstream& in, uint64_t size) : in_(in), size_(size) {}

  uint64_t position() const { return position_; }
  // Cannot wrap below zero: position_ grows only in read(), and only by an amount already found to
  // fit.
  uint64_t remaining() const { return size_ - position_; }

  // Either delivers all n bytes or returns false and leaves position_ alone. After a failed stream
  // read the stream and position_ may disagree, so callers give up instead of trying again.
  bool read(void* out, uint64_t n) {
    if (n > remaining()) return false;
    if (n == 0) return true;
    if (!in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n))) return false;
    position_ += n;
    return true;
  }

  // Copies the file's bytes straight into the value. This gives the right number because the
  // format header asserts a little-endian machine, and T must have exactly the width stored in the
  // file.
  template <typename T>
  std::optional<T> scalar() {
    T value{};
    if (!read(&value, sizeof value)) return std::nullopt;
    return value;
  }

  std::optional<std::string> string() {
    auto length = scalar<uint64_t>();
    // The length is tested before the string is allocated. A damaged length such as 2^60 is
    // refused here instead of being requested from the allocator.
    if (!length || *length > remaining()) return std::nullopt;
    std::string text(static_cast<size_t>(*length), '\0');
    if (!read(text.data(), *length)) return std::nullopt;
    return text;
  }

 private:
  std::ifstream& in_;
  uint64_t size_;
  uint64_t position_ = 0;
};

// Smallest number of bytes one value of the type takes in the file.
uint64_t min_value_bytes(ValueType type) {
  switch (type) {
    case ValueType::uint8:
    case ValueType::int8:
    case ValueType::boolean:
      return 1;
    case ValueType::uint16:
    case ValueType::int16:
      return 2;
    case ValueType::uint32:
    case ValueType::int32:
    case ValueType::float32:
      return 4;
    case ValueType::string:  // its length
    case ValueType::uint64:
    case ValueType::int64:
    case ValueType::float64:
      return 8;
    case ValueType::array:  // element type and count
      return 12;
  }
  return 1;
}

template <typename T>
std::optional<Value> scalar_value(Cursor& cursor) {
  auto v = cursor.scalar<T>();
  if (!v) return std::nullopt;
  Value value;
  // Emplacing by type compiles only while T occurs once among the variant's alternatives. It also
  // sets the index that Value::type() reports, for example 2 for uint16_t.
  value.storage.template emplace<T>(*v);
  return value;
}

std::optional<Value> read_scalar(Cursor& cursor, ValueType type) {
  switch (type) {
    case ValueType::uint8:
      return scalar_value<uint8_t>(cursor);
    case ValueType::int8:
      return scalar_value<int8_t>(cursor);
    case ValueType::uint16:
      return scalar_value<uint16_t>(cursor);
    case ValueType::int16:
      return scalar_value<int16_t>(cursor);
    case ValueType::uint32:
      return scalar_value<uint32_t>(cursor);
    case ValueType::int32:
      return scalar_value<int32_t>(cursor);
    case ValueType::float32:
      return scalar_value<float>(cursor);
    case ValueType::boolean: {
      // Read as a byte and then compared, because a bool object may not hold arbitrary bit
      // patterns. A stored 2 counts as true.
      auto byte = cursor.scalar<uint8_t>();
      if (!byte) return std::nullopt;
      return Value::boolean(*byte != 0);
    }
    case ValueType::string: {
      auto text = cursor.string();
      if (!text) return std::nullopt;
      return Value::string(std::move(*text));
    }
    case ValueType::uint64:
      return scalar_value<uint64_t>(cursor);
    case ValueType::int64:
      return scalar_value<int64_t>(cursor);
    case ValueType::float64:
      return scalar_value<double>(cursor);
    // Arrays have a header of their own, which read_value handles. Here they end in nullopt, like
    // a failed read.
    case ValueType::array:
      break;
  }
  return std::nullopt;
}

bool valid_value_type(uint32_t raw) {
  return raw < VALUE_TYPE_COUNT;
}

// Reads the type tag and then the value. Arrays carry a second tag and a count, followed by
// untagged elements that go through the same read_scalar as single values. The key serves only the
// error messages.
std::expected<Value, LoadError> read_value(Cursor& cursor, const std::string& key) {
  auto raw_type = cursor.scalar<uint32_t>();
  if (!raw_type) return malformed(fmt::format("failed to read the type of key '{}'", key));
  if (!valid_value_type(*raw_type)) {
    return malformed(fmt::format("key '{}' has invalid GGUF type {}", key, *raw_type));
  }
  auto type = static_cast<ValueType>(*raw_type);
  if (type != ValueType::array) {
    auto value = read_scalar(cursor, type);
    if (!value) return malformed(fmt::format("failed to read the value of key '{}'", key));
    return std::move(*value);
  }

  auto raw_element = cursor.scalar<uint32_t>();
  auto count = cursor.scalar<uint64_t>();
  if (!raw_element || !count) {
    return malformed(fmt::format("failed to read the array header of key '{}'", key));
  }
  if (!valid_value_type(*raw_element)) {
    return malformed(fmt::format("array key '{}' has invalid element type {}", key, *raw_element));
  }
  auto element_type = static_cast<ValueType>(*raw_element);
  if (element_type == ValueType::array) {
    return malformed(fmt::format("array key '{}' holds arrays, which GGUF does not allow", key));
  }
  // Dividing avoids the overflow that count times size could cause. With 100 bytes left, a string
  // array may claim at most 100 / 8 = 12 elements. The check has to come before reserve(), which
  // would otherwise allocate for whatever count the file states.
  if (*count > cursor.remaining() / min_value_bytes(element_type)) {
    return malformed(
        fmt::format("array key '{}' has {} elements, more than the file holds", key, *count));
  }
  std::vector<Value> items;
  items.reserve(static_cast<size_t>(*count));
  for (uint64_t i = 0; i < *count; ++i) {
    auto item = read_scalar(cursor, element_type);
    if (!item) {
      return malformed(fmt::format("failed to read element {} of array key '{}'", i, key));
    }
    items.push_back(std::move(*item));
  }
  return Value::array(element_type, std::move(items));
}

// Takes the array by reference because the four bytes have no terminator. Bytes outside printable
// ASCII appear as hex, so 'G', 'G', 0, 'F' becomes GG\x00F.
std::string printable_magic(const char (&magic)[4]) {
  std::string out;
  for (char c : magic) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      out.push_back(c);
    } else {
      out += fmt::format("\\x{:02x}", byte);
    }
  }
  return out;
}

// Lets versions 2 and 3 through; both are then parsed with the same layout.
std::expected<void, LoadError> check_version(uint32_t version) {
  if (version == 1) {
    return not_loadable(
        "GGUF version 1 is not supported anymore, please use a more up-to-date "
        "version");
  }
  // A small version number written in the other byte order has its low 16 bits clear: 3 arrives as
  // 0x03000000, or 50331648. Testing this before the upper limit gives such files the more telling
  // message.
  if ((version & 0xFFFF) == 0) {
    return not_loadable(
        fmt::format("GGUF version {} is extremely large, likely due to endianness issue", version));
  }
  if (version == 0 || version > VERSION) {
    return not_loadable(
        fmt::format("this GGUF file is version {} but this software only supports up to version {}",
                    version, VERSION));
  }
  return {};
}

// A missing key means the default, but a key of another type is an error even if its number would
// fit. The first match is the only one, since read_file has already refused duplicate keys.
std::expected<uint32_t, LoadError> alignment_of(const std::vector<KeyValue>& metadata) {
  for (const auto& kv : metadata) {
    if (kv.key != ALIGNMENT_KEY) continue;
    const auto* value = std::get_if<uint32_t>(&kv.value.storage);
    if (value == nullptr) {
      return malformed(fmt::format("key '{}' has type {}, expected u32", ALIGNMENT_KEY,
                                   value_type_name(kv.value.type())));
    }
    // A power of 2 has a single bit set, so 32 & 31 is 0 while 48 & 47 leaves 32 and is refused.
    // Zero would pass the bit test and later become a divisor, hence its own check.
    if (*value == 0 || (*value & (*value - 1)) != 0) {
      return malformed(fmt::format("alignment {} is not a power of 2", *value));
    }
    return *value;
  }
  return DEFAULT_ALIGNMENT;
}

// The name is read first so that later errors can quote it; only a failure on the name itself
// falls back to the index.
std::expected<TensorInfo, LoadError> read_tensor_info(Cursor& cursor, uint64_t index) {
  TensorInfo info;
  auto name = cursor.string();
  if (!name) return malformed(fmt::format("failed to read the name of tensor {}", index));
  info.name = std::move(*name);
  auto n_dims = cursor.scalar<uint32_t>();
  if (!n_dims) return malformed(fmt::format("failed to read tensor '{}'", info.name));
  if (*n_dims == 0 || *n_dims > MAX_DIMS) {
    return malformed(fmt::format("tensor '{}' has {} dimensions, expected 1 to {}", info.name,
                                 *n_dims, MAX_DIMS));
  }
  for (uint32_t d = 0; d < *n_dims; ++d) {
    auto dim = cursor.scalar<uint64_t>();
    if (!dim) return malformed(fmt::format("failed to read tensor '{}'", info.name));
    // ggml holds dimensions as signed 64-bit numbers, so anything above that range could not be
    // represented there.
    if (*dim > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return malformed(fmt::format("tensor '{}' has an invalid dimension {}", info.name, *dim));
    }
    info.dims.push_back(*dim);
  }
  auto type = cursor.scalar<uint32_t>();
  auto offset = cursor.scalar<uint64_t>();
  if (!type || !offset) return malformed(fmt::format("failed to read tensor '{}'", info.name));
  info.type = *type;
  info.offset = *offset;
  // The type is settled before the size is computed, because the size error below quotes the
  // type's name and block size.
  auto traits = tensor_type_traits(info.type);
  if (!traits) {
    return malformed(fmt::format("tensor '{}' has invalid ggml type {}", info.name, info.type));
  }
  auto bytes = tensor_bytes(info.type, info.dims);
  if (!bytes) {
    return malformed(
        fmt::format("tensor '{}' of type {} has a size that is not a whole number of blocks of {}",
                    info.name, traits->name, traits->block_size));
  }
  info.bytes = *bytes;
  return info;
}

}  // namespace

// Returns a pointer into metadata, or nullptr if the key is absent. It is valid only as long as
// this File lives and its metadata is not changed.
const Value* File::find(std::string_view key) const {
  for (const auto& kv : metadata) {
    if (kv.key == key) return &kv.value;
  }
  return nullptr;
}

std::expected<File, LoadError> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    // A directory sets no error code, so it gets the fixed text instead of a system message.
    auto reason = ec ? ec.message() : std::string("not a regular file");
    return not_loadable(fmt::format("failed to open GGUF file '{}' ({})", path.string(), reason));
  }
  File file;
  file.file_size = std::filesystem::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  if (ec || !in) {
    return not_loadable(fmt::format("failed to open GGUF file '{}' ({})", path.string(),
                                    ec ? ec.message() : std::strerror(errno)));
  }
  Cursor cursor(in, file.file_size);

  char magic[4];
  // A file under 4 bytes counts as not loadable. Once the magic has matched, a cut header is
  // reported as malformed instead.
  if (!cursor.read(magic, sizeof magic)) return not_loadable("failed to read magic");
  if (std::memcmp(magic, MAGIC, sizeof magic) != 0) {
    return not_loadable(
        fmt::format("invalid magic characters: '{}', expected 'GGUF'", printable_magic(magic)));
  }
  auto version = cursor.scalar<uint32_t>();
  if (!version) return malformed("failed to read the GGUF version");
  if (auto ok = check_version(*version); !ok) return std::unexpected(ok.error());
  file.version = *version;

  auto n_tensors = cursor.scalar<uint64_t>();
  auto n_kv = cursor.scalar<uint64_t>();
  if (!n_tensors || !n_kv) return malformed("failed to read the header");
  // Each pair takes at least a key length, a type and a one-byte value; each tensor info at least
  // a name length, one dimension, a type and an offset.
  if (*n_kv > cursor.remaining() / 13) {
    return malformed(
        fmt::format("header claims {} key-value pairs, more than the file holds", *n_kv));
  }
  // The divisors are sums of field sizes: 8 + 4 + 1 = 13 for a pair and 8 + 4 + 8 + 4 + 8 = 32 for
  // a tensor info. Both are upper limits only; the loops below still detect a file that ends
  // early.
  if (*n_tensors > cursor.remaining() / 32) {
    return malformed(fmt::format("header claims {} tensors, more than the file holds", *n_tensors));
  }

  std::set<std::string, std::less<>> keys;
  for (uint64_t i = 0; i < *n_kv; ++i) {
    auto key = cursor.string();
    if (!key) return malformed(fmt::format("failed to read the key of key-value pair {}", i));
    // The set receives a copy, as the key is still needed for messages and is moved into the
    // metadata afterwards. The set only detects repeats; the vector keeps the file's order.
    if (!keys.insert(*key).second) return malformed(fmt::format("duplicate key '{}'", *key));
    auto value = read_value(cursor, *key);
    if (!value) return std::unexpected(value.error());
    file.metadata.push_back({std::move(*key), std::move(*value)});
  }
  auto alignment = alignment_of(file.metadata);
  if (!alignment) return std::unexpected(alignment.error());
  file.alignment = *alignment;

  std::set<std::string, std::less<>> names;
  for (uint64_t i = 0; i < *n_tensors; ++i) {
    auto info = read_tensor_info(cursor, i);
    if (!info) return std::unexpected(info.error());
    if (!names.insert(info->name).second) {
      return malformed(fmt::format("duplicate tensor name '{}'", info->name));
    }
    if (info->offset % file.alignment != 0) {
      return malformed(fmt::format("tensor '{}' has offset {}, expected a multiple of {}",
                                   info->name, info->offset, file.alignment));
    }
    file.tensors.push_back(std::move(*info));
  }

  // The cursor now stands just past the last tensor info. At position 200 with alignment 32 the
  // data section starts at 224. Without tensors this may lie past the end of the file, which the
  // loop then does not examine.
  file.data_offset = align_up(cursor.position(), file.alignment);
  for (const auto& tensor : file.tensors) {
    uint64_t start = file.data_offset + tensor.offset;
    // Unsigned sums wrap, and a sum smaller than its operand reveals it. With the data at 224, an
    // offset of 2^64 - 32 gives 192, which would otherwise look like a place inside the file.
    bool overflows = start < file.data_offset || start + tensor.bytes < start;
    // Ending exactly at the file size is accepted, so no padding is needed after the last tensor.
    if (overflows || start + tensor.bytes > file.file_size) {
      return corrupted(fmt::format("tensor '{}' data is not within the file bounds", tensor.name));
    }
  }
  return file;
}

}  // namespace quelvo::gguf
