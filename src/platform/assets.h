#pragma once
// The page assets embedded in the executable: every file of the front-end build, each held as one
// Brotli stream, with the hashes of each page's inline scripts and styles for its content security
// policy. The table is generated at build time; `serve` applies the request fallbacks.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelvo::platform {

struct AssetEntry {
  std::string_view path;                     // "/index.html"
  std::span<const std::uint8_t> brotli;      // the file as one Brotli stream
  std::span<const std::string_view> hashes;  // 'sha256-...' of the page's inline scripts and styles
};

// The path table: lookup by exact path, decompressed anew on every request.
class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {}

  // The file's bytes, or none when the path is not in the table or its stream does not decode.
  std::optional<std::string> get(std::string_view path) const;
  // The page's own inline hashes (none for a path that is not in the table).
  std::vector<std::string> policy_hashes(std::string_view path) const;
  std::span<const AssetEntry> entries() const { return entries_; }

 private:
  const AssetEntry* find(std::string_view path) const;
  std::span<const AssetEntry> entries_;
};

// The table generated from the front-end build output.
const AssetTable& embedded_assets();

// One answered page request.
struct ServedAsset {
  std::string path;  // the table path that answered
  std::string body;
  std::string mime_type;
  bool fell_back = false;  // no file matched: the main page answered
};

// Answers a request path: a trailing "/" gets "index.html"; a path not in the table is tried with
// ".html", then "/index.html" appended; last the main page "/index.html" answers. None only when
// even the main page is missing.
std::optional<ServedAsset> serve(const AssetTable& table, std::string_view request_path);

// The content type by file extension (HTML, script, style sheet, PNG, ICO, and a few more the
// front-end build may write); "application/octet-stream" for anything else.
std::string_view mime_type_for(std::string_view path);

// The policy every page is served with: scripts, styles and connections from the own origin only,
// inline scripts and styles only when their hash is listed, connections also to `extra_connect`.
std::string content_security_policy(std::string_view own_origin,
                                    std::span<const std::string> inline_hashes,
                                    std::span<const std::string> extra_connect);

// `serve` for the files of a front-end build in a folder (benchmarks of test builds compare pages
// through the program's own scheme): the same fallbacks; a path with a ".." component is refused.
std::optional<ServedAsset> serve_folder(const std::filesystem::path& folder,
                                        std::string_view request_path);

// The script that hands a page its state before the first render: it sets
// `window.__QUELVO_PAGE_STATE__` to `state_json`, the text of a JSON object.
std::string page_state_script(std::string_view state_json);

}  // namespace quelvo::platform
