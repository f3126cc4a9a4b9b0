#pragma once
// What a language model file's GGUF header says about the model before a server is started with
// it: the architecture named by general.architecture, and whether a model of that architecture
// can answer chat requests. Embedding models (the BERT family, T5 encoders) load and then fail
// every chat request; a vision projector ("clip") does not load at all.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.h"

namespace quelvo::model_manager {

// The value of general.architecture. Reads only the header and the metadata that come before
// that key. Fails when the file is no GGUF file, is cut short before the key, or lacks it.
Result<std::string> read_gguf_architecture(const std::filesystem::path& path);

// Why a model of this architecture cannot chat, in the words shown to the user; none when it can.
std::optional<std::string> chat_refusal_for_architecture(std::string_view architecture);

// Why the model file cannot chat, as the header says; none when it can, or when the header does
// not say (the server then reports what it makes of the file).
std::optional<std::string> chat_refusal(const std::filesystem::path& path);

}  // namespace quelvo::model_manager
