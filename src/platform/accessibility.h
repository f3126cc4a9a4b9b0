#pragma once
// The Accessibility trust of this process: the check, and the check that asks the system to
// prompt the user; the system-wide element, copying an attribute of an element with the
// Accessibility error codes (one at a time, or several of one element together), and the process
// an element belongs to.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelvo::platform {

// An Accessibility element; 0 is none.
using AxElement = std::uint64_t;

// Accessibility error codes.
inline constexpr int kAxSuccess = 0;
inline constexpr int kAxFailure = -25200;
inline constexpr int kAxInvalidUiElement = -25202;
inline constexpr int kAxCannotComplete = -25204;
inline constexpr int kAxAttributeUnsupported = -25205;
inline constexpr int kAxApiDisabled = -25211;
inline constexpr int kAxNoValue = -25212;

// A copied attribute value, by its CoreFoundation-like type.
struct AxValue {
  enum class Kind { Boolean, String, Element, Number, Range, Other };
  Kind kind = Kind::Other;
  bool boolean = false;
  std::string string;
  AxElement element = 0;
  // A number; a range's start (the selection's, or the caret's with length 0).
  std::int64_t number = 0;
  std::int64_t length = 0;  // a range's length
  static AxValue of_bool(bool b) { return {Kind::Boolean, b, {}, 0}; }
  static AxValue of_string(std::string s) { return {Kind::String, false, std::move(s), 0}; }
  static AxValue of_element(AxElement e) { return {Kind::Element, false, {}, e}; }
  static AxValue of_number(std::int64_t n) { return {Kind::Number, false, {}, 0, n}; }
  static AxValue of_range(std::int64_t start, std::int64_t length) {
    return {Kind::Range, false, {}, 0, start, length};
  }
  static AxValue other() { return {}; }
};

// The outcome of copying one attribute: an error code, and on success the value (none for a
// null value).
struct AxCopy {
  int error = kAxSuccess;
  std::optional<AxValue> value;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  bool is_trusted() { return is_trusted_impl(); }
  // Asks the system to show its permission prompt when the process is not trusted; answers the
  // trust at the time of the call.
  bool prompt_for_trust() { return prompt_for_trust_impl(); }
  // The system-wide element; none when it cannot be created.
  std::optional<AxElement> system_wide_element() { return system_wide_element_impl(); }
  AxCopy copy_attribute(AxElement element, std::string_view name) {
    if (element == 0 || name.empty()) return {kAxFailure, std::nullopt};
    return copy_attribute_impl(element, name);
  }
  // The attributes in the order of the names, as copy_attribute answers each; a backend may read
  // what they share (the element's role and states) once for all of them.
  std::vector<AxCopy> copy_attributes(AxElement element, std::span<const std::string_view> names) {
    if (element == 0) return std::vector<AxCopy>(names.size(), AxCopy{kAxFailure, std::nullopt});
    return copy_attributes_impl(element, names);
  }
  // The process id of the element's application; none when the call fails.
  std::optional<std::int32_t> element_pid(AxElement element) {
    if (element == 0) return std::nullopt;
    return element_pid_impl(element);
  }

 protected:
  // Backends without element access answer as if Accessibility were switched off.
  virtual std::optional<AxElement> system_wide_element_impl() { return std::nullopt; }
  virtual AxCopy copy_attribute_impl(AxElement, std::string_view) {
    return {kAxApiDisabled, std::nullopt};
  }
  virtual std::optional<std::int32_t> element_pid_impl(AxElement) { return std::nullopt; }
  // One attribute after the other.
  virtual std::vector<AxCopy> copy_attributes_impl(AxElement element,
                                                   std::span<const std::string_view> names) {
    std::vector<AxCopy> out;
    out.reserve(names.size());
    for (auto name : names) out.push_back(copy_attribute(element, name));
    return out;
  }
  virtual bool is_trusted_impl() = 0;
  virtual bool prompt_for_trust_impl() = 0;
};

}  // namespace quelvo::platform
