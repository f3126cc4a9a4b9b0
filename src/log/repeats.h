#pragma once
// Repeated identical messages, logged once and then counted: a source that says the same thing on
// every read (ALSA's "invalid frames 0" on a file-backed device, once per block) would otherwise
// fill the log.
//
// The first occurrence of a text is logged as it is. Its repeats are counted; the count is logged
// as "{text} (repeated {n} times)" when it reaches 10, 100, 1000 and so on, so an hour of one
// complaint per block gives a handful of lines. Any text seen again after other texts is still a
// repeat: the gate remembers up to `kRemembered` texts and forgets them all when it is full.
// Not thread-safe; the caller serialises.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quelvo::log {

class RepeatGate {
 public:
  static constexpr std::size_t kRemembered = 64;

  // The line to log for this occurrence of `text`, or none while its repeats are being counted.
  std::optional<std::string> admit(std::string_view text);

 private:
  std::unordered_map<std::string, std::uint64_t> seen_;  // text -> occurrences
};

}  // namespace quelvo::log
