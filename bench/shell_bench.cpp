// The GTK shell's figures, each measured directly under a real X server (bench/shell.sh runs it
// on Xvfb):
//   shell_bench rpc      invoke round trips and emits reaching a page listener, on the main page
//   shell_bench memory   proportional set size of this process and every process below it (the
//                        web and network processes) with the program's three windows created
//                        and their pages running, their private memory, and how many processes
//                        that was
//   shell_bench bare     the same, for one bare WebKitGTK view showing the same page, drawn
//                        without accelerated compositing as the program's main window is
//   shell_bench bare-automation   a bare view showing the same page that WebDriver may drive
//                        (started with WEBKIT_INSPECTOR_SERVER, driven through WebKitWebDriver's
//                        --target), as the program's main window with --automation; it runs
//                        until it is ended, or for 120 s at most
//   shell_bench bare-idle SECONDS   a bare GTK window with a WebKitGTK view of a blank page that
//                        only waits (no timer of its own), for the idle benchmark's anchor; it
//                        runs until it is ended, or for SECONDS at most
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "lib/app_config.h"
#include "overlay/overlay.h"
#include "overlay/result_panel.h"
#include "platform/linux/linux_backend.h"
#include "platform/platform.h"

namespace {

using namespace quelvo;
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 300;
constexpr auto kLimit = std::chrono::seconds(30);

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The proportional set size of a process tree, from each process's smaps_rollup.
struct TreePss {
  long kb = 0;
  long private_kb = 0;  // the pages of the tree's processes that no other process maps
  int processes = 0;
};

// The proportional set size (kB) of `root` and every process below it (its web and network
// processes), and their private pages. None when a process of the tree that still runs has no
// readable Pss line: a figure with a part left out would look smaller than it is.
std::optional<TreePss> tree_pss(pid_t root) {
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      pid_t pid = std::atoi(e.path().filename().c_str());
      if (pid <= 0 || tree.contains(pid)) continue;
      std::ifstream stat(e.path() / "stat");
      std::string s((std::istreambuf_iterator<char>(stat)), {});
      auto close = s.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(s.substr(close + 2));
      char state;
      pid_t ppid;
      rest >> state >> ppid;
      if (tree.contains(ppid)) {
        tree.insert(pid);
        grew = true;
      }
    }
  }
  TreePss total;
  for (pid_t pid : tree) {
    std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
    std::string line;
    bool read = false;
    while (std::getline(rollup, line)) {
      if (line.starts_with("Pss:")) {
        total.kb += std::atol(line.c_str() + 4);
        read = true;
      } else if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:")) {
        total.private_kb += std::atol(line.c_str() + line.find(':') + 1);
      }
    }
    if (read) {
      ++total.processes;
    } else if (std::filesystem::exists(fmt::format("/proc/{}", pid))) {
      std::fprintf(stderr, "shell_bench: cannot read the proportional set size of process %d\n",
                   static_cast<int>(pid));
      return std::nullopt;
    }
  }
  return total;
}

// Prints the figures of `tree_pss` for this process; false when they could not be read.
bool print_pss() {
  auto pss = tree_pss(::getpid());
  if (!pss) return false;
  std::printf("pss_kb %ld\nprivate_kb %ld\nprocesses %d\n", pss->kb, pss->private_kb,
              pss->processes);
  return true;
}

// Runs the GTK loop until `done` or the limit (30 s unless given); false when the limit passed.
// The loop blocks for events as gtk_main does; a 50 ms tick bounds each wait for the deadline.
template <typename F>
bool spin_until(F&& done, Clock::duration limit = kLimit) {
  static const guint tick = g_timeout_add(
      50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  (void)tick;
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

// Serves the embedded assets on the default context, as a bare view needs them.
void serve_assets(WebKitURISchemeRequest* request, gpointer) {
  auto asset =
      platform::serve(platform::embedded_assets(), webkit_uri_scheme_request_get_path(request));
  auto* body = new std::string(asset ? asset->body : std::string());
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer b) { delete static_cast<std::string*>(b); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                   asset ? asset->mime_type.c_str() : "text/plain");
  g_bytes_unref(bytes);
  g_object_unref(stream);
}

// Hands a bare view to WebDriver as the program hands its main window with --automation: every
// session's new browsing context is this one view (the context allowed automation before the
// view, controlled by automation, was made).
void hand_to_automation(WebKitWebContext* context, WebKitWebView* view) {
  g_signal_connect(context, "automation-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer v) {
                     g_signal_connect(session, "create-web-view",
                                      G_CALLBACK(+[](WebKitAutomationSession*, gpointer v) {
                                        return static_cast<WebKitWebView*>(v);
                                      }),
                                      v);
                   }),
                   view);
}

int run_bare(bool automation) {
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "quelvo", serve_assets, nullptr, nullptr);
  if (automation) webkit_web_context_set_automation_allowed(context, TRUE);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 920, 680);
  // Drawn without accelerated compositing, as the program's main window is.
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                   settings, "is-controlled-by-automation", automation, nullptr));
  g_object_unref(settings);
  if (automation) hand_to_automation(context, view);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  bool loaded = false;
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer flag) {
                     if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
                   }),
                   &loaded);
  webkit_web_view_load_uri(view, "quelvo://app/index.html");
  if (automation) {
    // The page's own marks tell WebDriver when it rendered; the view stays until the harness
    // ends it, bounded so that a harness that went away leaves nothing running.
    spin_until([] { return false; }, std::chrono::seconds(120));
    return 0;
  }
  if (!spin_until([&] { return loaded; })) {
    std::fprintf(stderr, "shell_bench: the bare view never loaded its page\n");
    return 1;
  }
  auto settle = Clock::now() + std::chrono::seconds(3);
  spin_until([&] { return Clock::now() > settle; });
  return print_pss() ? 0 : 1;
}

int run_bare_idle(int seconds) {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare idle view");
  gtk_window_set_default_size(GTK_WINDOW(window), 920, 680);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = webkit_web_view_new_with_settings(settings);
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>idle</title>", nullptr);
  // One timer, for the bound alone: the loop otherwise sleeps until an event comes.
  g_timeout_add_seconds(
      static_cast<guint>(seconds),
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  return 0;
}

int run_shell(bool rpc) {
  platform::register_linux_backend();
  auto created = platform::create("linux");
  if (!created) {
    std::fprintf(stderr, "shell_bench: %s\n", created.error().c_str());
    return 1;
  }
  auto p = *created;
  platform::install(p);
  auto& shell = *p->shell;
  auto context = build_context();
  shell.set_page_context(context.pages);

  bool page_ready = false;
  std::set<std::string> overlays_ready;  // the overlay pages that reported they run
  std::vector<Clock::time_point> arrivals;
  std::vector<double> emits;
  Clock::time_point emitted_at;
  bool acked = true;
  shell.set_command_handler([&](platform::Invocation& inv) {
    if (inv.window_label == "main" && !inv.command.starts_with("bench_")) {
      page_ready = true;  // the settings page runs and calls its first commands
      // An onboarded user's page, so the main page shows its General view, as the bare view
      // does (there the missing page API fails the question, which the page takes as done).
      inv.resolve(inv.command == "get_onboarding_completed" ? util::Json(true)
                                                            : util::Json(nullptr));
    } else if (inv.command == "bench_echo") {
      arrivals.push_back(Clock::now());
      inv.resolve(inv.args.value_or(nullptr));
    } else if (inv.command == "bench_ack") {
      emits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - emitted_at).count());
      acked = true;
      inv.resolve(nullptr);
    } else {
      if (inv.command == "overlay_ready" || inv.command == "result_overlay_ready") {
        overlays_ready.insert(inv.command);
      }
      inv.resolve(nullptr);  // the overlay pages' own calls
    }
    return true;
  });
  for (const auto& w : context.windows) {
    if (auto st = shell.create_window(w); !st) {
      std::fprintf(stderr, "shell_bench: %s\n", st.error().c_str());
      return 1;
    }
  }
  (void)shell.show("main");
  overlay::ensure_overlay_window(p);
  (void)overlay::ensure_result_overlay_window(p);
  if (!spin_until([&] { return page_ready; })) {
    std::fprintf(stderr, "shell_bench: the pages did not load within %lld s\n",
                 static_cast<long long>(kLimit.count()));
    return 1;
  }
  if (!rpc) {
    // Memory is read once all three pages run: the settings page and both overlay pages.
    if (!spin_until([&] { return overlays_ready.size() == 2; })) {
      std::fprintf(stderr, "shell_bench: the overlay pages did not report ready within %lld s\n",
                   static_cast<long long>(kLimit.count()));
      return 1;
    }
    auto settle = Clock::now() + std::chrono::seconds(3);
    spin_until([&] { return Clock::now() > settle; });
    return print_pss() ? 0 : 1;
  }
  // Sequential awaited invokes: the time between two arrivals is one whole round trip.
  (void)shell.eval("main", fmt::format("(async () => {{ for (let i = 0; i < {}; i++) "
                                       "await window.__QUELVO__.invoke('bench_echo', {{i}}); }})()",
                                       kRounds));
  if (!spin_until([&] { return arrivals.size() >= static_cast<std::size_t>(kRounds); })) {
    std::fprintf(stderr, "shell_bench: the invokes did not all arrive\n");
    return 1;
  }
  std::vector<double> trips;
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    trips.push_back(
        std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
  }
  // Emits: the listener answers each at once, so each figure is the emit plus that answer.
  (void)shell.eval("main",
                   "window.__QUELVO__.event.listen('bench-tick', () => "
                   "window.__QUELVO__.invoke('bench_ack')).then(() => "
                   "window.__QUELVO__.invoke('bench_echo'))");
  if (!spin_until([&] { return arrivals.size() > static_cast<std::size_t>(kRounds); })) {
    std::fprintf(stderr, "shell_bench: the listener was not registered\n");
    return 1;
  }
  for (int i = 0; i < kRounds; ++i) {
    acked = false;
    emitted_at = Clock::now();
    shell.emit("bench-tick", i);
    if (!spin_until([&] { return acked; })) {
      std::fprintf(stderr, "shell_bench: emit %d never reached the listener\n", i);
      return 1;
    }
  }
  std::printf("invoke_median_ms %.3f\nemit_median_ms %.3f\n", median_ms(trips), median_ms(emits));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "rpc") return run_shell(true);
  if (mode == "memory") return run_shell(false);
  if (mode == "bare") return run_bare(false);
  if (mode == "bare-automation") return run_bare(true);
  if (mode == "bare-idle") return run_bare_idle(argc > 2 ? std::max(1, std::atoi(argv[2])) : 120);
  std::fprintf(stderr, "usage: shell_bench rpc|memory|bare|bare-automation\n");
  return 2;
}
