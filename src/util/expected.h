#pragma once
// Error propagation for std::expected<T, std::string>, so that an error path is one line and the
// happy path reads straight down.
#include <expected>
#include <string>

namespace quelvo {

template <typename T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace quelvo

#define QUELVO_CONCAT_INNER(a, b) a##b
#define QUELVO_CONCAT(a, b) QUELVO_CONCAT_INNER(a, b)

// TRY_ASSIGN(auto x, expr): evaluates expr (an expected); on error returns the error from the
// enclosing function, otherwise binds the value.
#define TRY_ASSIGN(decl, expr) TRY_ASSIGN_IMPL(QUELVO_CONCAT(try_tmp_, __LINE__), decl, expr)
#define TRY_ASSIGN_IMPL(tmp, decl, expr)                                 \
  auto tmp = (expr);                                                     \
  if (!tmp) return std::unexpected<std::string>(std::move(tmp).error()); \
  decl = std::move(*tmp)

// TRY(expr): for an expected<void> (or any expected whose value is not needed).
#define TRY(expr)                                                        \
  do {                                                                   \
    auto try_tmp_ = (expr);                                              \
    if (!try_tmp_) return std::unexpected<std::string>(std::move(try_tmp_).error()); \
  } while (0)
