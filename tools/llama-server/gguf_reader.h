#pragma once
// Reads the structure of a GGUF model file (header, metadata, tensor infos) and checks that every
// tensor's data lies inside the file. The tensor data itself is never read, so a multi-gigabyte
// model costs only its metadata.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "gguf_format.h"

namespace quelvo::gguf {

enum class Failure {
  not_loadable,  // not a GGUF file this reader supports: missing, wrong magic, unsupported version
  malformed,     // a supported GGUF file whose header, metadata or tensor infos are damaged or cut
  corrupted,     // the metadata reads, but a tensor's data lies beyond the end of the file
};

struct LoadError {
  Failure kind = Failure::not_loadable;
  std::string message;  // only for corrupted files it ends in ", model is corrupted or incomplete"
};

struct TensorInfo {
  std::string name;
  std::vector<uint64_t> dims;
  uint32_t type = 0;
  uint64_t offset = 0;  // relative to the start of the data section
  uint64_t bytes = 0;
};

struct File {
  uint32_t version = 0;
  std::vector<KeyValue> metadata;
  std::vector<TensorInfo> tensors;
  uint32_t alignment = DEFAULT_ALIGNMENT;
  uint64_t data_offset = 0;  // absolute offset of the data section
  uint64_t file_size = 0;

  const Value* find(std::string_view key) const;
};

std::expected<File, LoadError> read_file(const std::filesystem::path& path);

}  // namespace quelvo::gguf
