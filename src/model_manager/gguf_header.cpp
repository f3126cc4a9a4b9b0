// A reader of the GGUF header up to general.architecture (little-endian, versions 2 and 3): the
// magic, the version, the tensor and key counts, then key/value pairs, each a length-prefixed key,
// a type and a value. Values before the key are skipped without being kept; every length is
// checked against what is left of the file.
#include "model_manager/gguf_header.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace quelvo::model_manager {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kArchitectureKey = "general.architecture";
// No real header holds more keys; a count above this is damage.
constexpr std::uint64_t kMaxKeys = 1u << 20;
// A key or a string value longer than this is damage too.
constexpr std::uint64_t kMaxStringBytes = 1u << 24;

enum ValueType : std::uint32_t {
  kU8 = 0,
  kI8 = 1,
  kU16 = 2,
  kI16 = 3,
  kU32 = 4,
  kI32 = 5,
  kF32 = 6,
  kBool = 7,
  kString = 8,
  kArray = 9,
  kU64 = 10,
  kI64 = 11,
  kF64 = 12,
};

// The size of a fixed-size value type; 0 for strings, arrays and unknown types.
std::uint64_t fixed_size(std::uint32_t type) {
  switch (type) {
    case kU8:
    case kI8:
    case kBool:
      return 1;
    case kU16:
    case kI16:
      return 2;
    case kU32:
    case kI32:
    case kF32:
      return 4;
    case kU64:
    case kI64:
    case kF64:
      return 8;
    default:
      return 0;
  }
}

class Reader {
 public:
  Reader(std::ifstream& in, std::uint64_t size) : in_(in), left_(size) {}

  bool bytes(void* out, std::uint64_t n) {
    if (n > left_) return false;
    if (!in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n))) return false;
    left_ -= n;
    return true;
  }
  bool skip(std::uint64_t n) {
    if (n > left_) return false;
    if (!in_.seekg(static_cast<std::streamoff>(n), std::ios::cur)) return false;
    left_ -= n;
    return true;
  }
  template <typename T>
  bool number(T& out) {
    std::array<unsigned char, sizeof(T)> raw{};
    if (!bytes(raw.data(), raw.size())) return false;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) v |= std::uint64_t(raw[i]) << (8 * i);
    out = static_cast<T>(v);
    return true;
  }
  bool string_length(std::uint64_t& n) { return number(n) && n <= kMaxStringBytes && n <= left_; }
  bool string(std::string& out) {
    std::uint64_t n = 0;
    if (!string_length(n)) return false;
    out.resize(n);
    return bytes(out.data(), n);
  }
  bool skip_value(std::uint32_t type, int depth = 0) {
    if (auto n = fixed_size(type)) return skip(n);
    if (type == kString) {
      std::uint64_t n = 0;
      return string_length(n) && skip(n);
    }
    if (type != kArray || depth > 2) return false;
    std::uint32_t item = 0;
    std::uint64_t count = 0;
    if (!number(item) || !number(count)) return false;
    if (auto n = fixed_size(item)) return count <= left_ / n && skip(count * n);
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!skip_value(item, depth + 1)) return false;
    }
    return true;
  }

 private:
  std::ifstream& in_;
  std::uint64_t left_;
};

struct Refusal {
  std::string_view architecture;
  std::string_view kind;
};

// The architectures that cannot chat, with what they are instead.
constexpr std::array kNoChat = {
    Refusal{"clip", "a vision projector"},           Refusal{"bert", "an embedding model"},
    Refusal{"modern-bert", "an embedding model"},    Refusal{"nomic-bert", "an embedding model"},
    Refusal{"nomic-bert-moe", "an embedding model"}, Refusal{"neo-bert", "an embedding model"},
    Refusal{"jina-bert-v2", "an embedding model"},   Refusal{"jina-bert-v3", "an embedding model"},
    Refusal{"eurobert", "an embedding model"},       Refusal{"t5encoder", "an embedding model"},
    Refusal{"wavtokenizer-dec", "an audio decoder"},
};

}  // namespace

Result<std::string> read_gguf_architecture(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return fail(ec.message());
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("The model file cannot be opened");
  Reader r(in, size);
  std::array<char, 4> magic{};
  std::uint32_t version = 0;
  std::uint64_t tensors = 0;
  std::uint64_t keys = 0;
  if (!r.bytes(magic.data(), magic.size()) || std::memcmp(magic.data(), "GGUF", 4) != 0) {
    return fail("Not a GGUF file");
  }
  if (!r.number(version) || (version != 2 && version != 3)) {
    return fail(fmt::format("Unsupported GGUF version {}", version));
  }
  if (!r.number(tensors) || !r.number(keys) || keys > kMaxKeys) {
    return fail("The GGUF header is damaged");
  }
  for (std::uint64_t i = 0; i < keys; ++i) {
    std::string key;
    std::uint32_t type = 0;
    if (!r.string(key) || !r.number(type)) return fail("The GGUF metadata is damaged");
    if (key == kArchitectureKey) {
      std::string value;
      if (type != kString || !r.string(value)) return fail("The GGUF architecture is damaged");
      return value;
    }
    if (!r.skip_value(type)) return fail("The GGUF metadata is damaged");
  }
  return fail("The GGUF metadata names no architecture");
}

std::optional<std::string> chat_refusal_for_architecture(std::string_view architecture) {
  for (const auto& r : kNoChat) {
    if (r.architecture == architecture) {
      return fmt::format(
          "This model cannot polish text: it is {} (architecture \"{}\"), not a chat model. "
          "Delete it and choose another language model.",
          r.kind, architecture);
    }
  }
  return std::nullopt;
}

std::optional<std::string> chat_refusal(const fs::path& path) {
  auto architecture = read_gguf_architecture(path);
  if (!architecture) return std::nullopt;
  return chat_refusal_for_architecture(*architecture);
}

}  // namespace quelvo::model_manager
