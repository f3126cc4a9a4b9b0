// The catalogue in use and its refresh from the catalogue service.
#include <fmt/format.h>

#include "log/log.h"
#include "model_manager/http_client.h"
#include "util/http_status.h"
#include "model_manager/model_manager.h"
#include "util/text.h"

namespace quelvo::model_manager {
namespace {

// Spent differently by the two modes: at launch it bounds the response head and the body
// separately, on command it bounds the whole exchange.
constexpr auto kRefreshLimit = std::chrono::seconds(10);

// `fetched` holds a {} for the model count and is used as a format string; the other two are
// logged as plain text.
struct RefreshTexts {
  std::string_view fetched;
  std::string_view refreshed;
  std::string_view failed;
};

RefreshTexts texts(RefreshMode mode) {
  if (mode == RefreshMode::Launch) {
    return {"[ModelRegistry] Fetched {} available models from remote API",
            "[ModelManager] Registry refreshed from remote API",
            "[ModelManager] Failed to refresh from remote, using cached/fallback registry"};
  }
  return {"[ModelRegistry] Fetched {} available models from remote API (async)",
          "[ModelManager] Registry refreshed from remote API (async)",
          "[ModelManager] Failed to refresh from remote (async), using cached/fallback registry"};
}

}  // namespace

// The copy lets a caller walk the list without the lock while a refresh swaps in a new one.
std::vector<ModelInfo> ModelManager::registry() const {
  std::lock_guard lock(registry_mutex_);
  return registry_;
}

void ModelManager::replace_registry(std::vector<ModelInfo> list) {
  std::lock_guard lock(registry_mutex_);
  registry_ = std::move(list);
}

void ModelManager::refresh_registry_blocking() {
  (void)refresh_registry(RefreshMode::Launch);
}

// Every failure goes through `failed`, which logs once more and answers none without touching the
// catalogue in use.
std::optional<std::vector<ModelInfo>> ModelManager::refresh_registry(RefreshMode mode) {
  const RefreshTexts t = texts(mode);
  auto failed = [&]() -> std::optional<std::vector<ModelInfo>> {
    log::warn(kTarget, "{}", t.failed);
    return std::nullopt;
  };
  const auto limit = std::chrono::duration_cast<http::Millis>(kRefreshLimit);
  // At launch a head that arrives after 9 s still leaves the body its full 10 s, 19 s in all; on
  // command the same exchange is cut off at 10 s.
  auto response = mode == RefreshMode::Launch
                      ? http::get(endpoints_.catalogue_url(), limit, limit, std::nullopt)
                      : http::get(endpoints_.catalogue_url(), std::nullopt, std::nullopt, limit);
  if (!response) return failed();
  if (response->status < 200 || response->status > 299) {
    log::warn(kTarget, "[ModelRegistry] Remote API returned status: {} {}", response->status,
              util::http_reason_phrase(response->status).value_or(""));
    return failed();
  }
  // Only UTF-8 bodies are read; a body in another encoding fails like an unreadable one.
  if (!util::is_valid_utf8(response->body)) return failed();
  auto decoded = decode_catalogue(response->body);
  if (!decoded) return failed();
  auto list = filter_remote_models(*decoded);
  // The body is cached as received, not as the filtered list, so filtering is not baked into the
  // cache.
  save_models_cache(base_dir_, response->body);
  log::info(kTarget, fmt::runtime(t.fetched), list.size());
  // An answer that leaves no usable model counts as failed, so it cannot empty the catalogue in
  // use.
  if (list.empty()) return failed();
  replace_registry(list);
  log::info(kTarget, "{}", t.refreshed);
  return list;
}

}  // namespace quelvo::model_manager
