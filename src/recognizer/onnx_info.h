#pragma once
// What the speech library reads from an ONNX model before it runs it, read straight from the
// file's protobuf encoding without loading the model: the metadata (ModelProto.metadata_props)
// and the graph's inputs and outputs with their names and declared shapes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/expected.h"

namespace quelvo::recognizer {

struct OnnxValueInfo {
  std::string name;
  // The declared dimensions, none for a symbolic one; empty when no shape is declared (then
  // `has_shape` is false) or for a scalar.
  std::vector<std::optional<int64_t>> dims;
  bool has_shape = false;
  // The tensor element type (onnx.TensorProto.DataType); 0 when none is declared.
  int32_t elem_type = 0;
};

// The element types the model checks name.
constexpr int32_t kOnnxFloat = 1;
constexpr int32_t kOnnxUint16 = 4;
constexpr int32_t kOnnxFloat16 = 10;

struct OnnxModelInfo {
  std::vector<std::pair<std::string, std::string>> metadata;  // in file order
  // The graph inputs the caller feeds (inputs that are also initializers are left out, as
  // ONNX Runtime leaves them out), and the outputs, in graph order.
  std::vector<OnnxValueInfo> inputs;
  std::vector<OnnxValueInfo> outputs;

  // The value of a metadata key (the last one when a key repeats), or none.
  std::optional<std::string_view> meta(std::string_view key) const;
};

// Parses the protobuf encoding of an ONNX ModelProto; an error names what could not be read.
Result<OnnxModelInfo> parse_onnx_info(std::span<const unsigned char> bytes);

// Maps the file and parses it; only the pages of the parts read are touched, so the tensor data
// of a large model stays on disk.
Result<OnnxModelInfo> read_onnx_info(const std::filesystem::path& file);

}  // namespace quelvo::recognizer
