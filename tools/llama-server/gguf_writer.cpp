/*
 * Builds a GGUF image in memory and writes it to disk in one go. Writer collects metadata and
 * tensors in call order, and bytes() lays them out: header, pairs, tensor infos, padding, data.
 * Offsets in the infos are computed before any data is written, so the data loop must repeat the
 * same sizes and padding. Nothing is validated on the way, which lets deliberately broken files be
 * produced.
 */
#include "gguf_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <type_traits>

namespace quelvo::gguf {
namespace {

class ByteSink {
 public:
  template <typename T>
  void scalar(T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    // Appends the value's memory as it is, so T decides how many bytes the file gets. Callers name
    // T explicitly to keep a size_t or an enum from choosing the width.
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    out_.insert(out_.end(), p, p + sizeof value);
  }
  void string(std::string_view text) {
    scalar<uint64_t>(text.size());
    out_.insert(out_.end(), text.begin(), text.end());
  }
  void raw(std::span<const uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  // Pads relative to the start of the buffer, which is also the start of the file: 70 bytes grow
  // to 96 for alignment 32, and 96 stay 96.
  void pad_to(uint64_t alignment) { out_.resize(align_up(out_.size(), alignment), 0); }
  size_t size() const { return out_.size(); }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

// Writes the value without its type tag (array elements carry none).
void write_payload(ByteSink& sink, const Value& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          sink.string(v);
        } else if constexpr (std::is_same_v<T, Array>) {
          // Items are written by their own stored type, so the bytes match this tag only if the
          // items really have that type.
          sink.scalar<uint32_t>(static_cast<uint32_t>(v.element_type));
          sink.scalar<uint64_t>(v.items.size());
          for (const auto& item : v.items) write_payload(sink, item);
        } else if constexpr (std::is_same_v<T, bool>) {
          // Written as one byte of 0 or 1, the width the reader expects, whatever sizeof(bool) is.
          sink.scalar<uint8_t>(v ? 1 : 0);
        } else {
          sink.scalar<T>(v);
        }
      },
      value.storage);
}

uint32_t layout_alignment(const std::vector<KeyValue>& metadata) {
  for (const auto& kv : metadata) {
    if (kv.key != ALIGNMENT_KEY) continue;
    const auto* value = std::get_if<uint32_t>(&kv.value.storage);
    // An invalid alignment is written as given (to test the reader) but laid out with the default.
    if (value != nullptr && *value != 0 && (*value & (*value - 1)) == 0) return *value;
  }
  return DEFAULT_ALIGNMENT;
}

}  // namespace

Writer Writer::tiny_model() {
  Writer writer;
  writer.set_string("general.architecture", "llama");
  writer.set_string("general.name", "tiny");
  writer.add_tensor({.name = "token_embd.weight", .dims = {8}, .type = TENSOR_TYPE_F32});
  return writer;
}

// Replacing in place keeps keys unique, which the reader insists on. The new value may have a
// different type from the old one.
Writer& Writer::set(std::string key, Value value) {
  auto it = std::find_if(metadata_.begin(), metadata_.end(),
                         [&](const KeyValue& kv) { return kv.key == key; });
  if (it != metadata_.end()) {
    it->value = std::move(value);
  } else {
    metadata_.push_back({std::move(key), std::move(value)});
  }
  return *this;
}

Writer& Writer::remove(std::string_view key) {
  std::erase_if(metadata_, [&](const KeyValue& kv) { return kv.key == key; });
  return *this;
}

// Call order fixes the order of both infos and data. Names are not compared, so a repeated one
// reaches the file and the reader refuses it.
Writer& Writer::add_tensor(TensorSpec tensor) {
  tensors_.push_back(std::move(tensor));
  return *this;
}

Writer& Writer::set_version(uint32_t version) {
  version_ = version;
  return *this;
}

std::vector<uint8_t> Writer::bytes() const {
  const uint32_t alignment = layout_alignment(metadata_);
  ByteSink sink;
  sink.raw({reinterpret_cast<const uint8_t*>(MAGIC), sizeof MAGIC});
  sink.scalar<uint32_t>(version_);
  sink.scalar<uint64_t>(tensors_.size());
  sink.scalar<uint64_t>(metadata_.size());
  for (const auto& kv : metadata_) {
    sink.string(kv.key);
    sink.scalar<uint32_t>(static_cast<uint32_t>(kv.value.type()));
    write_payload(sink, kv.value);
  }

  std::vector<uint64_t> sizes;
  uint64_t offset = 0;
  for (const auto& tensor : tensors_) {
    // A tensor whose type or shape has no valid size gets no data, so tests can write such files.
    uint64_t size = tensor_bytes(tensor.type, tensor.dims).value_or(0);
    sizes.push_back(size);
    sink.string(tensor.name);
    sink.scalar<uint32_t>(static_cast<uint32_t>(tensor.dims.size()));
    for (uint64_t dim : tensor.dims) sink.scalar<uint64_t>(dim);
    sink.scalar<uint32_t>(tensor.type);
    sink.scalar<uint64_t>(offset);
    // Offsets count from the start of the data section. With alignment 32, tensors of 40 and 32
    // bytes get offsets 0 and 64.
    offset = align_up(offset + size, alignment);
  }

  // Brings the buffer to the start of the data section, the position the reader derives by
  // rounding up the end of the infos.
  sink.pad_to(alignment);
  for (size_t i = 0; i < tensors_.size(); ++i) {
    std::vector<uint8_t> data(static_cast<size_t>(sizes[i]), 0);
    std::copy_n(tensors_[i].data.begin(), std::min(data.size(), tensors_[i].data.size()),
                data.begin());
    sink.raw(data);
    // No padding follows the last tensor, so if it has data, dropping even one byte from the file
    // cuts into it.
    if (i + 1 < tensors_.size()) sink.pad_to(alignment);
  }
  return sink.take();
}

std::expected<void, std::string> Writer::write(const std::filesystem::path& path) const {
  return write_bytes(path, bytes());
}

std::expected<void, std::string> Writer::write_truncated(const std::filesystem::path& path,
                                                         uint64_t drop_bytes) const {
  auto all = bytes();
  // Clamping keeps the subtraction from wrapping: dropping 4 of 300 bytes keeps 296, and dropping
  // 500 leaves an empty file.
  auto keep = all.size() - static_cast<size_t>(std::min<uint64_t>(drop_bytes, all.size()));
  return write_bytes(path, std::span(all).first(keep));
}

std::expected<void, std::string> write_bytes(const std::filesystem::path& path,
                                             std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    return std::unexpected(
        fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
  }
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a full disk may only show up here. The stream is therefore
  // tested after close().
  out.close();
  if (!out) return std::unexpected(fmt::format("cannot write {}", path.string()));
  return {};
}

}  // namespace quelvo::gguf
