// Commands of the result page (its ready report, its close button and its two button rectangles)
// and the overlay page's close button rectangle, and both pages' pill, which shapes their windows.
#include <cmath>

#include <fmt/format.h>

#include "lib/commands.h"
#include "log/log.h"
#include "overlay/click_capture.h"
#include "overlay/result_panel.h"

namespace quelvo::commands {
namespace {

using util::Json;

// A number of a rectangle that the page measured: anything but a finite number is refused.
Result<double> measured(const Args& a, std::string_view key) {
  TRY_ASSIGN(double v, a.number(key));
  // Only NaN and the infinities are refused here; zero and negative numbers pass through to the
  // caller.
  if (!std::isfinite(v)) {
    return fail(fmt::format("invalid args `{}`: expected a finite number, got {}", key, v));
  }
  return v;
}

// Fills a local copy first and stores it only once every argument has parsed. With a valid left
// and an infinite width, the call fails at width and the slot keeps its previous rectangle.
Result<Json> store_metrics(const Context& c, util::Mutex<overlay::ButtonMetrics>& slot,
                           const Args& a) {
  overlay::ButtonMetrics m;
  TRY_ASSIGN(m.left, measured(a, "left"));
  TRY_ASSIGN(m.top, measured(a, "top"));
  TRY_ASSIGN(m.width, measured(a, "width"));
  TRY_ASSIGN(m.height, measured(a, "height"));
  TRY_ASSIGN(m.scale_factor, measured(a, "scaleFactor"));
  TRY_ASSIGN(m.visible, a.flag("visible"));
  // Stored before the window updates below, which are given only the platform and not the new
  // rectangle.
  overlay::store_button_metrics(slot, m);
  // The slot's address tells which window the button belongs to. Both result buttons take the else
  // branch, and so would any slot added later without a case of its own.
  if (&slot == &overlay::OVERLAY_CLOSE_BUTTON_METRICS) {
    overlay::update_overlay_shape(*c.app.platform);
  } else {
    overlay::update_result_input_region(*c.app.platform);
  }
  return null_result();
}

// Reads all six numbers before storing, so a refused one leaves the slot as it was. Unlike
// store_metrics it makes no shape update of its own; the platform is handed to store_pill_metrics
// along with the slot.
Result<Json> store_pill(const Context& c, util::Mutex<overlay::PillMetrics>& slot, const Args& a) {
  overlay::PillMetrics m;
  TRY_ASSIGN(m.left, measured(a, "left"));
  TRY_ASSIGN(m.top, measured(a, "top"));
  TRY_ASSIGN(m.width, measured(a, "width"));
  TRY_ASSIGN(m.height, measured(a, "height"));
  TRY_ASSIGN(m.radius, measured(a, "radius"));
  TRY_ASSIGN(m.scale_factor, measured(a, "scaleFactor"));
  overlay::store_pill_metrics(*c.app.platform, slot, m);
  return null_result();
}

}  // namespace

// The handlers capture nothing: the platform comes from the context of each call, and the
// rectangles go to slots shared by the whole program.
void add_result_commands(Table& t) {
  t.add("result_overlay_ready", [](const Context& c, const Args&) -> Result<Json> {
    overlay::result_overlay_ready(c.app.platform);
    return null_result();
  });
  t.add("result_overlay_state_painted", [](const Context& c, const Args& a) -> Result<Json> {
    // A missing or invalid token returns its error here, before the overlay is told of any painted
    // state.
    TRY_ASSIGN(auto token, a.count("token"));
    overlay::result_overlay_state_painted(c.app.platform, token);
    return null_result();
  });
  t.add("dismiss_result_overlay", [](const Context& c, const Args&) -> Result<Json> {
    log::info(overlay::kTarget, "Result overlay dismissed by user");
    overlay::dismiss_result_overlay(c.app.platform);
    return null_result();
  });
  // This command and the next two differ only in the slot they pass, which also decides the window
  // that store_metrics updates.
  t.add("result_overlay_copy_button_metrics", [](const Context& c, const Args& a) {
    return store_metrics(c, overlay::RESULT_COPY_BUTTON_METRICS, a);
  });
  t.add("overlay_close_button_metrics", [](const Context& c, const Args& a) {
    return store_metrics(c, overlay::OVERLAY_CLOSE_BUTTON_METRICS, a);
  });
  t.add("result_overlay_close_button_metrics", [](const Context& c, const Args& a) {
    return store_metrics(c, overlay::RESULT_CLOSE_BUTTON_METRICS, a);
  });
  t.add("overlay_pill_metrics", [](const Context& c, const Args& a) {
    return store_pill(c, overlay::OVERLAY_PILL_METRICS, a);
  });
  t.add("result_overlay_pill_metrics", [](const Context& c, const Args& a) {
    return store_pill(c, overlay::RESULT_PILL_METRICS, a);
  });
}

}  // namespace quelvo::commands
