/*
 * Turns a page request into a file body with its content type, either from a table of Brotli
 * streams in memory or from a folder on disk. Both routes normalise the path, try the same
 * candidate names in order and let the main page answer when none fits. The table route decodes
 * the stream again for each call and keeps no cache, so calls share only the table itself. The
 * policy and state script builders are separate text steps that read no assets; the inline hashes
 * for a policy come from the same table lookup.
 */
#include "platform/assets.h"

#include <brotli/decode.h>

#include <array>
#include <memory>

#include <fmt/format.h>

#include "log/log.h"
#include "util/fs.h"

namespace quelvo::platform {
namespace {

constexpr std::size_t kBufferSize = 4096;
constexpr std::string_view kAssetsTarget = "quelvo_app_lib::assets";

// The size test must come first: without it the unsigned subtraction would wrap and substr would
// throw for a text shorter than the suffix.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Decodes one Brotli stream with 4 KiB working buffers; none when the stream is damaged or cut.
std::optional<std::string> decompress(std::span<const std::uint8_t> stream) {
  // The deleter frees the decoder on every return below, including the failures.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, kBufferSize> in_buffer{};
  std::array<std::uint8_t, kBufferSize> out_buffer{};
  std::size_t offset = 0;
  std::size_t available_in = 0;
  const std::uint8_t* next_in = in_buffer.data();
  for (;;) {
    // Refills only once the decoder has used up the previous block, because it may stop for output
    // with input left over. A stream of 10000 bytes goes in as 4096, 4096 and 1808.
    if (available_in == 0 && offset < stream.size()) {
      available_in = std::min(kBufferSize, stream.size() - offset);
      std::copy_n(stream.data() + offset, available_in, in_buffer.data());
      offset += available_in;
      next_in = in_buffer.data();
    }
    // The whole output buffer is offered again each round, so the difference appended below is
    // exactly what this round produced.
    std::size_t available_out = out_buffer.size();
    std::uint8_t* next_out = out_buffer.data();
    auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(out_buffer.data()), out_buffer.size() - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (offset >= stream.size() && available_in == 0) return std::nullopt;  // cut short
        break;
      // The next round continues with the unread input and an emptied output buffer.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      default:
        return std::nullopt;
    }
  }
}

}  // namespace

// The result points into the entries the table was built over, which the table does not own.
const AssetEntry* AssetTable::find(std::string_view path) const {
  for (const auto& e : entries_) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
  const AssetEntry* e = find(path);
  if (!e) return std::nullopt;
  return decompress(e->brotli);
}

std::vector<std::string> AssetTable::policy_hashes(std::string_view path) const {
  std::vector<std::string> out;
  if (const AssetEntry* e = find(path)) out.assign(e->hashes.begin(), e->hashes.end());
  return out;
}

std::optional<ServedAsset> serve(const AssetTable& table, std::string_view request_path) {
  std::string path(request_path);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  if (path.back() == '/') path += "index.html";
  // For "/settings" this tries "/settings", "/settings.html" and "/settings/index.html". A stream
  // that fails to decode counts as a missing file, so the next candidate gets its turn.
  for (const std::string& candidate : {path, path + ".html", path + "/index.html"}) {
    if (auto body = table.get(candidate)) {
      return ServedAsset{candidate, std::move(*body), std::string(mime_type_for(candidate))};
    }
  }
  log::debug(kAssetsTarget, "Asset `{}` not found; fallback to index.html", path);
  if (auto body = table.get("/index.html")) {
    return ServedAsset{"/index.html", std::move(*body), std::string(mime_type_for(".html")), true};
  }
  return std::nullopt;
}

// Matching is by case-sensitive suffix, so a bare ".html" works as well as a full path.
std::string_view mime_type_for(std::string_view path) {
  struct Row {
    std::string_view extension, type;
  };
  static constexpr Row kTypes[] = {
      {".html", "text/html"},       {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},         {".png", "image/png"},         {".ico", "image/x-icon"},
      {".svg", "image/svg+xml"},    {".json", "application/json"}, {".woff2", "font/woff2"},
      {".map", "application/json"},
  };
  for (const auto& row : kTypes) {
    if (ends_with(path, row.extension)) return row.type;
  }
  return "application/octet-stream";
}

std::string content_security_policy(std::string_view own_origin,
                                    std::span<const std::string> inline_hashes,
                                    std::span<const std::string> extra_connect) {
  // Each entry brings its own leading blank, so an empty list leaves the directive unchanged.
  // Hashes are inserted as given and must already carry their single quotes.
  std::string hashes;
  for (const auto& h : inline_hashes) hashes += " " + h;
  std::string connect;
  for (const auto& c : extra_connect) connect += " " + c;
  return fmt::format(
      "default-src {0}; script-src {0}{1}; style-src {0}{1}; img-src {0} data:; font-src {0}; "
      "connect-src {0}{2}; object-src 'none'; base-uri 'none'; form-action 'none'",
      own_origin, hashes, connect);
}

std::optional<ServedAsset> serve_folder(const std::filesystem::path& folder,
                                        std::string_view request_path) {
  std::string path(request_path);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  for (const auto& part : std::filesystem::path(path)) {
    // Whole components are compared: "/a/../b.js" is refused, while "/a..b.js" passes.
    if (part == "..") return std::nullopt;
  }
  if (path.back() == '/') path += "index.html";
  for (const std::string& candidate :
       {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
    std::filesystem::path file = folder / candidate.substr(1);
    std::error_code ec;
    // With the error code overload, a failed lookup counts as no file instead of throwing.
    if (!std::filesystem::is_regular_file(file, ec)) continue;
    auto body = util::read_file(file);
    // A file that exists but cannot be read ends the request; no later candidate replaces it.
    if (!body) return std::nullopt;
    // A request for "/" has already become "/index.html", so it equals the path and is not
    // reported as a fallback.
    return ServedAsset{candidate, std::move(*body), std::string(mime_type_for(candidate)),
                       candidate != path && candidate == "/index.html"};
  }
  return std::nullopt;
}

// The text is inserted unescaped as a JavaScript expression, so an empty or incomplete value would
// make the whole script fail to parse.
std::string page_state_script(std::string_view state_json) {
  return fmt::format("window.__QUELVO_PAGE_STATE__ = {};\n", state_json);
}

}  // namespace quelvo::platform
