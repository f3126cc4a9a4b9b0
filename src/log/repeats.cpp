/*
 * Lets a text through on first sight and again after 10, 100, 1000 repeats.
 */
#include "log/repeats.h"

#include <cstdint>

#include <fmt/format.h>

namespace quelvo::log {

std::optional<std::string> RepeatGate::admit(std::string_view text) {
  auto it = seen_.find(std::string(text));
  if (it == seen_.end()) {
    if (seen_.size() >= kRemembered) seen_.clear();
    seen_.emplace(text, 1);
    return std::string(text);
  }
  // Post-increment yields the occurrences before this one: the second sighting gives 1, the
  // eleventh gives 10 and is logged.
  const std::uint64_t repeats = it->second++;
  // A power of ten: 10, 100, 1000, ...
  std::uint64_t p = 10;
  while (p < repeats && p <= UINT64_MAX / 10) p *= 10;
  if (p != repeats) return std::nullopt;
  return fmt::format("{} (repeated {} times)", text, repeats);
}

}  // namespace quelvo::log
