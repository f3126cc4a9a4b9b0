#include "platform/shell.h"

namespace quelvo::platform {
namespace {
Status check_label(std::string_view label) {
  if (label.empty()) return fail("window label is empty");
  return {};
}
}  // namespace

Result<int> Shell::run(std::function<Status()> setup, std::function<void(RunEvent)> on_event) {
  main_thread_ = std::this_thread::get_id();
  return run_impl(std::move(setup), std::move(on_event));
}

void Shell::post(std::function<void()> task) {
  if (task) post_impl(std::move(task));
}

void Shell::request_exit(int code) { request_exit_impl(code); }

Status Shell::create_window(const WindowDesc& desc) {
  TRY(check_label(desc.label));
  return create_window_impl(desc);
}
bool Shell::has_window(std::string_view label) { return !label.empty() && has_window_impl(label); }
Status Shell::show(std::string_view label) {
  TRY(check_label(label));
  return show_impl(label);
}
Status Shell::hide(std::string_view label) {
  TRY(check_label(label));
  return hide_impl(label);
}
Status Shell::focus(std::string_view label) {
  TRY(check_label(label));
  return focus_impl(label);
}
Status Shell::unminimize(std::string_view label) {
  TRY(check_label(label));
  return unminimize_impl(label);
}
Status Shell::close(std::string_view label) {
  TRY(check_label(label));
  return close_impl(label);
}
Status Shell::set_size(std::string_view label, Size size) {
  TRY(check_label(label));
  if (size.width < 0 || size.height < 0) return fail("window size must not be negative");
  return set_size_impl(label, size);
}
Status Shell::set_position(std::string_view label, Position position) {
  TRY(check_label(label));
  return set_position_impl(label, position);
}
Status Shell::set_ignore_cursor_events(std::string_view label, bool ignore) {
  TRY(check_label(label));
  return set_ignore_cursor_events_impl(label, ignore);
}
Result<bool> Shell::is_visible(std::string_view label) {
  TRY(check_label(label));
  return is_visible_impl(label);
}
Result<Position> Shell::outer_position(std::string_view label) {
  TRY(check_label(label));
  return outer_position_impl(label);
}
Result<Size> Shell::outer_size(std::string_view label) {
  TRY(check_label(label));
  return outer_size_impl(label);
}
void Shell::on_window_event(std::string_view label, WindowEventHandler handler) {
  if (!label.empty() && handler) on_window_event_impl(label, std::move(handler));
}
void Shell::emit(std::string_view event, const util::Json& payload) {
  if (!event.empty()) emit_impl(event, payload);
}
Status Shell::eval(std::string_view label, std::string_view script) {
  TRY(check_label(label));
  return eval_impl(label, script);
}
void Shell::set_command_handler(CommandHandler handler) {
  set_command_handler_impl(std::move(handler));
}
std::optional<Monitor> Shell::primary_monitor() { return primary_monitor_impl(); }

}  // namespace quelvo::platform
