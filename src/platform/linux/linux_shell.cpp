#include "platform/linux/linux_shell.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef Status

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "log/log.h"
#include "platform/page_bridge.h"
#include "util/json.h"

namespace quelvo::platform {

namespace {
constexpr std::string_view kTarget = "quelvo_app_lib::shell";
// The script message handler that carries the page bridge.
constexpr const char* kBridgeHandler = "quelvo";
// Where a window is mapped so that nothing of it shows on any screen.
constexpr int kAway = -10000;

// Logs the exception being handled at a GLib or WebKit callback's boundary: an exception that left
// the callback would pass through C frames and end the program. `what` says what the callback did.
void log_escaped(std::string_view what) noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      log::error(kTarget, "{} failed: {}", what, e.what());
    } catch (...) {
      log::error(kTarget, "{} failed with an unknown exception", what);
    }
  } catch (...) {
    // Even the log line could not be written; the callback still returns.
  }
}

// An address as the log shows it: a dropped data: address may be megabytes long.
std::string shown_uri(std::string_view uri) {
  constexpr std::size_t kShown = 200;
  if (uri.size() <= kShown) return std::string(uri);
  return fmt::format("{}... ({} bytes)", uri.substr(0, kShown), uri.size());
}

// The program's own rules over the theme: the floating window buttons (#window-buttons) keep
// their round shape in every state, and the frame GTK draws when no compositor runs
// (solid-csd) is its border line alone; its resize margin takes the window's base colour.
constexpr const char* kWindowChromeCss =
    "#window-buttons button, #window-buttons button:hover, #window-buttons button:active,"
    " #window-buttons button:backdrop { border-radius: 9999px; background-clip: padding-box;"
    " outline-style: none; }"
    "window.solid-csd decoration { box-shadow: none; background-color: @theme_base_color; }";

// The family of the desktop's UI font (GTK's gtk-font-name, "Cantarell 11"); empty when GTK
// names none.
std::string desktop_font_family() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return {};
  gchar* name = nullptr;
  g_object_get(settings, "gtk-font-name", &name, nullptr);
  if (!name) return {};
  std::string family;
  if (PangoFontDescription* font = pango_font_description_from_string(name)) {
    if (const char* f = pango_font_description_get_family(font)) family = f;
    pango_font_description_free(font);
  }
  g_free(name);
  return family;
}
}  // namespace

struct LinuxShell::Window {
  LinuxShell* shell = nullptr;
  std::string label;
  WindowDesc desc;
  bool overlay = false;  // an override-redirect popup
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool ignore_cursor_events = false;
  std::vector<WindowRect> input_region;
  std::vector<RoundedRect> shape;  // of a shaped window; nothing shows until it is set
  GtkWidget* buttons = nullptr;    // the window's own buttons over the page, if it has them
  // Mapped far off the screen so that its page draws, and shown to the program as hidden.
  bool prepared = false;
  Position position;
  Size size;
  std::vector<WindowEventHandler> handlers;
};

LinuxShell::LinuxShell() : gtk_thread_(std::this_thread::get_id()) {}

Result<std::shared_ptr<LinuxShell>> LinuxShell::create() {
  // The desktop facilities speak X11; under Wayland the windows are XWayland windows.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail("GTK could not open the display (is DISPLAY set to a running X server?)");
  }
  auto shell = std::shared_ptr<LinuxShell>(new LinuxShell());
  shell->set_main_thread(std::this_thread::get_id());
  shell->publish_monitor(shell->primary_monitor_impl());
  // The snapshot follows the screen: a monitor added, removed or changed (in size or place)
  // publishes the primary monitor again. GDK emits these on the main thread.
  void (*republish)(LinuxShell*) = [](LinuxShell* s) {
    try {
      s->publish_monitor(s->primary_monitor_impl());
    } catch (...) {
      log_escaped("Publishing the changed monitors");
    }
  };
  if (GdkScreen* screen = gdk_screen_get_default()) {
    g_signal_connect_swapped(screen, "monitors-changed", G_CALLBACK(republish), shell.get());
  }
  if (GdkDisplay* display = gdk_display_get_default()) {
    for (const char* signal : {"monitor-added", "monitor-removed"}) {
      g_signal_connect_swapped(display, signal, G_CALLBACK(republish), shell.get());
    }
  }
  return shell;
}

LinuxShell::~LinuxShell() {
  // The shell lives as long as the process; GTK objects are left to the process's end. Only the
  // screen's signals, which would reach this object, are let go.
  if (GdkScreen* screen = gdk_screen_get_default()) {
    g_signal_handlers_disconnect_by_data(screen, this);
  }
  if (GdkDisplay* display = gdk_display_get_default()) {
    g_signal_handlers_disconnect_by_data(display, this);
  }
}

void LinuxShell::page_context_changed_impl() {
  assert_main_thread(__func__);
  if (context_) return;  // fixed once, before the first window
  const auto& pages = page_context();
  context_ = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context_, std::string(kPageScheme).c_str(),
                                         &LinuxShell::on_scheme_request, this, nullptr);
  if (pages.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(&LinuxShell::on_automation_started),
                     this);
  }
  auto page_settings = [] {
    WebKitSettings* s = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(s, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    return s;
  };
  settings_ = page_settings();
  // In accelerated compositing, WebKit's GTK 3 view draws nothing where GTK asks it to draw again
  // a part of a window the page has not changed: a window button drawn anew alone (hovered), or
  // the place a tooltip or another window covered, showed GTK's window background instead of
  // the page. Drawn by the page's own renderer, the view draws every part GTK asks for. The
  // transparent overlays keep the accelerated path, which their shaping and shows are built on.
  opaque_settings_ = page_settings();
  webkit_settings_set_hardware_acceleration_policy(opaque_settings_,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (pages.assets) {
    if (auto source = pages.assets->get(kPageApiAsset)) {
      page_api_ =
          webkit_user_script_new(source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    }
  }
  if (!page_api_) log::error(kTarget, "The page API script {} is missing", kPageApiAsset);
  // The window buttons over the page are round whatever the pointer does, and a window framed
  // by GTK itself without a compositor has one frame line, not the theme's line inside a line.
  if (GdkScreen* screen = gdk_screen_get_default()) {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kWindowChromeCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
#if QUELVO_TEST_FOREIGN_PAGES
  // A test build lets its end-to-end tests load a foreign page into a window; the page still
  // counts as foreign. Deployment builds leave this out.
  if (const char* foreign = std::getenv("QUELVO_TEST_FOREIGN_ORIGIN"); foreign && *foreign) {
    test_foreign_origin_ = foreign;
  }
#endif
}

// --- instance, loop, posting ---

Result<InstanceRole> LinuxShell::claim_single_instance_impl(std::string_view identifier) {
  assert_main_thread(__func__);
  if (app_) return InstanceRole::Primary;
  // A running instance that ends while this launch asks it for its actions (it is quitting, or
  // was killed) leaves the launch an error that its owner went away; the name is free by then,
  // so the claim is made again. Without that the launch would run without the name, and the next
  // launch would start one more instance.
  constexpr int kClaimAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    app_ = g_application_new(std::string(identifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    if (g_application_register(app_, nullptr, &error)) break;
    const bool owner_gone =
        error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                  g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                  g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    g_clear_object(&app_);
    if (!owner_gone || attempt == kClaimAttempts) {
      return fail(fmt::format("cannot register on the session bus: {}", text));
    }
  }
  if (g_application_get_is_remote(app_)) {
    g_application_activate(app_);
    if (GDBusConnection* bus = g_application_get_dbus_connection(app_)) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    return InstanceRole::Secondary;
  }
  g_signal_connect(app_, "activate", G_CALLBACK(&LinuxShell::on_activate), this);
  return InstanceRole::Primary;
}

void LinuxShell::on_activate(GApplication*, gpointer self) {
  // Another launch of the program: the Linux form of the dock icon's reopen.
  try {
    static_cast<LinuxShell*>(self)->fire(RunEvent::Reopen);
  } catch (...) {
    log_escaped("Reopening on a second launch");
  }
}

void LinuxShell::fire(RunEvent event) {
  if (on_event_) on_event_(event);
}

Result<int> LinuxShell::run_impl(std::function<Status()> setup,
                                 std::function<void(RunEvent)> on_event) {
  if (std::this_thread::get_id() != gtk_thread_) {
    return fail("the GTK run loop must run on the thread that initialised GTK");
  }
  on_event_ = std::move(on_event);
  if (setup) TRY(setup());
  gtk_main();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_mutex_);
    ended_ = true;
    dropped.swap(queue_);
  }
  dropped.clear();  // closures posted too late are dropped, which settles their waiters
  end_views();
  return exit_code_;
}

void LinuxShell::end_views() {
  // The views go first: WebKit then ends the web processes of their pages itself, and the
  // processes that serve them all end with the program's connection to them.
  for (auto& [label, w] : windows_) {
    // The records go with the loop; nothing may reach them from a late signal.
    if (w->view) g_signal_handlers_disconnect_by_data(w->view, w.get());
    g_signal_handlers_disconnect_by_data(w->window, w.get());
    if (w->content) g_signal_handlers_disconnect_by_data(w->content, w.get());
    gtk_widget_destroy(w->window);
    g_clear_object(&w->content);
  }
  windows_.clear();
  first_view_ = nullptr;
  first_overlay_view_ = nullptr;
  // WebKit's messages to its processes go out from the main context; a bounded number of
  // iterations hands them over without waiting on anything.
  for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

bool LinuxShell::is_toolkit_process_impl(std::string_view command) const {
  // WebKit's auxiliary programs (WebKitWebProcess, WebKitNetworkProcess, ...) live in its own
  // library folder, "webkit2gtk-4.1" or the like.
  const auto program = std::filesystem::path(std::string(command.substr(0, command.find(' '))));
  const std::string name = program.filename().string();
  const std::string folder = program.parent_path().filename().string();
  return name.starts_with("WebKit") &&
         (folder.starts_with("webkit2gtk") || folder.starts_with("webkitgtk"));
}

void LinuxShell::post_impl(std::function<void()> task) {
  std::lock_guard lock(queue_mutex_);
  if (ended_) return;
  queue_.push_back(std::move(task));
  if (drain_scheduled_) return;
  drain_scheduled_ = true;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer self) -> gboolean {
        try {
          static_cast<LinuxShell*>(self)->drain();
        } catch (...) {
          log_escaped("Running the posted tasks");
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void LinuxShell::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue_mutex_);
    batch.swap(queue_);
    drain_scheduled_ = false;
  }
  // One task that throws is logged; the tasks after it still run.
  for (auto& task : batch) {
    try {
      task();
    } catch (...) {
      log_escaped("A task posted to the main thread");
    }
  }
}

void LinuxShell::request_exit_impl(int code) {
  post_impl([this, code] {
    if (exiting_) return;  // a second request while the first is handled changes nothing
    exiting_ = true;
    fire(RunEvent::ExitRequested);
    fire(RunEvent::Exit);
    exit_code_ = code;
    gtk_main_quit();
  });
}

// --- windows ---

Result<LinuxShell::Window*> LinuxShell::find(std::string_view label) {
  assert_main_thread("find");
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(fmt::format("window \"{}\" not found", label));
  return it->second.get();
}

std::string LinuxShell::page_url(std::string_view path) const {
  std::string_view p = path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  if (const auto& dev = page_context().dev_server) {
    std::string base = *dev;
    if (!base.ends_with('/')) base += '/';
    return base + std::string(p);
  }
  return fmt::format("{}/{}", kPageOrigin, p);
}

bool LinuxShell::is_local(WebKitWebView* view) const {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && is_own_page(uri, page_context().dev_server);
}

gboolean LinuxShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer data) {
  // Responses (what a permitted navigation loads) keep WebKit's own handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* w = static_cast<Window*>(data);
  try {
    // The windows show only the application's own pages: a link or a file dropped on a window,
    // a page's own navigation elsewhere and a new window are all refused, and the page stays.
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    const auto& pages = w->shell->page_context();
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
        may_navigate(uri, pages.dev_server, w->shell->test_foreign_origin_)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    log::warn(kTarget, "Window \"{}\" refused to {} {}", w->label,
              type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ? "navigate to"
                                                                    : "open a new window for",
              shown_uri(uri ? uri : ""));
  } catch (...) {
    log_escaped("Deciding on a navigation");
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

WebKitWebView* LinuxShell::new_view(Window& w) {
  w.content = webkit_user_content_manager_new();
  g_signal_connect(w.content, "script-message-with-reply-received::quelvo",
                   G_CALLBACK(&LinuxShell::on_page_message), &w);
  webkit_user_content_manager_register_script_message_handler_with_reply(w.content, kBridgeHandler,
                                                                         nullptr);
  if (page_api_) webkit_user_content_manager_add_script(w.content, page_api_);
  if (std::string css = desktop_font_css(desktop_font_family()); !css.empty()) {
    WebKitUserStyleSheet* sheet =
        webkit_user_style_sheet_new(css.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(w.content, sheet);
    webkit_user_style_sheet_unref(sheet);
  }
  WebKitWebView*& relative = w.desc.transparent ? first_overlay_view_ : first_view_;
  bool automated = page_context().automation && !first_view_ && !w.desc.transparent;
  WebKitSettings* settings = w.desc.transparent ? settings_ : opaque_settings_;
  GObject* object =
      relative
          ? static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", relative,
                                               "user-content-manager", w.content, "settings",
                                               settings, nullptr))
          : static_cast<GObject*>(g_object_new(
                WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", w.content,
                "settings", settings, "is-controlled-by-automation", automated, nullptr));
  auto* view = WEBKIT_WEB_VIEW(object);
  if (!relative) relative = view;
  if (automated) {
    // WebDriver ends its session by closing the view: the program ends with it.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                       try {
                         auto* shell = static_cast<LinuxShell*>(self);
                         shell->request_exit(0);
                         // The session ends once the view is gone.
                         shell->post([shell] { (void)shell->close("main"); });
                       } catch (...) {
                         log_escaped("Ending the WebDriver session");
                       }
                     }),
                     this);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(&LinuxShell::on_decide_policy), &w);
  g_signal_connect(view, "load-changed", G_CALLBACK(&LinuxShell::on_load_changed), &w);
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                  gpointer data) -> gboolean {
                     try {
                       log::warn(kTarget, "Window \"{}\" failed to load {}: {}",
                                 static_cast<Window*>(data)->label, shown_uri(uri ? uri : ""),
                                 error ? error->message : "unknown error");
                     } catch (...) {
                       log_escaped("Logging a failed load");
                     }
                     return FALSE;
                   }),
                   &w);
  g_signal_connect(
      view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer data) {
        try {
          auto* w = static_cast<Window*>(data);
          if (w->shell->ending()) {
            log::info(kTarget, "The web process of window \"{}\" ended while the program ends",
                      w->label);
            return;
          }
          log::error(kTarget,
                     "The web process of window \"{}\" ended (reason {}); "
                     "reloading the page",
                     w->label, static_cast<int>(reason));
          webkit_web_view_reload(v);
        } catch (...) {
          log_escaped("Reloading after the web process ended");
        }
      }),
      &w);
  return view;
}

namespace {
GtkWidget* window_button(const char* icon, const char* tooltip, GCallback on_click,
                         GtkWidget* window) {
  GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_MENU);
  gtk_widget_set_tooltip_text(button, tooltip);
  gtk_widget_set_can_focus(button, FALSE);
  gtk_style_context_add_class(gtk_widget_get_style_context(button), "titlebutton");
  gtk_style_context_add_class(gtk_widget_get_style_context(button), "circular");
  g_signal_connect_swapped(button, "clicked", on_click, window);
  return button;
}

void toggle_maximised(GtkWindow* window) {
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
}
}  // namespace

Status LinuxShell::create_window_impl(const WindowDesc& desc) {
  assert_main_thread(__func__);
  if (!context_) return fail("the page context must be set before the first window is created");
  if (windows_.contains(desc.label)) {
    return fail(fmt::format("a window with label \"{}\" already exists", desc.label));
  }
  auto owned = std::make_unique<Window>();
  Window& w = *owned;
  w.shell = this;
  w.label = desc.label;
  w.desc = desc;
  w.overlay = !desc.decorations && desc.always_on_top && !desc.focus;
  w.size = desc.size;
  w.position = desc.position.value_or(Position{});

  w.window = gtk_window_new(w.overlay ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w.window);
  gtk_window_set_title(win, desc.title.c_str());
  if (desc.icon && desc.icon->width > 0 &&
      desc.icon->rgba.size() == std::size_t{desc.icon->width} * desc.icon->height * 4) {
    // The pixels are static data of the program: the image refers to them without a copy.
    GBytes* bytes = g_bytes_new_static(desc.icon->rgba.data(), desc.icon->rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(desc.icon->width),
        static_cast<int>(desc.icon->height), static_cast<int>(desc.icon->width * 4));
    g_bytes_unref(bytes);
    gtk_window_set_icon(win, icon);
    g_object_unref(icon);
  } else if (desc.icon) {
    log::warn(kTarget, "The icon of window \"{}\" is not {} x {} RGBA pixels; it has none",
              desc.label, desc.icon->width, desc.icon->height);
  }
  w.view = new_view(w);
  GtkWidget* view = GTK_WIDGET(w.view);

  if (desc.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w.window))) {
      gtk_widget_set_visual(w.window, rgba);
    }
    gtk_widget_set_app_paintable(w.window, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w.view, &clear);
  }
  if (w.overlay) {
    // A popup's size follows its content's request; resize requests are ignored otherwise.
    gtk_widget_set_size_request(view, static_cast<int>(desc.size.width),
                                static_cast<int>(desc.size.height));
    gtk_container_add(GTK_CONTAINER(win), view);
  } else {
    gtk_window_set_default_size(win, static_cast<int>(desc.size.width),
                                static_cast<int>(desc.size.height));
    gtk_window_set_resizable(win, desc.resizable);
    if (!desc.decorations) gtk_window_set_decorated(win, FALSE);
    GtkWidget* content = view;
    if (desc.overlay_buttons_at) {
      // No title bar: an empty title bar widget keeps the client-side frame without a title, and
      // the window buttons float over the page.
      GtkWidget* empty = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
      gtk_widget_set_size_request(empty, -1, 0);
      gtk_window_set_titlebar(win, empty);
      GtkWidget* overlay = gtk_overlay_new();
      gtk_container_add(GTK_CONTAINER(overlay), view);
      GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
      gtk_widget_set_name(buttons, "window-buttons");
      gtk_container_add(
          GTK_CONTAINER(buttons),
          window_button("window-close-symbolic", "Close", G_CALLBACK(gtk_window_close), w.window));
      gtk_container_add(GTK_CONTAINER(buttons),
                        window_button("window-minimize-symbolic", "Minimise",
                                      G_CALLBACK(gtk_window_iconify), w.window));
      gtk_container_add(GTK_CONTAINER(buttons),
                        window_button("window-maximize-symbolic", "Maximise",
                                      G_CALLBACK(toggle_maximised), w.window));
      gtk_widget_set_halign(buttons, GTK_ALIGN_START);
      gtk_widget_set_valign(buttons, GTK_ALIGN_START);
      gtk_widget_set_margin_start(buttons, static_cast<int>(desc.overlay_buttons_at->x));
      gtk_widget_set_margin_top(buttons, static_cast<int>(desc.overlay_buttons_at->y));
      gtk_overlay_add_overlay(GTK_OVERLAY(overlay), buttons);
      w.buttons = buttons;
      content = overlay;
      // The theme decides how large the buttons are; the page learns where they end, in its own
      // coordinates, so that it can keep its content clear of them. A widget that is not shown
      // asks for no room, so they are measured shown; the size GTK answers includes the margins
      // that place them, so it is their far edge.
      gtk_widget_show_all(buttons);
      GtkRequisition natural{};
      gtk_widget_get_preferred_size(buttons, nullptr, &natural);
      std::string extent =
          fmt::format(":root {{ --window-buttons-right: {}px; --window-buttons-bottom: {}px; }}",
                      natural.width, natural.height);
      WebKitUserStyleSheet* sheet =
          webkit_user_style_sheet_new(extent.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                      WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
      webkit_user_content_manager_add_style_sheet(w.content, sheet);
      webkit_user_style_sheet_unref(sheet);
    }
    if (desc.min_size) {
      gtk_widget_set_size_request(content, static_cast<int>(desc.min_size->width),
                                  static_cast<int>(desc.min_size->height));
    }
    gtk_container_add(GTK_CONTAINER(win), content);
    if (desc.center && !desc.position) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  }
  if (w.overlay) {
    // A notification bubble's type: compositors draw such windows without a frame or a shadow.
    gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  }
  if (desc.always_on_top) gtk_window_set_keep_above(win, TRUE);
  if (!desc.focus) {
    gtk_window_set_accept_focus(win, FALSE);
    gtk_window_set_focus_on_map(win, FALSE);
  }
  if (desc.skip_taskbar) {
    gtk_window_set_skip_taskbar_hint(win, TRUE);
    gtk_window_set_skip_pager_hint(win, TRUE);
  }
  if (desc.position)
    gtk_window_move(win, static_cast<int>(desc.position->x), static_cast<int>(desc.position->y));
  g_signal_connect(w.window, "delete-event", G_CALLBACK(&LinuxShell::on_delete), &w);
  g_signal_connect(w.window, "configure-event", G_CALLBACK(&LinuxShell::on_configure), &w);
  gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(win)));
  // Realised now, so the input shape applies before the first show.
  gtk_widget_realize(w.window);
  if (w.overlay) clear_background(w);
  apply_shape(w);
  apply_input_shape(w);
  if (desc.shaped) introduce_shape(w);

  webkit_web_view_load_uri(w.view, page_url(desc.url).c_str());
  windows_.emplace(desc.label, std::move(owned));
  if (desc.visible) TRY(show_impl(desc.label));
  return {};
}

void LinuxShell::clear_background(Window& w) {
  // Without a compositor X keeps no content of a window while it is off the screen or shaped
  // away: what comes onto the screen (a show, a wider shape) is filled with the window's
  // background until the page draws it again, and GDK's background is black. With no background
  // X leaves the screen as it was there until then, so a panel shows either what was below it
  // or its drawn page, never an empty black pill.
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
  XSetWindowBackgroundPixmap(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), None);
}

void LinuxShell::introduce_shape(Window& w) {
  // A compositing manager takes in a window's shape only from changes made while the window is
  // mapped, and draws a window that it has never seen shaped as a whole rectangle: a compositor
  // that draws shadows would draw a rectangular one around the whole window at its first show,
  // for as long as it shows. So the window is mapped once now, far off the screen (and with its
  // empty shape, nothing of it shows anywhere), shaped while mapped and hidden again.
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  if (!gdk) return;
  int x = 0, y = 0;
  gdk_window_get_position(gdk, &x, &y);
  gdk_window_move(gdk, kAway, kAway);
  gdk_window_show_unraised(gdk);
  apply_shape(w);
  gdk_window_hide(gdk);
  gdk_window_move(gdk, x, y);
}

void LinuxShell::apply_input_shape(Window& w) {
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  if (!gdk) return;
  if (w.ignore_cursor_events) {
    // An empty shape lets every click through; the input region's rectangles still take theirs.
    cairo_region_t* shape = cairo_region_create();
    for (const auto& region : w.input_region) {
      // Within the window only: a rectangle's far edges never reach past what an int holds.
      const WindowRect r = clip_rect(region, w.size);
      if (!(r.width > 0 && r.height > 0)) continue;
      int x0 = static_cast<int>(std::floor(r.x)), y0 = static_cast<int>(std::floor(r.y));
      cairo_rectangle_int_t rect{x0, y0, static_cast<int>(std::ceil(r.x + r.width)) - x0,
                                 static_cast<int>(std::ceil(r.y + r.height)) - y0};
      cairo_region_union_rectangle(shape, &rect);
    }
    gdk_window_input_shape_combine_region(gdk, shape, 0, 0);
    cairo_region_destroy(shape);
  } else {
    gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
  }
}

void LinuxShell::apply_shape(Window& w) {
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  if (!gdk || !w.desc.shaped) return;
  // The bounding shape: outside it the window is not drawn at all, so a desktop without a
  // compositor shows the windows below there instead of the transparent pixels as black.
  cairo_region_t* region = cairo_region_create();
  for (const auto& s : shape_spans(w.shape, w.size)) {
    cairo_rectangle_int_t row{s.x0, s.y, s.x1 - s.x0, 1};
    cairo_region_union_rectangle(region, &row);
  }
  gdk_window_shape_combine_region(gdk, region, 0, 0);
  cairo_region_destroy(region);
  // What the shape no longer covers shows the windows below again.
  if (gtk_widget_get_mapped(w.window) && !w.prepared) repaint_below(w);
}

void LinuxShell::repaint_below(const Window& hidden) {
  // Without a compositor the X server fills what a window uncovers (unmapped, or shaped anew)
  // with the window background of the windows below, and a web view below is not drawn again
  // until something in it changes: each of our shown windows that the window overlaps is drawn
  // again there.
  GdkRectangle gone{static_cast<int>(hidden.position.x), static_cast<int>(hidden.position.y),
                    static_cast<int>(std::ceil(hidden.size.width)),
                    static_cast<int>(std::ceil(hidden.size.height))};
  for (const auto& [label, other] : windows_) {
    if (other.get() == &hidden || !gtk_widget_get_mapped(other->window) || other->prepared) {
      continue;
    }
    GdkWindow* gdk = gtk_widget_get_window(other->window);
    if (!gdk) continue;
    int ox = 0, oy = 0;
    gdk_window_get_origin(gdk, &ox, &oy);
    GdkRectangle area{gone.x - ox, gone.y - oy, gone.width, gone.height};
    GdkRectangle whole{0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk)};
    GdkRectangle overlap;
    if (gdk_rectangle_intersect(&area, &whole, &overlap)) {
      gdk_window_invalidate_rect(gdk, &overlap, TRUE);
      gtk_widget_queue_draw(GTK_WIDGET(other->view));
    }
  }
}

void LinuxShell::move_to_position(Window& w) {
  int x = static_cast<int>(w.position.x), y = static_cast<int>(w.position.y);
  gtk_window_move(GTK_WINDOW(w.window), x, y);
  // GTK moves a hidden window when it shows only if the position differs from the last one GTK
  // itself requested, and a move while the window showed is not one of those: a window moved
  // while shown, hidden and put back at its earlier position would show where it was moved to.
  // The hidden X window is therefore moved at once.
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  if (gdk && !gtk_widget_get_mapped(w.window)) gdk_window_move(gdk, x, y);
}

Status LinuxShell::prepare_impl(std::string_view label) {
  TRY_ASSIGN(Window * w, find(label));
  // WebKit draws no page of an unmapped view, and shows the last frame it drew (or nothing) when
  // the view maps again, until the page has drawn anew. A popup is therefore mapped far off the
  // screen first: the page draws there, and the show moves the drawn window into place. Only a
  // popup: a window manager would place a framed window on the screen.
  if (!w->overlay || gtk_widget_get_mapped(w->window)) return {};
  w->prepared = true;
  gtk_window_move(GTK_WINDOW(w->window), kAway, kAway);
  if (GdkWindow* gdk = gtk_widget_get_window(w->window)) gdk_window_move(gdk, kAway, kAway);
  gtk_widget_show(w->window);
  apply_shape(*w);
  apply_input_shape(*w);
  return {};
}

Status LinuxShell::show_impl(std::string_view label) {
  TRY_ASSIGN(Window * w, find(label));
  GtkWindow* win = GTK_WINDOW(w->window);
  const bool was_prepared = std::exchange(w->prepared, false);
  if (w->overlay || w->desc.position) move_to_position(*w);
  if (was_prepared) {
    // Mapped and drawn away: moved into place as it is.
    if (GdkWindow* gdk = gtk_widget_get_window(w->window)) {
      gdk_window_move(gdk, static_cast<int>(w->position.x), static_cast<int>(w->position.y));
    }
  }
  gtk_widget_show(w->window);
  // Mapping the window sets its shapes anew: they are applied again.
  apply_shape(*w);
  apply_input_shape(*w);
  if (w->desc.focus) gtk_window_present(win);
  return {};
}

Status LinuxShell::hide_impl(std::string_view label) {
  TRY_ASSIGN(Window * w, find(label));
  bool was_shown = gtk_widget_get_mapped(w->window) && !w->prepared;
  w->prepared = false;
  gtk_widget_hide(w->window);
  if (was_shown && w->overlay) repaint_below(*w);
  return {};
}

Status LinuxShell::focus_impl(std::string_view label) {
  TRY_ASSIGN(Window * w, find(label));
  if (w->desc.focus) gtk_window_present_with_time(GTK_WINDOW(w->window), GDK_CURRENT_TIME);
  return {};
}

Status LinuxShell::unminimize_impl(std::string_view label) {
  TRY_ASSIGN(Window * w, find(label));
  gtk_window_deiconify(GTK_WINDOW(w->window));
  return {};
}

Status LinuxShell::close_impl(std::string_view label) {
  TRY_ASSIGN(Window * w, find(label));
  std::string key(label);
  WindowEvent event{WindowEventKind::Destroyed};
  dispatch_window_event(key, event);
  auto it = windows_.find(key);
  if (it == windows_.end()) return {};
  std::unique_ptr<Window> owned = std::move(it->second);
  windows_.erase(it);
  if (first_view_ == w->view) first_view_ = nullptr;
  if (first_overlay_view_ == w->view) first_overlay_view_ = nullptr;
  gtk_widget_destroy(owned->window);
  g_clear_object(&owned->content);
  return {};
}

Status LinuxShell::set_size_impl(std::string_view label, Size size) {
  TRY_ASSIGN(Window * w, find(label));
  w->size = size;
  int width = static_cast<int>(size.width), height = static_cast<int>(size.height);
  if (w->overlay) gtk_widget_set_size_request(GTK_WIDGET(w->view), width, height);
  gtk_window_resize(GTK_WINDOW(w->window), width, height);
  // The shapes are cut to the window's size: a new size cuts them anew.
  apply_shape(*w);
  apply_input_shape(*w);
  return {};
}

Status LinuxShell::set_position_impl(std::string_view label, Position position) {
  TRY_ASSIGN(Window * w, find(label));
  w->position = position;
  // A prepared window stays away until it shows.
  if (!w->prepared) move_to_position(*w);
  return {};
}

Status LinuxShell::set_ignore_cursor_events_impl(std::string_view label, bool ignore) {
  TRY_ASSIGN(Window * w, find(label));
  w->ignore_cursor_events = ignore;
  apply_input_shape(*w);
  return {};
}

Status LinuxShell::set_input_region_impl(std::string_view label, std::vector<WindowRect> rects) {
  TRY_ASSIGN(Window * w, find(label));
  w->input_region = std::move(rects);
  apply_input_shape(*w);
  return {};
}

Status LinuxShell::set_shape_impl(std::string_view label, std::vector<RoundedRect> shape) {
  TRY_ASSIGN(Window * w, find(label));
  w->shape = std::move(shape);
  apply_shape(*w);
  return {};
}

Status LinuxShell::start_dragging_impl(std::string_view label) {
  TRY_ASSIGN(Window * w, find(label));
  GdkDisplay* display = gtk_widget_get_display(w->window);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
  return {};
}

Status LinuxShell::toggle_maximize_impl(std::string_view label) {
  TRY_ASSIGN(Window * w, find(label));
  toggle_maximised(GTK_WINDOW(w->window));
  return {};
}

Status LinuxShell::set_window_buttons_dimmed_impl(std::string_view label, bool dimmed) {
  TRY_ASSIGN(Window * w, find(label));
  // Under a scrim the buttons fade as the page does (the scrim's black at 40 %), and they stay
  // usable: the window can still be closed or moved while a dialog asks.
  if (w->buttons) gtk_widget_set_opacity(w->buttons, dimmed ? 0.45 : 1.0);
  return {};
}

std::optional<Shell::WindowState> LinuxShell::window_state_impl(std::string_view label) {
  assert_main_thread(__func__);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  const Window& w = *it->second;
  return WindowState{gtk_widget_get_visible(w.window) && !w.prepared, w.position, w.size};
}

gboolean LinuxShell::on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Only a shown window reports where it really is (a hidden one answers its first position, a
  // prepared one is away).
  if (!gtk_widget_get_visible(widget) || w->prepared) return FALSE;
  try {
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    w->position = Position{static_cast<double>(x), static_cast<double>(y)};
    w->size = Size{static_cast<double>(width), static_cast<double>(height)};
    w->shell->publish_window(w->label, WindowState{true, w->position, w->size});
  } catch (...) {
    log_escaped("Publishing a window's new place");
  }
  return FALSE;
}

gboolean LinuxShell::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  try {
    LinuxShell* shell = w->shell;
    std::string label = w->label;
    WindowEvent event{WindowEventKind::CloseRequested};
    shell->dispatch_window_event(label, event);
    if (!event.prevent_close) (void)shell->close(label);
  } catch (...) {
    log_escaped("Closing a window");
  }
  return TRUE;  // the shell destroys windows itself
}

void LinuxShell::on_window_event_impl(std::string_view label, WindowEventHandler handler) {
  assert_main_thread(__func__);
  if (auto w = find(label)) (*w)->handlers.push_back(std::move(handler));
}

void LinuxShell::dispatch_window_event(const std::string& label, WindowEvent& event) {
  auto w = find(label);
  if (!w) return;
  auto handlers = (*w)->handlers;  // handlers call back into the shell
  for (auto& h : handlers) h(event);
}

void LinuxShell::emit_impl(std::string_view, const util::Json&) {
  // The pages' listeners get the event from the shell's delivery; nothing else to do here.
  assert_main_thread(__func__);
}

Status LinuxShell::eval_impl(std::string_view label, std::string_view script) {
  TRY_ASSIGN(Window * w, find(label));
  webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return {};
}

void LinuxShell::evaluate_impl(std::string_view label, std::string_view script, EvaluateDone done) {
  auto w = find(label);
  if (!w) {
    done(std::unexpected(w.error()));
    return;
  }
  webkit_web_view_evaluate_javascript(
      (*w)->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<EvaluateDone> done(static_cast<EvaluateDone*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (!value) {
          std::string message = error ? error->message : "the script gave no value";
          if (error) g_error_free(error);
          (*done)(fail(message));
          return;
        }
        gchar* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        g_object_unref(value);
        Result<util::Json> parsed = util::Json();
        if (json) parsed = util::parse_strict(json);
        g_free(json);
        (*done)(std::move(parsed));
      },
      new EvaluateDone(std::move(done)));
}

std::optional<Monitor> LinuxShell::primary_monitor_impl() {
  assert_main_thread(__func__);
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (!monitor) return std::nullopt;
  GdkRectangle r;
  gdk_monitor_get_geometry(monitor, &r);
  double scale = gdk_monitor_get_scale_factor(monitor);
  return Monitor{Position{r.x * scale, r.y * scale}, Size{r.width * scale, r.height * scale},
                 scale};
}

// --- pages ---

void LinuxShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  try {
    // A new document has no listeners yet.
    if (event == WEBKIT_LOAD_COMMITTED) w->shell->page_reset(w->label);
    if (event == WEBKIT_LOAD_FINISHED) {
      log::debug(kTarget, "Window \"{}\" loaded its page", w->label);
    }
  } catch (...) {
    log_escaped("Following a page load");
  }
}

void LinuxShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<LinuxShell*>(self);
  // The request is finished exactly once: with the asset, or with an error.
  WebKitURISchemeResponse* response = nullptr;
  std::string error_text;
  try {
    response = shell->asset_response(request);
    if (!response) {
      error_text = fmt::format("{} not found", webkit_uri_scheme_request_get_uri(request));
    }
  } catch (...) {
    log_escaped("Serving a page asset");
    error_text = "the page asset could not be served";
  }
  if (response) {
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    return;
  }
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", error_text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

WebKitURISchemeResponse* LinuxShell::asset_response(WebKitURISchemeRequest* request) const {
  const auto& pages = page_context();
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<ServedAsset> asset;
  // One host only, so that every page has the one origin.
  if (pages.assets && uri.starts_with(fmt::format("{}/", kPageOrigin))) {
    asset = serve_page_request(pages, path ? path : "/");
  }
  if (!asset) return nullptr;
  auto hashes = pages.assets->policy_hashes(asset->path);
  std::string policy = content_security_policy(kPageOrigin, hashes, pages.connect_origins);
  auto size = static_cast<gint64>(asset->body.size());
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  return response;
}

namespace {
// One page call's answer: given once, on the main thread; a call dropped unanswered is rejected.
struct PendingReply {
  // The answer is built in the message's own script context, which stays alive with it.
  PendingReply(Shell* s, WebKitScriptMessageReply* r, JSCContext* c)
      : shell(s),
        reply(webkit_script_message_reply_ref(r)),
        context(static_cast<JSCContext*>(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    auto* c = context;
    auto* r = reply;
    shell->post([r, c] {
      if (r) {
        webkit_script_message_reply_return_error_message(r,
                                                         "the call was dropped without an answer");
        webkit_script_message_reply_unref(r);
      }
      g_object_unref(c);
    });
  }
  void resolve(const util::Json& value) {
    if (!reply) return;
    JSCValue* js = jsc_value_new_from_json(context, util::dump_compact(value).c_str());
    webkit_script_message_reply_return_value(reply, js);
    g_object_unref(js);
    webkit_script_message_reply_unref(std::exchange(reply, nullptr));
  }
  void reject(const std::string& text) {
    if (!reply) return;
    webkit_script_message_reply_return_error_message(reply, text.c_str());
    webkit_script_message_reply_unref(std::exchange(reply, nullptr));
  }
  Shell* shell;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};
}  // namespace

gboolean LinuxShell::on_page_message(WebKitUserContentManager*, JSCValue* value,
                                     WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  LinuxShell* shell = w->shell;
  // Once the call is handed on, its answer goes through `pending`, which answers it only once.
  std::shared_ptr<PendingReply> pending;
  try {
    // A value that has no JSON form (undefined, a function, a cycle) reads as none.
    char* json = jsc_value_to_json(value, 0);
    std::string text = json ? json : "";
    g_free(json);
    auto message = read_page_message(text);
    if (!message) {
      webkit_script_message_reply_return_error_message(reply, message.error().c_str());
      return TRUE;
    }
    pending = std::make_shared<PendingReply>(shell, reply, jsc_value_get_context(value));
    Invocation call;
    call.command = std::move(message->command);
    call.args = std::move(message->args);
    call.window_label = w->label;
    // Answers may come from any thread; WebKit takes them on the main thread only.
    call.resolve = [shell, pending](util::Json v) {
      if (shell->is_main_thread()) return pending->resolve(v);
      shell->post([pending, v = std::move(v)] {
        if (pending->reply) pending->resolve(v);
      });
    };
    call.reject = [shell, pending](std::string e) {
      if (shell->is_main_thread()) return pending->reject(e);
      shell->post([pending, e = std::move(e)] {
        if (pending->reply) pending->reject(e);
      });
    };
    shell->handle_page_call(std::move(call), shell->is_local(w->view));
  } catch (...) {
    log_escaped(fmt::format("A page message of window \"{}\"", w->label));
    try {
      if (pending) {
        pending->reject(std::string(kMalformedPageMessage));
      } else {
        webkit_script_message_reply_return_error_message(
            reply, std::string(kMalformedPageMessage).c_str());
      }
    } catch (...) {
      // The reply is dropped; WebKit rejects the page's promise when its last reference goes.
    }
  }
  return TRUE;
}

void LinuxShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                       gpointer self) {
  auto* shell = static_cast<LinuxShell*>(self);
  try {
    const auto& pages = shell->page_context();
    log::info(kTarget, "WebDriver automation session started");
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, pages.name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(pages.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&LinuxShell::on_automation_create_view),
                     self);
  } catch (...) {
    log_escaped("Starting the WebDriver session");
  }
}

WebKitWebView* LinuxShell::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
  // WebDriver drives the program's own main window, never a new one.
  auto* shell = static_cast<LinuxShell*>(self);
  try {
    auto it = shell->windows_.find("main");
    log::info(kTarget, "WebDriver drives the main window");
    return it == shell->windows_.end() ? nullptr : it->second->view;
  } catch (...) {
    log_escaped("Handing the main window to WebDriver");
    return nullptr;
  }
}

}  // namespace quelvo::platform
