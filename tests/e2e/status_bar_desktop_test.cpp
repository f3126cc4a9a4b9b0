// The real status-bar item on a throw-away desktop with a private session bus. A status-bar host
// finds items through the StatusNotifierWatcher; the desktop has none, so the test registers a
// minimal watcher of its own (without one the library would show a GtkStatusIcon instead). Then,
// as a host does, it reads the item's menu over D-Bus (com.canonical.dbusmenu) and clicks items.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "e2e/in_process_desktop.h"
#include "lib/tray.h"
#include "platform/linux/linux_backend.h"
#include "platform/platform.h"
#include "testing/invoke.h"
#include "testing/temp_dir.h"
#include "util/fs.h"

namespace quelvo {
namespace {

using namespace std::chrono_literals;
using testing::wait_for;

// Drives the tray item from both ends in one process: the test thread runs the platform's loop
// with the item in it, while a driver thread plays the host over a separate bus connection.
// Watcher must own its bus name before the item is set up; it hands the item's address to the
// driver through a mutex and a condition variable. Host turns each question into a blocking D-Bus
// call, and parse_node() copies menu replies into plain Node trees. The driver polls until menu,
// title, tooltip and image agree, clicks, and reports through one promise, where an empty string
// means success.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

// Opens a new connection on each call instead of GLib's shared session connection, so the watcher
// and the host each have a bus name of their own. The caller owns the returned reference.
GDBusConnection* new_bus_connection() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // The bus accepts no other call before the Hello handshake; the MESSAGE_BUS flag makes GLib send
  // it while it connects.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return c;
}

// A StatusNotifierWatcher on its own connection and thread; it records the items that register.
class Watcher {
 public:
  struct Item {
    std::string service, path;
  };

  // Starts the thread and blocks until it has reported whether the bus name was obtained, for at
  // most 10 seconds. The thread starts in the body, after all members are initialized, so its
  // callbacks can already use the mutex and the condition variable.
  Watcher() {
    std::promise<bool> up;
    auto started = up.get_future();
    thread_ = std::thread([this, &up] {
      // GLib delivers the calls on a registered object to the context that was the thread's
      // default at registration. Pushed any later, loop_ would never see the item register.
      g_main_context_push_thread_default(context_);
      GDBusConnection* bus = new_bus_connection();
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      static const GDBusInterfaceVTable vtable{on_call, on_property, nullptr, {}};
      // The object is exported before the name is requested, so nobody can find the name on the
      // bus with no object behind it.
      bool ok = bus && g_dbus_connection_register_object(bus, "/StatusNotifierWatcher",
                                                         info->interfaces[0], &vtable, this,
                                                         nullptr, nullptr) != 0;
      GVariant* reply =
          ok ? g_dbus_connection_call_sync(
                   bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                   "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                   G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)
             : nullptr;
      guint owned = 0;
      if (reply) g_variant_get(reply, "(u)", &owned);
      // A failed registration or a failed request leaves owned at 0 and so reports false. The loop
      // need not run yet: calls that arrive in between queue on the context.
      up.set_value(owned == 1);  // primary owner
      if (reply) g_variant_unref(reply);
      g_main_loop_run(loop_);
      if (bus) g_object_unref(bus);
      g_dbus_node_info_unref(info);
      g_main_context_pop_thread_default(context_);
    });
    // get() runs only once the future is ready; a timeout skips it and counts as a name not owned.
    owns_name_ = started.wait_for(10s) == std::future_status::ready && started.get();
  }
  ~Watcher() {
    // The quit is queued as a source on the context and so runs inside the loop. A direct
    // g_main_loop_quit() that came before g_main_loop_run() would be lost, and join() would then
    // wait forever. The 0 after the comma removes the source after one run.
    g_main_context_invoke(
        context_, [](gpointer loop) { return g_main_loop_quit(static_cast<GMainLoop*>(loop)), 0; },
        loop_);
    // The thread uses the loop, the context and the mutex until it ends, so it is joined before
    // any of them goes.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  bool owns_name() const { return owns_name_; }

  // Waits up to `limit`, stretched like every wait of these tests by the sanitizer and the load.
  std::optional<Item> wait_for_item(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before the first sleep, so an item that registered earlier is
    // returned at once. After a timeout item_ is still empty and the caller gets nullopt.
    cv_.wait_for(lock, std::chrono::duration<double>(limit) * testing::time_scale(),
                 [this] { return item_.has_value(); });
    return item_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer self) {
    // Runs on the watcher's thread. Both methods end in the same empty reply; only the
    // registration of an item leaves a trace.
    auto* w = static_cast<Watcher*>(self);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* path = nullptr;
      // "&s" borrows the text from params without a copy; Item's strings then take their own,
      // which outlive the call.
      g_variant_get(params, "(&s)", &path);
      std::lock_guard lock(w->mutex_);
      // The argument serves as the object path, and the sender's unique bus name as the service to
      // call. A later registration replaces an earlier one.
      w->item_ = Item{sender, path};
      w->cv_.notify_all();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* name, GError**, gpointer) {
    // Tells the item that a host is present, although none ever registers here.
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(true);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // What remains of the declared properties is the list of items. It stays empty even after a
    // registration, since the test gets the item from wait_for_item().
    return g_variant_new_strv(nullptr, 0);
  }

  // Declared before loop_, which is built from it; members are initialized in the order of their
  // declaration.
  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, false);
  std::thread thread_;
  bool owns_name_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Guarded by mutex_: the watcher's thread writes it, the driver reads it.
  std::optional<Item> item_;
};

// One entry of an exported dbusmenu layout.
struct Node {
  // The number that click() sends back to name this entry.
  int id = 0;
  // For example, the string "radio" stays radio, while the integer 1 of a toggle-state becomes the
  // text "1".
  std::map<std::string, std::string> props;  // strings as they are, other values printed
  std::vector<Node> children;
};

// Copies one (id, properties, children) triple and, by recursion, everything below it. The result
// holds no GVariant, so the caller may drop the reply at once.
Node parse_node(GVariant* v) {
  Node n;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // "@" hands out new references to the two containers, which are released at the end.
  g_variant_get(v, "(i@a{sv}@av)", &n.id, &props, &children);
  GVariantIter it;
  const gchar* key;
  GVariant* value;
  g_variant_iter_init(&it, props);
  // The key is borrowed from props, but each value is a new reference that has to be released in
  // every round.
  while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      n.props[key] = g_variant_get_string(value, nullptr);
    } else {
      gchar* printed = g_variant_print(value, false);
      n.props[key] = printed;
      g_free(printed);
    }
    g_variant_unref(value);
  }
  g_variant_iter_init(&it, children);
  GVariant* child;
  // Children arrive boxed in variants; "v" unwraps one, so parse_node() again sees a bare triple.
  while (g_variant_iter_next(&it, "v", &child)) {
    n.children.push_back(parse_node(child));
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return n;
}

// What a host asks of the item, on a connection of the test's own.
class Host {
 public:
  explicit Host(Watcher::Item item) : item_(std::move(item)), bus_(new_bus_connection()) {}
  ~Host() {
    if (bus_) g_object_unref(bus_);
  }

  // Blocks for up to 5 seconds. A reply of another type than reply_type counts as an error, so
  // callers can unpack with a fixed format. The caller owns the reply and must release it.
  Result<GVariant*> call(const std::string& path, const char* interface, const char* method,
                         GVariant* params, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, item_.service.c_str(), path.c_str(), interface, method, params,
        G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
      std::string text = error ? error->message : "no reply";
      if (error) g_error_free(error);
      return fail(fmt::format("{}.{}: {}", interface, method, text));
    }
    return reply;
  }
  // A property of the item, printed (strings and object paths as they are).
  Result<std::string> item_property(const char* name) {
    TRY_ASSIGN(GVariant * reply,
               call(item_.path, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)"));
    GVariant* value;
    g_variant_get(reply, "(v)", &value);
    // Holds only for string-like values; the ToolTip is a structure and needs tooltip_title(). The
    // text is copied before its variant is released.
    std::string text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
  }
  // The title of the item's ToolTip, read as a host reads it: on its own, and among all the
  // item's properties; an error when the two differ.
  Result<std::string> tooltip_title() {
    // The type is checked first because g_variant_get_child() requires a matching format. The
    // title is child 2, after the icon name and the list of images.
    auto title = [](GVariant* tooltip) -> Result<std::string> {
      if (!g_variant_is_of_type(tooltip, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
        return fail(
            fmt::format("the ToolTip is of the type {}", g_variant_get_type_string(tooltip)));
      }
      const gchar* text = nullptr;
      g_variant_get_child(tooltip, 2, "&s", &text);
      return std::string(text);
    };
    TRY_ASSIGN(GVariant * one,
               call(item_.path, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"), "(v)"));
    GVariant* value = nullptr;
    g_variant_get(one, "(v)", &value);
    auto alone = title(value);
    g_variant_unref(value);
    g_variant_unref(one);
    // Returns a failure only after both variants are released, so an early return leaks nothing.
    TRY(alone);
    TRY_ASSIGN(GVariant * all, call(item_.path, "org.freedesktop.DBus.Properties", "GetAll",
                                    g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})"));
    GVariant* properties = g_variant_get_child_value(all, 0);
    // With no expected type given, a ToolTip of the wrong type is still found, and title() can
    // name that type in its error.
    GVariant* listed = g_variant_lookup_value(properties, "ToolTip", nullptr);
    Result<std::string> among = listed ? title(listed) : fail("GetAll lists no ToolTip");
    // IconName stands for the ordinary properties: its presence shows that GetAll lists more than
    // the ToolTip.
    auto icon = g_variant_lookup_value(properties, "IconName", nullptr);
    if (listed) g_variant_unref(listed);
    g_variant_unref(properties);
    g_variant_unref(all);
    if (!icon) return fail("GetAll lists the ToolTip but no longer the item's own properties");
    g_variant_unref(icon);
    TRY(among);
    if (*among != *alone) return fail(fmt::format("GetAll's ToolTip is {:?}", *among));
    return *alone;
  }
  Result<Node> layout(const std::string& menu_path) {
    // Asks for the tree from the root entry 0, with -1 for no limit of depth and an empty list of
    // names for all properties. The checks of the Microphone submenu need the nested levels.
    TRY_ASSIGN(
        GVariant * reply,
        call(menu_path, "com.canonical.dbusmenu", "GetLayout",
             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))"));
    guint revision;
    GVariant* root;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    Node n = parse_node(root);
    g_variant_unref(root);
    g_variant_unref(reply);
    return n;
  }
  // Success means only that the event was answered, not that its effect has happened; callers wait
  // for the effect themselves.
  Status click(const std::string& menu_path, int id) {
    TRY_ASSIGN(GVariant * reply,
               call(menu_path, "com.canonical.dbusmenu", "Event",
                    g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()"));
    g_variant_unref(reply);
    return {};
  }

 private:
  Watcher::Item item_;
  GDBusConnection* bus_;
};

// Searches the direct children only and returns the first match. The pointer leads into `menu` and
// dangles once that tree is assigned anew. Entries without a label, such as separators, are passed
// over.
const Node* with_label(const Node& menu, std::string_view label) {
  for (const auto& c : menu.children) {
    auto it = c.props.find("label");
    if (it != c.props.end() && it->second == label) return &c;
  }
  return nullptr;
}

TEST(StatusBarItem, AHostReadsTheMenuOverDBusAndItsClicksReachTheProgram) {
  // A runtime folder of the test's own: the item's images are written there afresh, as on a
  // machine where the program runs for the first time.
  testing::TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  Watcher watcher;
  ASSERT_TRUE(watcher.owns_name()) << "the test's watcher did not get its bus name";
  platform::register_linux_backend();
  auto created = platform::create("linux");
  ASSERT_TRUE(created) << created.error();
  auto p = *created;
  platform::install(p);
  testing::TempDir dir;
  auto state = std::make_shared<AppState>();
  state->model_manager = model_manager::ModelManager::open(dir.path());
  state->llm_server = llm_server::LlmServer::create(dir.path());
  commands::Context context{AppHandle{p}, state};
  commands::AsyncWorkers pool("test", 1);
  // nullopt stands for a command that failed or gave no answer in time. It equals neither true nor
  // false, so a comparison with either one fails.
  auto app_enabled = [&]() -> std::optional<bool> {
    auto a = testing::invoke_command(context, pool, "get_app_enabled", util::Json::object(), 5s);
    if (!a.result || !*a.result) return std::nullopt;
    return (*a.result)->get<bool>();
  };

  std::promise<std::string> outcome;
  auto result = outcome.get_future();
  // Set by the event callback of the run loop and polled by the driver, hence atomic.
  std::atomic<bool> exit_requested = false;
  std::thread driver([&] {
    // Each failure path returns through here, so the promise is set once; a second set_value()
    // would throw. Without the exit request, run() would go on and the test would never reach
    // join().
    auto done = [&](std::string failure) {
      outcome.set_value(std::move(failure));
      p->shell->request_exit();
    };
    auto item = watcher.wait_for_item(10s);
    if (!item) return done("the item never registered with the watcher");
    Host host(*item);
    auto menu_path = host.item_property("Menu");
    if (!menu_path) return done(menu_path.error());
    // The image as a host finds it: the item's icon name, looked up in the item's icon theme
    // path where the user's theme has no icon of that name.
    auto icon_file = [&]() -> Result<std::string> {
      TRY_ASSIGN(auto name, host.item_property("IconName"));
      TRY_ASSIGN(auto folder, host.item_property("IconThemePath"));
      return util::read_file(std::filesystem::path(folder) / (name + ".png"));
    };
    // Compares the name and the bytes, so a right name over a stale or half-written file does not
    // pass.
    auto shows = [&](const platform::StatusIconImage& image) {
      auto png = icon_file();
      return host.item_property("IconName") == image.icon_name && png &&
             std::string_view(*png) ==
                 std::string_view(reinterpret_cast<const char*>(image.png.data()),
                                  image.png.size());
    };
    for (bool enabled : {true, false}) {
      auto size = decode_rgba_png_header(tray_image(enabled).png);
      if (!size || size->width != 44 || size->height != 44) return done("the icon is not 44 x 44");
    }
    // Equal images would let the byte comparison in shows() pass in the wrong state.
    if (std::ranges::equal(tray_image(true).png, tray_image(false).png)) {
      return done("both states show one image");
    }
    // Both images lie in the item's folder from the start: a host that reads the folder once
    // finds the disabled one at the first Disable, and never shows a missing image.
    auto folder = host.item_property("IconThemePath");
    if (!folder) return done(folder.error());
    for (bool enabled : {true, false}) {
      const auto image = tray_image(enabled);
      auto png = util::read_file(std::filesystem::path(*folder) / (image.icon_name + ".png"));
      if (!png ||
          std::string_view(*png) !=
              std::string_view(reinterpret_cast<const char*>(image.png.data()), image.png.size())) {
        return done(fmt::format("before any switch, the item's folder {} lacks the image {}",
                                *folder, image.icon_name));
      }
    }

    // The menu as a host shows it, in its order, for each state; the toggle flips the state.
    struct Row {
      bool enabled;
      // Names the action, not the state: while the program is enabled, the entry reads "Disable
      // Quelvo".
      const char* toggle;
      const char* title;
    };
    // The title names the key that plays fn on this keyboard.
    const Row rows[] = {{true, "Disable Quelvo", "Quelvo \u2014 Press Right Ctrl to talk"},
                        {false, "Enable Quelvo", "Quelvo \u2014 Disabled"},
                        {true, "Disable Quelvo", "Quelvo \u2014 Press Right Ctrl to talk"}};
    // Refilled by each poll that gets a layout. The checks after the wait read the very layout
    // that satisfied it.
    Node menu;
    for (const Row& row : rows) {
      // These are separate reads over the bus, and a switch may reach them at different moments,
      // so the whole set is polled until it agrees. A read that fails counts as no match and is
      // tried again.
      if (!wait_for([&] {
            auto l = host.layout(*menu_path);
            if (l) menu = *l;
            // The microphones come once PortAudio has started on its own thread; until then
            // the submenu holds its unavailable form.
            const Node* mics = l ? with_label(menu, "Microphone") : nullptr;
            return l && with_label(menu, row.toggle) && host.item_property("Title") == row.title &&
                   host.tooltip_title() == row.title && shows(tray_image(row.enabled)) && mics &&
                   !mics->children.empty() && mics->children[0].props.count("label") &&
                   mics->children[0].props.at("label") == "System default";
          })) {
        auto name = host.item_property("IconName");
        auto tooltip = host.tooltip_title();
        return done(fmt::format(
            "the menu never offered \"{}\" with the title and the tooltip \"{}\", the icon {} "
            "and the system default microphone (the item shows the icon {}, the tooltip {})",
            row.toggle, row.title, tray_image(row.enabled).icon_name, name ? *name : name.error(),
            tooltip ? *tooltip : tooltip.error()));
      }
      std::vector<std::string> labels;
      for (const auto& c : menu.children) {
        auto type = c.props.find("type");
        auto label = c.props.find("label");
        // The type wins over the label, so a separator shows up by its type; an entry with neither
        // becomes "?" and fails the comparison below.
        labels.push_back(type != c.props.end()    ? type->second
                         : label != c.props.end() ? label->second
                                                  : "?");
      }
      const std::vector<std::string> expected{"Open Quelvo",          row.toggle,  "Microphone",
                                              "Check for updates...", "separator", "Quit Quelvo"};
      if (labels != expected) {
        return done(fmt::format("the menu reads {}", fmt::join(labels, " | ")));
      }
      // Cannot be null: the wait above ended only once this entry was found in the same tree.
      const Node* microphones = with_label(menu, "Microphone");
      if (microphones->props.count("children-display") == 0 ||
          microphones->props.at("children-display") != "submenu" ||
          microphones->children.size() != 1) {
        return done("the Microphone entry is no submenu with one entry");
      }
      // A copy, because operator[] inserts missing keys and the tree is const here. A missing
      // property reads as "" and fails the check.
      auto entry = microphones->children[0].props;
      // The microphones are one choice: radio items.
      if (entry["label"] != "System default" || entry["toggle-type"] != "radio" ||
          entry["toggle-state"] != "1") {
        return done("the system default is not a checked radio item");
      }
      if (app_enabled() != row.enabled) return done("get_app_enabled disagrees with the menu");
      // Three rows take two clicks: enabled to disabled, then back to enabled. The last row is
      // only checked, which leaves `menu` current for the click on Quit.
      if (&row == &rows[std::size(rows) - 1]) break;
      if (auto st = host.click(*menu_path, with_label(menu, row.toggle)->id); !st) {
        return done(st.error());
      }
      // Waits for the program's own state first; the next round then waits for the menu to follow.
      if (!wait_for([&] { return app_enabled() == !row.enabled; })) {
        return done("clicking the toggle over D-Bus did not switch the program");
      }
    }
    // Quit is the platform's own item: it ends the run loop.
    if (auto st = host.click(*menu_path, with_label(menu, "Quit Quelvo")->id); !st) {
      return done(st.error());
    }
    if (!wait_for([&] { return exit_requested.load(); })) {
      return done("Quit Quelvo did not end the run loop");
    }
    // No exit request here, unlike in done(): the click on Quit has already ended the loop.
    outcome.set_value("");
  });

  // Holds this thread until an exit is requested, which is why the host's blocking calls run on
  // the driver. The first callback sets up the tray, and with it the item the driver waits for.
  auto code = p->shell->run([&] { return setup_tray(context.app, state); },
                            [&](platform::RunEvent e) {
                              if (e == platform::RunEvent::ExitRequested) exit_requested = true;
                            });
  // Comes before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process. The driver also uses locals of this function by
  // reference.
  driver.join();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(result.get(), "");
  EXPECT_TRUE(exit_requested);
}

}  // namespace
}  // namespace quelvo
