// A minimal reader of the protobuf wire format, for the few ONNX fields the model checks need.
#include "recognizer/onnx_info.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

namespace quelvo::recognizer {
namespace {

// Field numbers of onnx.proto.
constexpr uint32_t kModelGraph = 7;
constexpr uint32_t kModelMetadataProps = 14;
// A field number has meaning only within its own message type, so the same number recurs below: 1
// is the key of a metadata entry, but the name of a value info and the value of a dimension.
constexpr uint32_t kEntryKey = 1;
constexpr uint32_t kEntryValue = 2;
constexpr uint32_t kGraphInitializer = 5;
constexpr uint32_t kGraphInput = 11;
constexpr uint32_t kGraphOutput = 12;
constexpr uint32_t kGraphSparseInitializer = 15;
constexpr uint32_t kTensorName = 8;
constexpr uint32_t kSparseTensorValues = 1;
constexpr uint32_t kValueInfoName = 1;
constexpr uint32_t kValueInfoType = 2;
constexpr uint32_t kTypeTensor = 1;
constexpr uint32_t kTensorTypeElemType = 1;
constexpr uint32_t kTensorTypeShape = 2;
constexpr uint32_t kShapeDim = 1;
constexpr uint32_t kDimValue = 1;

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

// One decoded field. Which member is filled depends on `wire`; fixed-width fields are stepped over
// and fill neither. `data` is a view into the parsed bytes, so it must not outlive them.
struct Field {
  uint32_t number = 0;
  uint32_t wire = 0;
  uint64_t varint = 0;                  // kVarint
  std::span<const unsigned char> data;  // kLengthDelimited
};

// Walks the fields of one message. Groups (wire types 3 and 4) do not occur in ONNX files.
class Message {
 public:
  explicit Message(std::span<const unsigned char> bytes) : rest_(bytes) {}

  // The next field, none at the end; an error for a malformed encoding.
  Result<std::optional<Field>> next() {
    if (rest_.empty()) return std::optional<Field>{};
    // The tag holds the field number above the three bits of the wire type. For byte 0x3A, which
    // is 58, 58 >> 3 gives field 7 and 58 & 7 gives wire type 2, the graph of a model.
    TRY_ASSIGN(uint64_t tag, varint());
    Field f;
    f.number = static_cast<uint32_t>(tag >> 3);
    f.wire = static_cast<uint32_t>(tag & 7);
    // Protobuf has no field 0. The test also stops at zero-filled data, which would otherwise read
    // as an endless row of empty number fields.
    if (f.number == 0) return fail("field number 0");
    switch (f.wire) {
      case kVarint: {
        TRY_ASSIGN(f.varint, varint());
        break;
      }
      case kFixed64:
        TRY(skip(8));
        break;
      case kFixed32:
        TRY(skip(4));
        break;
      case kLengthDelimited: {
        TRY_ASSIGN(uint64_t len, varint());
        // Compared as a 64-bit value before the casts, so a huge length can neither be cut short
        // by them nor take first and subspan out of range.
        if (len > rest_.size()) return fail("a field runs past the end of the file");
        f.data = rest_.first(static_cast<std::size_t>(len));
        rest_ = rest_.subspan(static_cast<std::size_t>(len));
        break;
      }
      // The length of a field with another wire type is not known here, so the walk can't step
      // over it and has to stop.
      default:
        return fail(fmt::format("unsupported wire type {}", f.wire));
    }
    return std::optional<Field>(f);
  }

 private:
  // Reads seven bits per byte, lowest group first, for as long as the top bit is set. The bytes AC
  // 02 give 0x2C + (2 << 7) = 44 + 256 = 300. The shift runs from 0 to 63, which allows ten bytes;
  // of the tenth, just the lowest bit still fits into the result.
  Result<uint64_t> varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (rest_.empty()) return fail("the file ends inside a number");
      const unsigned char b = rest_.front();
      rest_ = rest_.subspan(1);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    return fail("a number is longer than 10 bytes");
  }
  Status skip(std::size_t n) {
    if (n > rest_.size()) return fail("a field runs past the end of the file");
    rest_ = rest_.subspan(n);
    return {};
  }

  // The unread tail of the message. Reads take bytes off its front, so its size is the bound that
  // lengths are checked against.
  std::span<const unsigned char> rest_;
};

// Calls `each` for every field of the message; stops at the first error.
template <typename F>
Status for_each_field(std::span<const unsigned char> bytes, F&& each) {
  Message m(bytes);
  for (;;) {
    TRY_ASSIGN(std::optional<Field> f, m.next());
    if (!f) return {};
    // An error from the callback ends the walk too, so a fault deep in a nested message travels up
    // through all the enclosing walks to the caller.
    TRY(each(*f));
  }
}

// Copies the bytes, which lets the parsed result outlive the file mapping.
std::string text(const Field& f) {
  return std::string(reinterpret_cast<const char*>(f.data.data()), f.data.size());
}

// The wire type is tested along with the number because `data` is filled for length-delimited
// fields alone. A known number with another wire type is ignored, not reported.
bool is_bytes(const Field& f, uint32_t number) {
  return f.number == number && f.wire == kLengthDelimited;
}

// A missing key or value stays an empty string, and when one repeats, the last one wins.
Result<std::pair<std::string, std::string>> parse_entry(std::span<const unsigned char> bytes) {
  std::pair<std::string, std::string> entry;
  TRY(for_each_field(bytes, [&](const Field& f) -> Status {
    if (is_bytes(f, kEntryKey)) entry.first = text(f);
    if (is_bytes(f, kEntryValue)) entry.second = text(f);
    return {};
  }));
  return entry;
}

// has_shape is set before any dimension is read, so a declared shape without dimensions, a scalar,
// stays distinct from no shape at all.
Status parse_shape(std::span<const unsigned char> bytes, OnnxValueInfo& out) {
  out.has_shape = true;
  return for_each_field(bytes, [&](const Field& f) -> Status {
    if (!is_bytes(f, kShapeDim)) return {};
    std::optional<int64_t> dim;
    TRY(for_each_field(f.data, [&](const Field& d) -> Status {
      if (d.number == kDimValue && d.wire == kVarint) dim = static_cast<int64_t>(d.varint);
      return {};
    }));
    // Added even when no value was found, so positions stay right: a shape of 1, a symbolic size
    // and 80 gives three entries with the middle one empty.
    out.dims.push_back(dim);
    return {};
  });
}

// Goes down from the type to its tensor type and on to the element type and shape. A value that is
// not a tensor keeps elem_type 0 and no shape, without an error.
Result<OnnxValueInfo> parse_value_info(std::span<const unsigned char> bytes) {
  OnnxValueInfo info;
  TRY(for_each_field(bytes, [&](const Field& f) -> Status {
    if (is_bytes(f, kValueInfoName)) info.name = text(f);
    if (!is_bytes(f, kValueInfoType)) return {};
    return for_each_field(f.data, [&](const Field& t) -> Status {
      if (!is_bytes(t, kTypeTensor)) return {};
      return for_each_field(t.data, [&](const Field& s) -> Status {
        if (s.number == kTensorTypeElemType && s.wire == kVarint) {
          info.elem_type = static_cast<int32_t>(s.varint);
        }
        return is_bytes(s, kTensorTypeShape) ? parse_shape(s.data, info) : Status{};
      });
    });
  }));
  return info;
}

// Walks the tensor for its name and steps over length-delimited contents, such as raw weights, by
// their length without reading them.
Result<std::string> tensor_name(std::span<const unsigned char> bytes) {
  std::string name;
  TRY(for_each_field(bytes, [&](const Field& f) -> Status {
    if (is_bytes(f, kTensorName)) name = text(f);
    return {};
  }));
  return name;
}

// Inputs are collected first and filtered after the walk, because the fields of a message may come
// in any order and an initializer can follow the input of the same name. Outputs need no filter
// and go straight into the result.
Status parse_graph(std::span<const unsigned char> bytes, OnnxModelInfo& out) {
  std::vector<OnnxValueInfo> inputs;
  std::unordered_set<std::string> initializers;
  TRY(for_each_field(bytes, [&](const Field& f) -> Status {
    if (is_bytes(f, kGraphInput)) {
      TRY_ASSIGN(auto info, parse_value_info(f.data));
      inputs.push_back(std::move(info));
    } else if (is_bytes(f, kGraphOutput)) {
      TRY_ASSIGN(auto info, parse_value_info(f.data));
      out.outputs.push_back(std::move(info));
    } else if (is_bytes(f, kGraphInitializer)) {
      TRY_ASSIGN(auto name, tensor_name(f.data));
      initializers.insert(std::move(name));
    } else if (is_bytes(f, kGraphSparseInitializer)) {
      // A sparse initializer is named by its values tensor.
      TRY(for_each_field(f.data, [&](const Field& s) -> Status {
        if (!is_bytes(s, kSparseTensorValues)) return {};
        TRY_ASSIGN(auto name, tensor_name(s.data));
        initializers.insert(std::move(name));
        return {};
      }));
    }
    return {};
  }));
  for (auto& in : inputs) {
    if (!initializers.contains(in.name)) out.inputs.push_back(std::move(in));
  }
  return {};
}

}  // namespace

// Searches from the back so that the last of several equal keys wins. The returned view points
// into `metadata` and is valid only while that entry stays unchanged.
std::optional<std::string_view> OnnxModelInfo::meta(std::string_view key) const {
  for (auto it = metadata.rbegin(); it != metadata.rend(); ++it) {
    if (it->first == key) return std::string_view(it->second);
  }
  return std::nullopt;
}

// Zero bytes are a valid empty message in protobuf, so the check for a graph is what rejects empty
// input and other messages that happen to decode.
Result<OnnxModelInfo> parse_onnx_info(std::span<const unsigned char> bytes) {
  OnnxModelInfo out;
  bool graph = false;
  TRY(for_each_field(bytes, [&](const Field& f) -> Status {
    if (is_bytes(f, kModelMetadataProps)) {
      TRY_ASSIGN(auto entry, parse_entry(f.data));
      out.metadata.push_back(std::move(entry));
    } else if (is_bytes(f, kModelGraph)) {
      graph = true;
      TRY(parse_graph(f.data, out));
    }
    return {};
  }));
  if (!graph) return fail("no graph");
  return out;
}

Result<OnnxModelInfo> read_onnx_info(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return fail(std::strerror(e));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file gets its own clear message here.
  if (size == 0) {
    ::close(fd);
    return fail("the file is empty");
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // Saved before close can change it. The mapping itself stays valid after the descriptor is
  // closed.
  const int map_errno = errno;
  ::close(fd);
  if (map == MAP_FAILED) return fail(std::strerror(map_errno));
  // The result is held until the unmapping is done, so the mapping is released for a failed parse
  // as well.
  auto parsed = parse_onnx_info({static_cast<const unsigned char*>(map), size});
  ::munmap(map, size);
  return parsed;
}

}  // namespace quelvo::recognizer
