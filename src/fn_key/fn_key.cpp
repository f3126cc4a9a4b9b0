/*
 * Turns modifier events into per-side key state and reports, using two threads joined by a bounded
 * channel. On the tap thread each event goes through tap_callback, whose reports are queued and
 * whose verdict goes back to the system. The consumer thread takes the reports off the channel and
 * runs the handler, so handler work is kept out of the tap's callback. The running flag admits one
 * listener at a time; it is cleared when a start fails or the tap ends, and closing the channel
 * lets the consumer finish.
 */
#include "fn_key/fn_key.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "log/log.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/thread.h"

namespace quelvo::fn_key {
namespace {

using platform::TapVerdict;

// One flag serves both sides of a pair, so the flag alone cannot tell which side changed. Right
// command, for example, has own bit 7, pair mask 0xC0 (bits 6 and 7) and other bit 6.
struct KeyInfo {
  int own_bit;
  std::uint16_t pair_mask;
  int other_bit;  // -1: none
  std::uint64_t flag;
};

std::optional<KeyInfo> key_info(std::int64_t code) {
  switch (code) {
    case kKeyRightCommand:
      return KeyInfo{7, 0xC0, 6, platform::kFlagCommand};
    case kKeyLeftCommand:
      return KeyInfo{6, 0xC0, 7, platform::kFlagCommand};
    case kKeyLeftShift:
      return KeyInfo{0, 0x03, 1, platform::kFlagShift};
    case kKeyCapsLock:
      return KeyInfo{8, 0x100, -1, platform::kFlagAlphaShift};
    case kKeyLeftOption:
      return KeyInfo{4, 0x30, 5, platform::kFlagAlternate};
    case kKeyLeftControl:
      return KeyInfo{2, 0x0C, 3, platform::kFlagControl};
    case kKeyRightShift:
      return KeyInfo{1, 0x03, 0, platform::kFlagShift};
    case kKeyRightOption:
      return KeyInfo{5, 0x30, 4, platform::kFlagAlternate};
    case kKeyRightControl:
      return KeyInfo{3, 0x0C, 2, platform::kFlagControl};
    case kKeyFn:
      return KeyInfo{9, 0x200, -1, platform::kFlagSecondaryFn};
    default:
      return std::nullopt;
  }
}

// Caps lock has no field here, so its change gives a report in which the eight sides look the same
// as before.
HotkeyEvent report(std::uint16_t bits, bool fn_down, HotkeyEventKind kind) {
  HotkeyEvent e;
  e.left_shift = bits & 0x01;
  e.right_shift = bits & 0x02;
  e.left_control = bits & 0x04;
  e.right_control = bits & 0x08;
  e.left_alt = bits & 0x10;
  e.right_alt = bits & 0x20;
  e.left_command = bits & 0x40;
  e.right_command = bits & 0x80;
  e.fn_down = fn_down;
  e.kind = kind;
  return e;
}

// Reports sent by a tap and handled by a consumer, over every listener of the process.
struct ReportCounts {
  // Atomic, so that the tap thread counts a report without taking the mutex the consumer and the
  // waiters use.
  std::atomic<std::uint64_t> sent{0};
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t handled = 0;
};

ReportCounts& report_counts() {
  // Never destroyed: a consumer thread may still count while the process ends.
  static auto* counts = new ReportCounts();
  return *counts;
}

void count_handled() {
  auto& c = report_counts();
  {
    std::lock_guard lock(c.mutex);
    ++c.handled;
  }
  c.cv.notify_all();
}

}  // namespace

bool wait_until_reports_handled(std::chrono::milliseconds timeout) {
  auto& c = report_counts();
  // Fixed once at entry, so reports sent during the wait do not prolong it. The handled count can
  // run past this number, hence the test with >=.
  const std::uint64_t target = c.sent.load();
  std::unique_lock lock(c.mutex);
  return c.cv.wait_for(lock, timeout, [&] { return c.handled >= target; });
}

TapDecision tap_callback(TapState& state, const platform::TapEvent& event, bool capture) {
  TapDecision d;
  if (event.type != platform::kEventFlagsChanged) return d;
  if (event.mouse_button != 0) return d;
  auto key = key_info(event.key_code);
  if (!key) return d;

  const bool flag = (event.flags & key->flag) != 0;
  // This load and the store below are not one atomic step, so calls on the same state must not
  // overlap.
  std::uint16_t old_bits = state.modifier_bits.load();
  const bool pair_down = (old_bits & key->pair_mask) != 0;
  const std::uint16_t own = static_cast<std::uint16_t>(1u << key->own_bit);
  std::uint16_t bits;
  // The flag disagrees with the recorded pair: the first side went down or the last one came up.
  // With no command key recorded, a right command event with the flag set gives 0x80.
  if (pair_down != flag) {
    bits = flag ? (old_bits | own) : (old_bits & ~own);
    if (bits == old_bits) return d;
  } else {
    if (key->other_bit < 0) return d;
    // The flag stayed as it was, which is a real change only while the other side holds it. With
    // left command down (0x40), pressing right command gives 0xC0 and releasing it gives 0x40
    // again. Without the other side the event repeats a known state and passes unreported.
    if (!(old_bits & (1u << key->other_bit))) return d;
    bits = old_bits ^ own;
  }
  state.modifier_bits.store(bits);

  const bool is_fn = event.key_code == kKeyFn;
  if (is_fn) {
    bool was_held = state.fn_held.load();
    if (flag && !was_held) state.fn_held.store(true);
    if (!flag && was_held) state.fn_held.store(false);
  }
  const bool fn_held = state.fn_held.load();
  const bool fn_reported = state.fn_reported.load();

  auto send = [&](HotkeyEventKind kind) {
    d.reports[d.report_count++] = report(bits, fn_held, kind);
  };
  // Capture mode reports fn, and modifiers changed while fn is held, and leaves fn_reported alone.
  // A modifier changed without fn passes with no report.
  if (capture) {
    if (fn_held) {
      send(is_fn ? HotkeyEventKind::FnDown : HotkeyEventKind::ModifiersChanged);
      d.verdict = TapVerdict::Swallow;
    } else if (is_fn) {
      send(HotkeyEventKind::FnUp);
      d.verdict = TapVerdict::Swallow;
    }
    return d;
  }
  // Normally this is fn's own release. It can also be another modifier's event, when fn was
  // reported down and then released in capture mode; the overdue FnUp goes out and that modifier's
  // event still passes.
  if (!fn_held && fn_reported) {
    state.fn_reported.store(false);
    send(HotkeyEventKind::FnUp);
    d.verdict = is_fn ? TapVerdict::Swallow : TapVerdict::Pass;
  } else if (!fn_held) {
    // Here fn came up without a reported press, for instance one made in capture mode, so the
    // release is swallowed silently.
    if (is_fn) {
      d.verdict = TapVerdict::Swallow;
    } else {
      send(HotkeyEventKind::ModifiersChanged);
    }
  } else if (!fn_reported) {
    state.fn_reported.store(true);
    send(HotkeyEventKind::FnDown);
    d.verdict = TapVerdict::Swallow;
  } else {
    // A modifier changed under a held fn is sent as FnUp then FnDown, so the handler sees the new
    // combination as a fresh press. Both reports carry the new bits and fn_down set, and they fill
    // the two report slots.
    if (!is_fn) {
      send(HotkeyEventKind::FnUp);
      send(HotkeyEventKind::FnDown);
    }
    d.verdict = TapVerdict::Swallow;
  }
  return d;
}

void start_fn_key_listener(std::shared_ptr<platform::Input> input,
                           std::shared_ptr<platform::Accessibility> accessibility, Handler handler,
                           std::shared_ptr<std::atomic<bool>> capture,
                           std::shared_ptr<std::atomic<bool>> enabled,
                           std::shared_ptr<std::atomic<bool>> running) {
  bool expected = false;
  // The exchange tests and claims the flag in one step, so of two simultaneous starts only one
  // goes on.
  if (!running->compare_exchange_strong(expected, true)) {
    log::info(kTarget, "Fn key listener already running; skipping reinitialization");
    return;
  }
  if (accessibility && accessibility->is_trusted()) {
    log::info(kTarget, "Accessibility permission granted");
  } else {
    log::warn(kTarget, "Accessibility permission not granted. Prompting user...");
    if (accessibility) (void)accessibility->prompt_for_trust();
    // Gives the user a second to answer the prompt; the start goes on whatever the second check
    // finds.
    util::clock().sleep_for(std::chrono::seconds(1));
    if (!accessibility || !accessibility->is_trusted()) {
      log::warn(kTarget,
                "Accessibility permission still not granted. Fn key listener will attempt to "
                "start but may fail. Please grant permission in System Settings > Privacy & "
                "Security > Accessibility");
    }
  }
  if (!input) {
    running->store(false);
    log::error(kTarget,
               "Failed to create CGEventTap. Make sure the app has Input Monitoring "
               "permission in System Settings > Privacy & Security > Input Monitoring");
    return;
  }

  auto channel = std::make_shared<util::BoundedChannel<HotkeyEvent>>(kChannelCapacity);
  auto consumer = util::spawn_detached("fn-key-consumer", [channel, handler] {
    while (auto event = channel->recv()) {
      handler(*event);
      count_handled();
    }
    log::info(kTarget, "Fn key event consumer thread exiting");
  });
  if (!consumer) {
    running->store(false);
    log::error(kTarget, "Failed to start the Fn key event consumer thread: {}", consumer.error());
    return;
  }

  auto tap = util::spawn_detached("fn-key-tap", [input, channel, capture, enabled, running] {
    // Fresh for every run, so a restarted tap begins with no key recorded as down.
    auto state = std::make_shared<TapState>();
    auto callback = [input, channel, capture, enabled, state](const platform::TapEvent& e) {
      if (e.type == platform::kEventTapDisabledByTimeout ||
          e.type == platform::kEventTapDisabledByUserInput) {
        // The system switched the tap off; switch it on again or the keys go dead.
        input->enable_modifier_tap();
        return TapVerdict::Pass;
      }
      // Capture is read anew for each event, so the mode can change between a press and its
      // release.
      TapDecision d = tap_callback(*state, e, capture->load());
      for (int i = 0; i < d.report_count; ++i) {
        // A report the channel refuses is dropped and left out of the sent count, or
        // wait_until_reports_handled would wait for one that never arrives.
        if (channel->try_send(d.reports[i])) report_counts().sent.fetch_add(1);
      }
      // A switched-off program leaves fn to the rest of the system. The tap still tracks the
      // keys and reports them (the shortcut recorder works while switched off), so that
      // switching on again finds them as they are.
      if (!enabled->load()) return TapVerdict::Pass;
      return d.verdict;
    };
    auto ran = input->run_modifier_tap(callback, [] {
      log::info(kTarget, "CGEventTap installed for fn key interception at HID level");
    });
    // Whatever ended the tap, the listener no longer runs and may be started again.
    running->store(false);
    if (!ran && ran.error() == platform::TapFailure::CreateTap) {
      log::error(kTarget,
                 "Failed to create CGEventTap. Make sure the app has Input Monitoring "
                 "permission in System Settings > Privacy & Security > Input Monitoring");
    } else if (!ran) {
      log::error(kTarget, "Failed to create run loop source");
    } else {
      log::warn(kTarget, "Fn key listener run loop exited");
    }
    // Ends the consumer's receive loop; without it that thread would wait forever.
    channel->close();
  });
  if (!tap) {
    // The consumer is already running at this point, so the channel must be closed as well as the
    // flag cleared.
    running->store(false);
    channel->close();
    log::error(kTarget, "Failed to start the Fn key tap thread: {}", tap.error());
  }
}

}  // namespace quelvo::fn_key
