// Insertion into the program's own settings page. Its windows never receive the paste keystroke
// (the keys would reach the page, but the program does not paste into itself), so when one of
// the page's own text fields has the focus, the text goes there through the page, as typed
// input: the page's change handling runs as it does for the user's typing.
#include <chrono>
#include <memory>

#include "log/log.h"
#include "paste/paste.h"
#include "util/channel.h"
#include "util/json.h"
#include "util/text.h"

namespace quelvo::paste {
namespace {

constexpr std::string_view kMainWindow = "main";
// The page answers within a frame or two; a page that is busy for longer gets the text shown.
constexpr auto kPageAnswerLimit = std::chrono::seconds(2);

// Inserts the text at the caret of the focused editable element of the page (a text field or
// text area that is neither read-only nor disabled, or editable content); password and number
// fields are left alone. The editing command inserts as typing does; where it is refused, the
// text is put in place and an input event tells the page. Evaluates to whether it inserted.
constexpr std::string_view kInsertScript = R"((() => {
  const text = %TEXT%;
  const el = document.activeElement;
  if (!el || !document.hasFocus()) return false;
  const field = el instanceof HTMLTextAreaElement ||
      (el instanceof HTMLInputElement && ["text", "search", "url", "email", "tel"].includes(el.type));
  const editable = el.isContentEditable || (field && !el.readOnly && !el.disabled);
  if (!editable) return false;
  if (document.execCommand("insertText", false, text)) return true;
  if (!field) return false;
  el.setRangeText(text, el.selectionStart, el.selectionEnd, "end");
  el.dispatchEvent(new InputEvent("input", {bubbles: true, inputType: "insertText", data: text}));
  return true;
})())";

}  // namespace

std::string own_page_insert_script(const std::string& text) {
  std::string script(kInsertScript);
  script.replace(script.find("%TEXT%"), 6, util::dump_compact(util::Json(text)));
  return script;
}

bool insert_into_own_page(platform::Shell& shell, const std::string& text) {
  // The page's answer comes through the main loop, which a caller there would block.
  if (shell.is_main_thread()) return false;
  auto slot = std::make_shared<util::OneSlot<Result<util::Json>>>();
  shell.evaluate(kMainWindow, own_page_insert_script(text),
                 [slot](Result<util::Json> answer) { slot->put(std::move(answer)); });
  auto answer = slot->take_for(kPageAnswerLimit);
  if (!answer) {
    log::info(kTarget, "Quelvo's own page did not answer the insertion within {} s",
              kPageAnswerLimit.count());
    return false;
  }
  if (!*answer) {
    log::info(kTarget, "Quelvo's own page could not take the text: {}", answer->error());
    return false;
  }
  if (**answer != util::Json(true)) return false;
  log::info(kTarget, "Inserted {} characters into Quelvo's own focused field",
            util::char_count(text));
  return true;
}

}  // namespace quelvo::paste
