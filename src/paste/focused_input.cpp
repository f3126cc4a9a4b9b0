// Which element has the keyboard focus in the frontmost application, whether it is an editable
// text input, and the check after a paste that the text arrived.
#include <fmt/format.h>

#include "log/log.h"
#include "paste/paste.h"
#include "util/text.h"

namespace quelvo::paste {
namespace {

using platform::AxElement;
using platform::AxValue;

// Empty when the read failed, brought no value or brought another kind, so a missing attribute
// stays distinct from a false one and the caller picks the default.
std::optional<bool> bool_value(const platform::AxCopy& r) {
  if (r.error != platform::kAxSuccess || !r.value || r.value->kind != AxValue::Kind::Boolean) {
    return std::nullopt;
  }
  return r.value->boolean;
}

// Takes the read by value so that the string can be moved out; the entry handed in is used up.
std::optional<std::string> string_value(platform::AxCopy r) {
  if (r.error != platform::kAxSuccess || !r.value || r.value->kind != AxValue::Kind::String) {
    return std::nullopt;
  }
  return std::move(r.value->string);
}

// Asks only whether some value came back, whatever its kind, which makes it weaker than the typed
// readers here.
bool present(const platform::AxCopy& r) {
  return r.error == platform::kAxSuccess && r.value.has_value();
}

std::optional<std::int64_t> number_value(const platform::AxCopy& r) {
  if (!present(r) || r.value->kind != AxValue::Kind::Number) return std::nullopt;
  return r.value->number;
}

// The pair is start and length, not start and end: a selection of 3 characters from position 4 is
// {4, 3}.
std::optional<std::pair<std::int64_t, std::int64_t>> range_value(const platform::AxCopy& r) {
  if (!present(r) || r.value->kind != AxValue::Kind::Range) return std::nullopt;
  return std::pair{r.value->number, r.value->length};
}

// What decides whether the focused element is an editable text input, read together.
constexpr std::string_view kInputAttributes[] = {
    "AXRole",         "AXSubrole",           "AXEditable",          "AXEnabled",
    "AXSelectedText", "AXSelectedTextRange", "AXNumberOfCharacters"};

// The element an attribute names, or the error code (failure for a null value).
std::expected<AxElement, int> copy_element(platform::Accessibility& ax, AxElement element,
                                           std::string_view name) {
  auto r = ax.copy_attribute(element, name);
  if (r.error != platform::kAxSuccess) return std::unexpected(r.error);
  // A value of another kind or a zero element counts as a failure too, so a caller that gets an
  // element never holds a zero one.
  if (!r.value || r.value->kind != AxValue::Kind::Element || r.value->element == 0) {
    return std::unexpected(platform::kAxFailure);
  }
  return r.value->element;
}

// One of these roles is enough for get_focused_input_info to call the element text-like; other
// roles need further evidence there.
bool is_text_role(std::string_view role) {
  return role == "AXTextArea" || role == "AXTextView" || role == "AXComboBox" ||
         role == "AXTextField" || role == "AXSearchField";
}

// The text, or one that the field's own handling made of it: without line breaks and invisible
// characters, or with every run of blanks folded into one.
bool same_text(std::string_view shown, std::string_view text) {
  // The comparisons go from strict to loose. "a\nb" shown as "ab" passes once line breaks are
  // dropped, and "a  b" shown as "a b" passes only after the blanks are folded.
  if (shown == text) return true;
  auto ns = normalize_for_insert_verification(shown);
  auto nt = normalize_for_insert_verification(text);
  return ns == nt || collapse_whitespace(ns) == collapse_whitespace(nt);
}

// Whether the field shows this paste, not merely the words: it grew by exactly what now stands
// between where its selection began before the paste and the caret after it, and that is the
// text. A field that held the words already, or took something else, does not pass.
bool shows_this_paste(const std::string& text, const std::optional<FocusedInputInfo>& before,
                      const FocusedInputInfo& after) {
  // The arithmetic below needs the count and selection from both sides and the value from after.
  // If one is missing the answer is false, meaning not proven; verify_insertion decides whether
  // that counts as a failure.
  if (!before || !before->char_count || !before->selection || !after.char_count ||
      !after.selection || !after.value) {
    log::info(kTarget,
              "Post-paste verification cannot compare the field before and after the paste");
    return false;
  }
  const auto [start, replaced] = *before->selection;
  const auto caret = after.selection->first + after.selection->second;
  // The replaced selection left the field, so its length is added back. With 10 characters and
  // selection {4, 3}, pasting 5 letters gives 12 characters and the caret at 9: grew is 12 - 10 +
  // 3 = 5, equal to 9 - 4.
  const auto grew = *after.char_count - *before->char_count + replaced;
  const auto shown = util::decode_utf8(*after.value);
  // These bounds must hold before the casts and the substr: a negative start would turn into a
  // huge index, and a start beyond the end makes substr throw.
  if (grew > 0 && caret - start == grew && start >= 0 &&
      caret <= static_cast<std::int64_t>(shown.size())) {
    auto at_caret = util::encode_utf8(std::u32string_view(shown).substr(
        static_cast<std::size_t>(start), static_cast<std::size_t>(grew)));
    if (same_text(at_caret, text)) return true;
  }
  log::info(kTarget,
            "Post-paste verification: the field did not take the text at the caret (chars {} -> "
            "{}, selection {}+{} -> caret {})",
            *before->char_count, *after.char_count, start, replaced, caret);
  return false;
}

}  // namespace

// Used for log lines, which print the number beside the name, so a code that maps to "unknown" can
// still be identified. The views point at literals and stay valid.
std::string_view ax_error_name(int code) {
  switch (code) {
    case 0:
      return "success";
    case -25200:
      return "failure";
    case -25201:
      return "illegal-argument";
    case -25202:
      return "invalid-ui-element";
    case -25203:
      return "invalid-ui-element-observer";
    case -25204:
      return "cannot-complete";
    case -25205:
      return "attribute-unsupported";
    case -25206:
      return "action-unsupported";
    case -25207:
      return "notification-unsupported";
    case -25208:
      return "not-implemented";
    case -25209:
      return "notification-already-registered";
    case -25210:
      return "notification-not-registered";
    case -25211:
      return "api-disabled";
    case -25212:
      return "no-value";
    case -25213:
      return "parameterized-attribute-unsupported";
    case -25214:
      return "not-enough-precision";
    default:
      return "unknown";
  }
}

// Compares process ids alone. An element without a pid, a missing frontmost application or a pid
// of 0 does not match; the bundle id is only logged.
bool focused_ax_element_matches_frontmost(platform::Platform& p, AxElement element,
                                          const std::optional<context::ActiveAppInfo>& front) {
  auto ax_pid = p.accessibility->element_pid(element);
  std::int32_t pid = ax_pid.value_or(0);
  if (ax_pid && front && pid == front->pid && pid > 0) return true;
  log::info(kTarget,
            "Focused AX element does not match frontmost app: ax_pid={} frontmost_pid={} "
            "frontmost_bundle='{}'",
            pid, front ? front->pid : 0, front ? front->bundle_id : std::string("<unknown>"));
  return false;
}

// Finds the focused element, first through the focused application and then system-wide, and
// classifies it from its attributes. An empty result means that no element of the frontmost
// application could be found, which callers treat differently from an element that is not
// editable. The value is requested only for the check after the paste.
std::optional<FocusedInputInfo> get_focused_input_info(platform::Platform& p, bool include_value) {
  if (!p.accessibility) return std::nullopt;
  auto& ax = *p.accessibility;
  auto system = ax.system_wide_element();
  if (!system) return std::nullopt;

  // One look at the frontmost application serves both checks.
  auto front = context::get_frontmost_app();
  std::optional<AxElement> focused;
  if (auto app = copy_element(ax, *system, "AXFocusedApplication"); !app) {
    log::info(kTarget, "AXFocusedApplication unavailable: {} ({})", ax_error_name(app.error()),
              app.error());
  } else if (focused_ax_element_matches_frontmost(p, *app, front)) {
    if (auto el = copy_element(ax, *app, "AXFocusedUIElement"); el) {
      focused = *el;
    } else {
      log::info(kTarget, "AXFocusedUIElement unavailable on focused app: {} ({})",
                ax_error_name(el.error()), el.error());
    }
  }
  // Reached when the application could not be read, was not the frontmost one, or named no focused
  // element.
  if (!focused) {
    auto el = copy_element(ax, *system, "AXFocusedUIElement");
    if (!el) {
      log::info(kTarget, "AXFocusedUIElement unavailable system-wide: {} ({})",
                ax_error_name(el.error()), el.error());
      log::info(kTarget, "Focused input info unavailable: no AXFocusedUIElement");
      return std::nullopt;
    }
    focused = *el;
  }
  // Covers both ways of finding the element; a system-wide answer in particular may belong to
  // another process, whose field must not be judged as the target.
  if (!focused_ax_element_matches_frontmost(p, *focused, front)) return std::nullopt;

  // The results are used by position, so the indexes below must follow the order of
  // kInputAttributes; a name inserted in the middle shifts every later one.
  auto read = ax.copy_attributes(*focused, kInputAttributes);
  auto role = string_value(std::move(read[0]));
  auto subrole = string_value(std::move(read[1]));
  auto editable = bool_value(read[2]);
  auto enabled_attr = bool_value(read[3]);
  bool has_text = present(read[4]);
  bool has_range = present(read[5]);
  bool has_count = present(read[6]);
  auto selection = range_value(read[5]);
  auto char_count = number_value(read[6]);

  // A missing subrole compares unequal, so such an element is not treated as secure.
  bool secure = subrole == "AXSecureTextField";
  bool editable_true = editable.value_or(false);
  // The defaults are opposite: without AXEditable the element is not taken as editable, but
  // without AXEnabled it is taken as enabled.
  bool enabled = enabled_attr.value_or(true);
  bool any_text_hint = has_text || has_range || has_count;
  bool text_like;
  if (role && is_text_role(*role)) {
    text_like = true;
  } else if (role) {
    // Other roles need both a range and a count, or AXEditable with some text hint. A group or web
    // area passes on AXEditable alone.
    text_like = (has_range && has_count) ||
                ((*role == "AXGroup" || *role == "AXWebArea") && editable_true) ||
                (editable_true && any_text_hint);
  } else {
    text_like = (has_range && has_count) || (editable_true && any_text_hint);
  }

  FocusedInputInfo info;
  info.editable_input = enabled && !secure && text_like;
  // Rests on AXEditable only. A text field that does not report it can still be an editable input,
  // but a mismatch found in it later does not fail the paste.
  info.verification_reliable = editable_true;
  info.char_count = char_count;
  info.selection = selection;
  // A secure field's content is never read.
  if (include_value && !secure) info.value = string_value(ax.copy_attribute(*focused, "AXValue"));
  log::info(kTarget,
            "Focused element role={} subrole={} editable={} enabled={} secure={} selected_text={} "
            "selected_text_range={} char_count={} value_available={} verification_reliable={} => "
            "editable_input={}",
            role.value_or("<unknown>"), subrole.value_or("<none>"), editable_true, enabled, secure,
            has_text, has_range, has_count, info.value.has_value(), info.verification_reliable,
            info.editable_input);
  return info;
}

// Characters are dropped with nothing put in their place, so "a\r\nb" becomes "ab". Zero-width
// characters, direction marks, the word joiner and the byte order mark go the same way.
std::string normalize_for_insert_verification(std::string_view text) {
  std::u32string out;
  for (char32_t c : util::decode_utf8(text)) {
    switch (c) {
      case U'\r':
      case U'\n':
      case 0x200B:
      case 0x200C:
      case 0x200D:
      case 0x200E:
      case 0x200F:
      case 0x2060:
      case 0xFEFF:
        continue;
      default:
        out.push_back(c);
    }
  }
  return util::encode_utf8(out);
}

std::string collapse_whitespace(std::string_view text) {
  std::u32string out;
  bool pending_blank = false;
  for (char32_t c : util::decode_utf8(text)) {
    if (util::is_white_space(c)) {
      // A blank is only remembered here and written before the next visible character, so leading
      // and trailing ones vanish: "  a \t b " becomes "a b".
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(U' ');
    pending_blank = false;
    out.push_back(c);
  }
  return util::encode_utf8(out);
}

// Success means confirmed or not decidable; an error is returned only where the evidence speaks
// against the paste. The caller can still fail afterwards when the target never read the text.
Status verify_insertion(const std::string& text, const PendingTransientPaste& pending,
                        const std::optional<FocusedInputInfo>& post) {
  // begin_transient_clipboard_paste sets these so that they are never both true: the second
  // requires that no input info was found before the paste.
  const bool h = pending.had_focused_input;
  const bool s = pending.same_app_without_input;
  if (!post) {
    if (s) {
      log::info(kTarget,
                "Post-paste verification skipped: focused input unavailable before and after "
                "paste, but focused app was unchanged");
      return {};
    }
    if (h) {
      log::info(kTarget,
                "Post-paste verification skipped: focused input unavailable after editable "
                "precheck");
      return {};
    }
    return fail("post-paste verification failed: focused input info unavailable after paste");
  }
  // Focus may move away from a field that passed the check before the paste. With no such field
  // known, a focused element that is not editable counts as a failure, even in an unchanged
  // application.
  if (!post->editable_input) {
    if (h) {
      log::info(kTarget,
                "Post-paste verification skipped: focus left editable input before verification");
      return {};
    }
    return fail("post-paste verification failed: focused input is not editable after paste");
  }
  if (!post->value) {
    if (!post->verification_reliable) {
      log::info(kTarget,
                "Post-paste verification skipped: focused input content is not reliable and "
                "AXValue is unavailable");
      return {};
    }
    if (h) {
      log::info(kTarget,
                "Post-paste verification skipped: focused input content unavailable after "
                "editable precheck");
      return {};
    }
    return fail("post-paste verification failed: focused input content unavailable after paste");
  }
  const std::string& v = *post->value;
  // A text with nothing visible leaves nothing to look for.
  bool found = collapse_whitespace(normalize_for_insert_verification(text)).empty() ||
               shows_this_paste(text, pending.before, *post);
  if (found) {
    log::info(kTarget, "Post-paste verification confirmed inserted text in focused input");
    return {};
  }
  // The field's reliability after the paste decides here: the same mismatch is an error in a field
  // that reports AXEditable and is let through in one that does not.
  if (post->verification_reliable) {
    return fail(
        fmt::format("post-paste verification failed: inserted text not found in focused input "
                    "(field_chars={}, inserted_chars={})",
                    util::char_count(v), util::char_count(text)));
  }
  // Affects the log only; both cases end in success.
  if (!pending.precheck_unreliable) {
    log::info(kTarget,
              "Post-paste verification found a mismatch, but focused input content is not "
              "reliable for mismatch checks");
  }
  log::info(kTarget,
            "Post-paste verification skipped: focused input content is not reliable for mismatch "
            "checks");
  return {};
}

}  // namespace quelvo::paste
