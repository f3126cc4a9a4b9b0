#pragma once
// Writes small GGUF files for tests: given metadata and a few small tensors, laid out as
// llama.cpp lays them out (aligned data section, each tensor at a multiple of the alignment).
//
//   auto model = quelvo::gguf::Writer::tiny_model();
//   model.set_string("standin.reply", "Hello.");
//   model.write(dir / "tiny.gguf");            // loadable
//   model.write_truncated(dir / "cut.gguf", 4);  // tensor data cut short: "corrupted"
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gguf_format.h"

namespace quelvo::gguf {

struct TensorSpec {
  std::string name;
  std::vector<uint64_t> dims;
  uint32_t type = TENSOR_TYPE_F32;
  // Tensor bytes; shorter data is filled up with zeros to the tensor's size, longer data is cut.
  std::vector<uint8_t> data;
};

class Writer {
 public:
  // A model the stand-in server loads: general.architecture "llama", general.name "tiny" and one
  // f32 tensor "token_embd.weight" of 8 elements.
  static Writer tiny_model();

  // Sets a metadata key; a key that is already present keeps its place and gets the new value.
  Writer& set(std::string key, Value value);
  Writer& set_u32(std::string key, uint32_t value) {
    return set(std::move(key), Value::u32(value));
  }
  Writer& set_bool(std::string key, bool value) {
    return set(std::move(key), Value::boolean(value));
  }
  Writer& set_string(std::string key, std::string value) {
    return set(std::move(key), Value::string(std::move(value)));
  }
  Writer& remove(std::string_view key);
  Writer& add_tensor(TensorSpec tensor);
  // The version number written to the header (3 unless changed, to test unsupported versions).
  Writer& set_version(uint32_t version);

  const std::vector<KeyValue>& metadata() const { return metadata_; }
  std::vector<uint8_t> bytes() const;

  std::expected<void, std::string> write(const std::filesystem::path& path) const;
  // Writes the file without its last drop_bytes bytes, as an interrupted download leaves it.
  std::expected<void, std::string> write_truncated(const std::filesystem::path& path,
                                                   uint64_t drop_bytes) const;

 private:
  uint32_t version_ = VERSION;
  std::vector<KeyValue> metadata_;
  std::vector<TensorSpec> tensors_;
};

std::expected<void, std::string> write_bytes(const std::filesystem::path& path,
                                             std::span<const uint8_t> bytes);

}  // namespace quelvo::gguf
