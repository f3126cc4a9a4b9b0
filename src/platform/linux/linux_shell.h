#pragma once
// The shell on GTK 3 and WebKitGTK 4.1: the GTK main loop on the main thread, one GtkWindow with
// one WebKitWebView per label, the pages served over the "quelvo" scheme from the embedded assets,
// and the page bridge as a script message handler with reply.
//
// The settings window's view has a web process of its own, and the two overlay panels share a
// second one (a later view of a kind is related to the first of it), so that the settings page's
// work never delays a pill. The two overlay panels are override-redirect popups: under a window
// manager only that kind stays click-through, above other windows and unfocused. GTK reports a
// hidden window's first position, so the shell remembers positions itself.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/shell.h"

namespace quelvo::platform {

class LinuxShell final : public Shell {
 public:
  // Initialises GTK on the calling thread, which becomes the main thread; fails without a display.
  static Result<std::shared_ptr<LinuxShell>> create();
  ~LinuxShell() override;

  struct Window;

 protected:
  Result<InstanceRole> claim_single_instance_impl(std::string_view identifier) override;
  Result<int> run_impl(std::function<Status()> setup,
                       std::function<void(RunEvent)> on_event) override;
  void post_impl(std::function<void()> task) override;
  void request_exit_impl(int code) override;
  Status create_window_impl(const WindowDesc& desc) override;
  Status show_impl(std::string_view label) override;
  Status prepare_impl(std::string_view label) override;
  Status hide_impl(std::string_view label) override;
  Status focus_impl(std::string_view label) override;
  Status unminimize_impl(std::string_view label) override;
  Status close_impl(std::string_view label) override;
  Status set_size_impl(std::string_view label, Size size) override;
  Status set_position_impl(std::string_view label, Position position) override;
  Status set_ignore_cursor_events_impl(std::string_view label, bool ignore) override;
  Status set_input_region_impl(std::string_view label, std::vector<WindowRect> rects) override;
  Status set_shape_impl(std::string_view label, std::vector<RoundedRect> shape) override;
  Status start_dragging_impl(std::string_view label) override;
  Status toggle_maximize_impl(std::string_view label) override;
  Status set_window_buttons_dimmed_impl(std::string_view label, bool dimmed) override;
  std::optional<WindowState> window_state_impl(std::string_view label) override;
  void on_window_event_impl(std::string_view label, WindowEventHandler handler) override;
  void emit_impl(std::string_view event, const util::Json& payload) override;
  Status eval_impl(std::string_view label, std::string_view script) override;
  void evaluate_impl(std::string_view label, std::string_view script, EvaluateDone done) override;
  std::optional<Monitor> primary_monitor_impl() override;
  void page_context_changed_impl() override;
  bool is_toolkit_process_impl(std::string_view command) const override;

 private:
  LinuxShell();

  Result<Window*> find(std::string_view label);
  WebKitWebView* new_view(Window& w);
  void dispatch_window_event(const std::string& label, WindowEvent& event);
  void apply_input_shape(Window& w);
  void apply_shape(Window& w);
  void introduce_shape(Window& w);
  void clear_background(Window& w);
  // Has our other windows that `w` overlaps drawn again where it overlaps them.
  void repaint_below(const Window& w);
  // Moves the window to its `position`, shown or hidden.
  void move_to_position(Window& w);
  std::string page_url(std::string_view path) const;
  bool is_local(WebKitWebView* view) const;
  void fire(RunEvent event);
  void drain();
  void end_views();

  // GTK and WebKit callbacks.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  // The response of an own-scheme request: the embedded asset with its policy; null when none.
  WebKitURISchemeResponse* asset_response(WebKitURISchemeRequest* request) const;
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer window);
  static gboolean on_page_message(WebKitUserContentManager* manager, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer window);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer window);
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer window);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer window);
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                    gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession* session, gpointer self);
  static void on_activate(GApplication* app, gpointer self);

  std::thread::id gtk_thread_;
  WebKitWebContext* context_ = nullptr;
  WebKitSettings* settings_ = nullptr;         // the transparent overlays' views
  WebKitSettings* opaque_settings_ = nullptr;  // every other window's views
  WebKitUserScript* page_api_ = nullptr;
  GApplication* app_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  // The first opaque and the first transparent view: later views of that kind share its web
  // process (see the top of this file).
  WebKitWebView* first_view_ = nullptr;
  WebKitWebView* first_overlay_view_ = nullptr;
  // Test builds only: an origin the windows may be navigated to although it serves none of the
  // application's pages (QUELVO_TEST_FOREIGN_ORIGIN), to show how a foreign page is treated.
  std::optional<std::string> test_foreign_origin_;
  std::function<void(RunEvent)> on_event_;
  bool exiting_ = false;
  int exit_code_ = 0;

  // Closures posted from any thread; one idle source drains them on the main thread.
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;
  bool ended_ = false;
};

}  // namespace quelvo::platform
