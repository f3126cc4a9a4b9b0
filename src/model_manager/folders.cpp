// Model folders, their completeness checks, the model list and deletion. Nothing here logs or
// reports file-system failures: an unreadable folder counts as missing or incomplete.
#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_map>

#include "model_manager/model_manager.h"
#include "util/text.h"

namespace quelvo::model_manager {
namespace fs = std::filesystem;
namespace {

// Only the last path component, as UTF-8 text; ids are compared with this text and not with native
// paths.
std::string entry_name(const fs::directory_entry& e) {
  return util::utf8_lossy(e.path().filename().native());
}

// Calls `visit` for each readable entry of `dir` in listing order until it returns true; false
// when the folder cannot be listed or nothing matched.
bool any_entry(const fs::path& dir, const std::function<bool(const fs::directory_entry&)>& visit) {
  std::error_code ec;
  // The error_code forms here and in increment keep a missing or unreadable folder from throwing.
  // A plain ++ would throw when reading fails halfway.
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (visit(*it)) return true;
  }
  return false;
}

// The part of a name after its last "."; a name whose only "." leads has none.
bool has_extension(const std::string& name, std::string_view ext) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  // The comparison is case-sensitive and `ext` comes without its dot: "a.b.gguf" has the extension
  // "gguf", "a.GGUF" has not.
  return std::string_view(name).substr(dot + 1) == ext;
}

bool has_extension_entry(const fs::path& dir, std::string_view ext) {
  return any_entry(dir, [&](const auto& e) { return has_extension(entry_name(e), ext); });
}

// Matches by the end of the name in any letter case, so "base-tokens.txt" counts as well as
// "tokens.txt".
bool has_tokens_file(const fs::path& dir) {
  return any_entry(
      dir, [](const auto& e) { return util::lower_ascii(entry_name(e)).ends_with("tokens.txt"); });
}

bool has_tokenizer_dir(const fs::path& dir) {
  return any_entry(dir, [](const auto& e) {
    std::error_code ec;
    // The name is tested first, so the file system is asked about the kind of an entry only when
    // its name fits.
    return util::lower_ascii(entry_name(e)).find("tokenizer") != std::string::npos &&
           fs::is_directory(e.path(), ec);
  });
}

std::size_t count_onnx_files(const fs::path& dir) {
  std::size_t n = 0;
  any_entry(dir, [&](const auto& e) {
    if (has_extension(entry_name(e), "onnx")) ++n;
    // Returning false keeps the walk going to the last entry; the result of any_entry says nothing
    // here and is dropped.
    return false;
  });
  return n;
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The category folder names: an id equal to one of them would name a whole category folder as
// its older flat-layout folder, so such ids are never moved.
bool is_category_folder_name(const std::string& id) {
  return id == "stt" || id == "llm";
}

}  // namespace

// Guards ids before they are joined to a models folder: an empty id or "." would name the folder
// itself, ".." its parent, and a "/" could lead elsewhere. The explicit length 2 keeps the NUL in
// the searched set, which a plain literal would cut off.
bool is_plain_folder_name(std::string_view id) {
  return !id.empty() && id != "." && id != ".." &&
         id.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The catalogue and the saved active ids as one copy each, the catalogue indexed by id (its first
// entry of an id wins, as in a walk from the front), and the built-in list, made the first time
// an id is not in the catalogue.
struct ModelManager::Lookup {
  explicit Lookup(const ModelManager& manager)
      : catalogue(manager.registry()), endpoints(manager.endpoints_) {
    // Both ids come from the same config in one read, so they fit together even if the config
    // changes later.
    manager.read([this](const AppConfig& c) {
      active_stt = c.active_stt_model;
      active_llm = c.active_llm_model;
    });
    by_id = index(catalogue);
  }
  // The indexes hold views and pointers into this object's own vectors, so a copy would point into
  // the object it was copied from. Deleting the copy operations also leaves the type without a
  // move.
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  const ModelInfo* in_catalogue(const std::string& id) const { return find(by_id, id); }
  // Looks in the catalogue, then in the built-in list; null when neither has the id. The pointer
  // is good as long as this Lookup lives and its lists stay unchanged. The first miss writes to
  // the mutable members although the method is const, so one Lookup must not be shared between
  // threads.
  const ModelInfo* known(const std::string& id) const {
    if (const ModelInfo* m = in_catalogue(id)) return m;
    if (!fallback) {
      fallback = get_fallback_registry(endpoints);
      // The index is built from the stored list, not from a temporary, because it points at the
      // list's elements.
      fallback_by_id = index(*fallback);
    }
    return find(fallback_by_id, id);
  }
  // An empty optional compares unequal to every id, so callers can test the result with == and
  // need no check first.
  const std::optional<std::string>& active_of(ModelCategory category) const {
    return category == ModelCategory::Stt ? active_stt : active_llm;
  }

  using Index = std::unordered_map<std::string_view, const ModelInfo*>;
  // The list must neither grow nor be destroyed while the index is in use: its keys are views of
  // the ids in the list.
  static Index index(const std::vector<ModelInfo>& list) {
    Index out;
    out.reserve(list.size());
    for (const ModelInfo& m : list) out.emplace(m.id, &m);
    return out;
  }
  static const ModelInfo* find(const Index& index, const std::string& id) {
    auto it = index.find(id);
    return it == index.end() ? nullptr : it->second;
  }

  std::vector<ModelInfo> catalogue;
  Index by_id;
  std::optional<std::string> active_stt;
  std::optional<std::string> active_llm;
  // Refers to the manager's own member, so a Lookup must not outlive its manager.
  const Endpoints& endpoints;
  mutable std::optional<std::vector<ModelInfo>> fallback;
  mutable Index fallback_by_id;
};

fs::path ModelManager::models_dir(ModelCategory category) const {
  return models_dir() / (category == ModelCategory::Stt ? "stt" : "llm");
}

// The overloads without a Lookup build one for the single call, which copies the whole catalogue.
// Code that handles many ids should make one and pass it on, as list_models does.
ModelCategory ModelManager::resolve_model_category(const std::string& id) const {
  return resolve_model_category(Lookup(*this), id);
}

// Goes from the strongest evidence to the weakest: catalogue, saved active ids, category folders,
// files in an older flat folder, built-in list, and at last Stt. An id that only exists as llm/foo
// on disk gives Llm; one present in both category folders gives Stt.
ModelCategory ModelManager::resolve_model_category(const Lookup& lookup,
                                                   const std::string& id) const {
  if (const ModelInfo* m = lookup.in_catalogue(id)) return m->category;
  if (lookup.active_stt == id) return ModelCategory::Stt;
  if (lookup.active_llm == id) return ModelCategory::Llm;
  // Ids that are not plain names skip every disk test and can match only the built-in list below.
  if (is_plain_folder_name(id)) {
    if (path_exists(models_dir(ModelCategory::Stt) / id)) return ModelCategory::Stt;
    if (path_exists(models_dir(ModelCategory::Llm) / id)) return ModelCategory::Llm;
    if (!is_category_folder_name(id)) {
      const fs::path legacy = models_dir() / id;
      // The order decides for a flat folder holding both kinds of file: it counts as Llm.
      if (has_extension_entry(legacy, "gguf")) return ModelCategory::Llm;
      if (has_extension_entry(legacy, "onnx")) return ModelCategory::Stt;
    }
  }
  // The catalogue has already missed at the top, so a match here comes from the built-in list.
  if (const ModelInfo* m = lookup.known(id)) return m->category;
  return ModelCategory::Stt;
}

std::optional<fs::path> ModelManager::model_dir(const std::string& id) const {
  return model_dir(Lookup(*this), id);
}

// Says where the model belongs, whether or not that folder exists; empty when the id is no plain
// folder name.
std::optional<fs::path> ModelManager::model_dir(const Lookup& lookup, const std::string& id) const {
  if (!is_plain_folder_name(id)) return std::nullopt;
  return models_dir(resolve_model_category(lookup, id)) / id;
}

std::optional<fs::path> ModelManager::model_dir_with_migration(const std::string& id) const {
  return model_dir_with_migration(Lookup(*this), id);
}

// Moves a folder of the older flat layout into its category before giving the path: models/foo
// with a .gguf file becomes models/llm/foo. So even const callers can change the disk. A folder
// already at the new place is kept and the older one is left alone.
std::optional<fs::path> ModelManager::model_dir_with_migration(const Lookup& lookup,
                                                               const std::string& id) const {
  auto dir = model_dir(lookup, id);
  if (!dir || path_exists(*dir) || is_category_folder_name(id)) return dir;
  const fs::path legacy = models_dir() / id;
  if (path_exists(legacy)) {
    std::error_code ec;
    // A failed move leaves the old folder where it was, and the path returned then names nothing.
    // Callers must therefore still check that it exists.
    fs::rename(legacy, *dir, ec);
  }
  return dir;
}

// Existence is all that is checked; a half-downloaded model also has a folder. is_model_complete
// tells the two apart.
std::optional<fs::path> ModelManager::get_model_dir(const std::string& id) const {
  auto dir = model_dir_with_migration(id);
  if (!dir || !path_exists(*dir)) return std::nullopt;
  return dir;
}

// Gives the first .gguf file in listing order, which is unspecified when there are several, and
// does not look at its size.
std::optional<fs::path> ModelManager::get_llm_model_path(const std::string& id) const {
  auto dir = model_dir_with_migration(id);
  if (!dir) return std::nullopt;
  std::optional<fs::path> found;
  any_entry(*dir, [&](const auto& e) {
    if (!has_extension(entry_name(e), "gguf")) return false;
    found = e.path();
    return true;
  });
  return found;
}

// `needle` must be lower case, because only the file name is lowered: "Encoder.ONNX" matches
// "encoder", but no name matches "Encoder".
bool ModelManager::find_file_in_dir(const fs::path& dir, std::string_view needle) {
  return any_entry(dir, [&](const auto& e) {
    std::string n = util::lower_ascii(entry_name(e));
    return n.ends_with(".onnx") && n.find(needle) != std::string::npos;
  });
}

// Returns a copy, since the entry found belongs to the local Lookup and goes away with it.
std::optional<ModelInfo> ModelManager::known_model_info(const std::string& id) const {
  Lookup lookup(*this);
  if (const ModelInfo* m = lookup.known(id)) return *m;
  return std::nullopt;
}

bool ModelManager::is_model_complete(const std::string& id, ModelCategory category) const {
  Lookup lookup(*this);
  return is_model_complete(lookup, id, category, model_dir_with_migration(lookup, id));
}

// `category` chooses the kind of check: a .gguf file of sufficient size for Llm, a set of file
// names that depends on the engine otherwise. For the second kind sizes are not looked at.
bool ModelManager::is_model_complete(const Lookup& lookup, const std::string& id,
                                     ModelCategory category,
                                     const std::optional<fs::path>& dir) const {
  if (!dir || !path_exists(*dir)) return false;
  const ModelInfo* known = lookup.known(id);
  if (category == ModelCategory::Llm) {
    // The threshold is half the size listed for the first download, rounded down: 1001 bytes
    // listed gives 500, so a file of 500 passes and one of 499 does not. With no listed file, or a
    // size of 0 or 1, it stays 0 and any .gguf file is enough.
    std::uint64_t threshold = 0;
    if (known && !known->download_files.empty()) {
      threshold = static_cast<std::uint64_t>(
          std::trunc(static_cast<double>(known->download_files.front().size_bytes) / 2.0));
    }
    return any_entry(*dir, [&](const auto& e) {
      if (!has_extension(entry_name(e), "gguf")) return false;
      if (threshold == 0) return true;
      std::error_code ec;
      auto size = fs::file_size(e.path(), ec);
      // An unreadable size counts as 0, which fails because the threshold is above 0 at this
      // point.
      return (ec ? 0 : size) >= threshold;
    });
  }
  // An unknown id is checked as Whisper, which falls to the default case: a tokens file and at
  // least one .onnx file.
  const ModelEngine engine = known ? known->engine : ModelEngine::Whisper;
  switch (engine) {
    case ModelEngine::FireRedAsr:
    case ModelEngine::CohereTranscribe:
      return find_file_in_dir(*dir, "encoder") && find_file_in_dir(*dir, "decoder") &&
             has_tokens_file(*dir);
    case ModelEngine::Qwen3Asr:
      return find_file_in_dir(*dir, "conv_frontend") && find_file_in_dir(*dir, "encoder") &&
             find_file_in_dir(*dir, "decoder") && has_tokenizer_dir(*dir);
    case ModelEngine::FunAsrNano:
      // At least three .onnx files are needed, whatever their names, together with the named
      // entry.
      return count_onnx_files(*dir) > 2 && path_exists(*dir / "Qwen3-0.6B");
    default:
      return has_tokens_file(*dir) && has_extension_entry(*dir, "onnx");
  }
}

// One pass over the catalogue and one over each category folder, every id looked up in the
// index: the cost grows with the catalogue and the folders, not with their product.
std::vector<ModelInfo> ModelManager::list_models() const {
  Lookup lookup(*this);
  const std::set<std::string> downloading = downloading_ids();

  struct Found {
    ModelStatus status = ModelStatus::NotDownloaded;
    std::uint64_t partial_bytes = 0;
  };
  // Runs parallel to the catalogue: found[i] belongs to catalogue[i], so each pass of the loop
  // must push exactly one element. The results are kept apart because the lookups still need the
  // catalogue entries in place.
  std::vector<Found> found;
  found.reserve(lookup.catalogue.size());
  for (const ModelInfo& entry : lookup.catalogue) {
    Found f;
    auto dir = model_dir_with_migration(lookup, entry.id);
    // Tested before completeness, so a model whose folder already passes the checks still shows as
    // downloading until its download ends.
    if (downloading.contains(entry.id)) {
      f.status = ModelStatus::Downloading;
    } else if (!is_model_complete(lookup, entry.id, entry.category, dir)) {
      f.status = ModelStatus::NotDownloaded;
      if (dir && !entry.download_files.empty()) {
        std::error_code ec;
        // Only the partial file of the first download counts towards the progress; if it is
        // missing, partial_bytes stays 0.
        const auto part = *dir / (entry.download_files.front().filename + std::string(kPartSuffix));
        if (auto size = fs::file_size(part, ec); !ec) f.partial_bytes = size;
      }
    } else {
      // Reached only by complete models, so an active id whose files are missing shows as not
      // downloaded.
      f.status =
          lookup.active_of(entry.category) == entry.id ? ModelStatus::Active : ModelStatus::Ready;
    }
    found.push_back(f);
  }

  // Complete folders that the catalogue lacks; a name in both category folders is listed once.
  std::vector<ModelInfo> retained;
  std::set<std::string> retained_names;
  for (ModelCategory cat : {ModelCategory::Stt, ModelCategory::Llm}) {
    // The names are collected before any is examined, because the checks below may move folders
    // while a listing would still be open.
    std::vector<std::string> names;
    any_entry(models_dir(cat), [&](const auto& e) {
      std::error_code ec;
      if (fs::is_directory(e.path(), ec)) names.push_back(entry_name(e));
      return false;
    });
    for (std::string& n : names) {
      if (lookup.in_catalogue(n) || retained_names.contains(n)) continue;
      if (!is_model_complete(lookup, n, cat, model_dir_with_migration(lookup, n))) continue;
      const bool active = lookup.active_of(cat) == n;
      ModelInfo m;
      if (const ModelInfo* known = lookup.known(n)) {
        m = *known;
        // The folder the model was found in overrides the category of the built-in entry.
        m.category = cat;
      } else {
        m.id = n;
        m.name = n;
        m.description = "This local model is no longer available in the online catalog.";
        m.category = cat;
        m.engine = cat == ModelCategory::Stt ? ModelEngine::Whisper : ModelEngine::LlamaCpp;
        m.languages = "Local";
        m.license = "Unknown";
      }
      m.status = active ? ModelStatus::ActiveRetained : ModelStatus::Retained;
      // The name is moved from here, so this must stay after its last use above.
      retained_names.insert(std::move(n));
      retained.push_back(std::move(m));
    }
  }

  // The index is done with: the entries move out of the snapshot.
  std::vector<ModelInfo> out;
  out.reserve(lookup.catalogue.size() + retained.size());
  auto& entries = lookup.catalogue;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Moving the entries breaks the views that by_id holds, so no lookup may follow. Catalogue
    // order is kept, and the retained models come after it.
    ModelInfo& m = out.emplace_back(std::move(entries[i]));
    m.status = found[i].status;
    m.partial_bytes = found[i].partial_bytes;
  }
  for (ModelInfo& m : retained) out.push_back(std::move(m));
  return out;
}

// Files go first: when they cannot be removed, the saved active ids stay as they were. A model
// without a folder is no error, and its active id is still cleared.
Status ModelManager::delete_model(const std::string& id) {
  if (auto dir = model_dir_with_migration(id); dir && path_exists(*dir)) {
    std::error_code ec;
    fs::remove_all(*dir, ec);
    if (ec) return fail(ec.message());
  }
  bool cleared = false;
  {
    // The lock covers just the change of the ids and is released before save_config runs.
    std::lock_guard lock(config_mutex_);
    if (config_.active_stt_model == id) {
      config_.active_stt_model.reset();
      cleared = true;
    }
    if (config_.active_llm_model == id) {
      config_.active_llm_model.reset();
      cleared = true;
    }
  }
  if (cleared) save_config();
  return {};
}

}  // namespace quelvo::model_manager
