// The status-bar icon and its menu on the virtual desktop: the menu for each state, the
// microphone submenu, the items' handlers, and the microphone choice from the settings page.
#include <algorithm>
#include <thread>

#include "lib/microphone_selection.h"
#include "lib/tray.h"
#include "platform/virtual/virtual_status_bar.h"
#include "testing/flow_fixture.h"
#include "testing/save_faults.h"
#include "testing/small_disk.h"

namespace quelvo {
namespace {

using platform::MenuEntry;
using platform::MenuEntryKind;
using util::Json;

// Builds the entry expected for one microphone, so tests can compare whole entries and not just
// their texts. The text is what the menu displays, such as "Gone (Unavailable)", while the id
// carries the plain device name.
MenuEntry check(std::string id, std::string text, bool enabled, bool checked) {
  MenuEntry e{MenuEntryKind::Check, std::move(id), std::move(text), enabled, checked};
  e.exclusive = true;  // the microphones are one choice
  return e;
}

// SetUp leaves the icon unbuilt on purpose. Each test calls build_icon() itself, because the
// devices and the stored choice have to be arranged before the menu is built from them, and one
// test runs with no icon at all.
class StatusBar : public testing::FlowFixture {
 protected:
  void SetUp() override {
    // Assigned before the base SetUp so that the value is in place while that runs.
    start_listener_ = false;
    FlowFixture::SetUp();
    // The static cast is not checked at run time: it relies on platform_ holding the virtual
    // status bar. It is taken anew on every SetUp, which matters to the test that restarts the
    // fixture for each case.
    bar_ = std::static_pointer_cast<platform::VirtualStatusBar>(platform_->status_bar);
  }
  // The setup step's first act.
  void build_icon() {
    // The result is carried out of the closure by reference and asserted here once run_sync has
    // returned. A failed ASSERT leaves only this helper, not the test that called it.
    Status built;
    shell_->run_sync([&] { built = setup_tray(app_, state_); });
    ASSERT_TRUE(built) << built.error();
  }
  // Returns a snapshot, so call it again after each change. If the icon is missing, the failure is
  // recorded and a default icon is returned, since ASSERT cannot be used in a function with a
  // result and reading the empty optional would be undefined.
  platform::VirtualStatusIcon icon() {
    auto i = bar_->icon(kTrayId);
    EXPECT_TRUE(i) << "no status-bar icon";
    return i.value_or(platform::VirtualStatusIcon{});
  }
  // The submenu is the third of the six top-level entries, counting the separator. The size check
  // alone would not stop the test, so the index is guarded as well and a short menu yields an
  // empty list.
  std::vector<MenuEntry> microphones() {
    auto menu = icon().menu;
    EXPECT_EQ(menu.size(), 6u);
    return menu.size() > 2 ? menu[2].children : std::vector<MenuEntry>{};
  }
  // Collects the payloads of one event in the order they were emitted. Nothing is cleared between
  // calls, so the counts grow over a test and later checks expect the running total.
  std::vector<Json> payloads(std::string_view name) {
    std::vector<Json> out;
    for (const auto& e : shell_->emitted()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }

  std::shared_ptr<platform::VirtualStatusBar> bar_;
};

TEST_F(StatusBar, TheMenuAndTooltipFollowTheEnabledState) {
  build_icon();
  EXPECT_TRUE(logged("System tray icon created"));
  auto created = icon();
  for (bool enabled : {true, false}) {
    auto size = decode_rgba_png_header(tray_image(enabled).png);
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(size->width, 44u);
    EXPECT_EQ(size->height, 44u);
  }
  EXPECT_FALSE(std::ranges::equal(tray_image(true).png, tray_image(false).png));
  EXPECT_TRUE(created.template_image);

  struct Row {
    bool enabled;
    const char* toggle_text;
    const char* tooltip;
  };
  const Row rows[] = {{true, "Disable Quelvo", "Quelvo \u2014 Press fn to talk"},
                      {false, "Enable Quelvo", "Quelvo \u2014 Disabled"},
                      {true, "Disable Quelvo", "Quelvo \u2014 Press fn to talk"}};
  // Row 0 checks the menu as first built. Rows 1 and 2 each click the toggle first, so the state
  // goes from enabled to disabled and back to enabled.
  for (std::size_t n = 0; n < std::size(rows); ++n) {
    const Row& row = rows[n];
    SCOPED_TRACE(row.toggle_text);
    if (n > 0) {
      ASSERT_TRUE(bar_->select(kTrayId, "toggle"));
    }
    // The whole menu is compared, so a changed order, a lost separator or a different id fails
    // too. Only the toggle text differs between the rows; the default microphone is checked
    // because no device is stored.
    const platform::Menu expected{
        {MenuEntryKind::Item, "open", "Open Quelvo"},
        {MenuEntryKind::Item, "toggle", row.toggle_text},
        {MenuEntryKind::Submenu,
         "microphone-submenu",
         "Microphone",
         true,
         false,
         {check("microphone::default", "System default (Mic)", true, true),
          check("microphone::device::Mic", "Mic", true, false)}},
        {MenuEntryKind::Item, "check_updates", "Check for updates..."},
        {MenuEntryKind::Separator},
        {MenuEntryKind::Quit, "", "Quit Quelvo"}};
    auto now = icon();
    EXPECT_EQ(now.menu, expected);
    EXPECT_EQ(now.tooltip, row.tooltip);
    // The icon shows the state too: panels without tooltips give no other sign of it.
    EXPECT_EQ(now.icon_name,
              row.enabled ? "dev.quelvo.app-symbolic" : "dev.quelvo.app-disabled-symbolic");
    auto image = tray_image(row.enabled).png;
    EXPECT_EQ(now.png, std::vector<std::uint8_t>(image.begin(), image.end()));
    // The count leaves out the menu that came with the icon: it is 0 for the first row, then 1 and
    // 2 after the two toggles.
    EXPECT_EQ(now.menus_set, static_cast<int>(n)) << "each change rebuilds the whole menu";
    EXPECT_EQ(*call("get_app_enabled"), Json(row.enabled));
  }
  // Two events for three rows: building the icon announces nothing, and each toggle announces the
  // state it switched to.
  EXPECT_EQ(payloads("app-enabled-changed"), (std::vector<Json>{Json(false), Json(true)}));
  EXPECT_TRUE(logged("Quelvo disabled"));
  EXPECT_TRUE(logged("Quelvo enabled"));
  // Both switches so far came from the menu, so the log must not credit them to the settings page.
  // This is checked before the page's own call below.
  EXPECT_FALSE(logged("(from settings UI)"));

  // The settings page's switch rebuilds the same menu.
  ASSERT_EQ(*call("set_app_enabled", {{"enabled", false}}), Json(nullptr));
  EXPECT_EQ(icon().menu[1].text, "Enable Quelvo");
  EXPECT_EQ(icon().tooltip, "Quelvo \u2014 Disabled");
  EXPECT_EQ(icon().icon_name, "dev.quelvo.app-disabled-symbolic");
}

TEST_F(StatusBar, AnIconNameIsAPlainFileName) {
  build_icon();
  for (const char* name : {"", "../dev.quelvo.app", "a/b", ".hidden", "with space"}) {
    auto st = bar_->set_image(kTrayId, {tray_icon_png(), name});
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error(), fmt::format("\"{}\" is no icon name", name));
  }
  // The five refusals left the earlier icon name in place.
  EXPECT_EQ(icon().icon_name, "dev.quelvo.app-symbolic");
}

TEST_F(StatusBar, TheMicrophoneSubmenuForEachDeviceList) {
  struct Case {
    const char* name;
    // Each closure captures the fixture and not its members, so audio_ and state_ are looked up
    // when it runs, after the restart in the loop below.
    std::function<void()> arrange;
    // The system default comes first and the devices follow by name, whatever order they were
    // added in: USB Desk is added before Headset but listed last. A stored device that is missing
    // keeps its place in that order, so Gone stands before Mic.
    std::vector<MenuEntry> expected;
    const char* logged_error;  // none: no error line
  };
  const Case cases[] = {
      {"present",
       [this] {
         ASSERT_TRUE(audio_->add_wav_device("USB Desk", dir_ / "mic.wav"));
         ASSERT_TRUE(audio_->add_wav_device("Headset", dir_ / "mic.wav"));
         state_->model_manager->set_microphone_device("USB Desk");
       },
       {check("microphone::default", "System default (Mic)", true, false),
        check("microphone::device::Headset", "Headset", true, false),
        check("microphone::device::Mic", "Mic", true, false),
        check("microphone::device::USB Desk", "USB Desk", true, true)},
       nullptr},
      {"stored one missing",
       [this] { state_->model_manager->set_microphone_device("Gone"); },
       {check("microphone::default", "System default (Mic)", true, false),
        check("microphone::device::Gone", "Gone (Unavailable)", true, true),
        check("microphone::device::Mic", "Mic", true, false)},
       nullptr},
      {"absent",
       [this] {
         // With no default device the label loses the name in parentheses. The entry is still the
         // checked one, because nothing is stored.
         audio_->remove_device("Mic");
         audio_->set_default(std::nullopt);
       },
       {check("microphone::default", "System default", true, true)},
       nullptr},
      {"failing to list",
       [this] { audio_->set_listing_error("the sound server is gone"); },
       {MenuEntry{MenuEntryKind::Item, "microphone-unavailable", "Unable to load microphones",
                  false}},
       "Failed to build microphone submenu: Failed to enumerate input devices: the sound server "
       "is gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restarts the fixture for each case. The calls stay paired with the framework's own: the
    // first TearDown answers its SetUp, and the last SetUp is answered by its TearDown.
    TearDown();
    SetUp();
    // Without this, the device stored by one case could be read back by the next: "USB Desk" from
    // the first would show up as a missing device in a later list.
    state_->model_manager->set_microphone_device(std::nullopt);  // the folder stays
    c.arrange();
    build_icon();
    EXPECT_EQ(microphones(), c.expected);
    if (c.logged_error) {
      EXPECT_TRUE(logged(c.logged_error));
      // The disabled item cannot be chosen, and the rest of the menu works.
      EXPECT_FALSE(bar_->select(kTrayId, "microphone-unavailable"));
      ASSERT_TRUE(bar_->select(kTrayId, "toggle"));
      EXPECT_EQ(*call("get_app_enabled"), Json(false));
    } else {
      EXPECT_FALSE(logged("Failed to build microphone submenu"));
    }
  }
}

TEST_F(StatusBar, ChoosingAMicrophoneInTheMenuStoresItAndTellsThePages) {
  ASSERT_TRUE(audio_->add_wav_device("USB Desk", dir_ / "mic.wav"));
  build_icon();
  ASSERT_TRUE(bar_->select(kTrayId, "microphone::device::USB Desk"));
  EXPECT_EQ(state_->model_manager->get_microphone_device(), "USB Desk");
  // USB Desk is the last entry because it sorts after Mic. The click has moved the check mark to
  // it.
  EXPECT_EQ(microphones().back(), check("microphone::device::USB Desk", "USB Desk", true, true));
  auto changed = payloads("microphone-device-changed");
  ASSERT_EQ(changed.size(), 1u);
  // Pages are told the menu id, prefix included, while the model manager stores the bare device
  // name, or nothing for the system default.
  EXPECT_EQ(changed[0]["selected_device_id"], "microphone::device::USB Desk");

  ASSERT_TRUE(bar_->select(kTrayId, "microphone::default"));
  EXPECT_EQ(state_->model_manager->get_microphone_device(), std::nullopt);
  EXPECT_TRUE(microphones().front().checked);
  changed = payloads("microphone-device-changed");
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[1]["selected_device_id"], "microphone::default");

  // A choice whose announcement cannot list the devices stays stored, with an error line.
  audio_->set_listing_error("gone");
  menu_event_handler(app_, state_, "microphone::device::USB Desk");
  // The choice is stored even though the listing failed, so the failure costs only the
  // announcement: the count below stays at 2.
  EXPECT_EQ(state_->model_manager->get_microphone_device(), "USB Desk");
  EXPECT_TRUE(logged("Failed to set microphone device: Failed to enumerate input devices: gone"));
  EXPECT_EQ(payloads("microphone-device-changed").size(), 2u);
  // The menu is built again all the same: it drops what the click showed and says why.
  EXPECT_EQ(microphones(),
            (std::vector<MenuEntry>{MenuEntry{MenuEntryKind::Item, "microphone-unavailable",
                                              "Unable to load microphones", false}}));
}

TEST_F(StatusBar, AMicrophoneChoiceThatCannotBeSavedHoldsAndIsLogged) {
  ASSERT_TRUE(audio_->add_wav_device("USB Desk", dir_ / "mic.wav"));
  build_icon();
  testing::SmallDisk disk(64 * 1024);
  for (const auto& fault : testing::save_faults(disk)) {
    SCOPED_TRACE(fault.name);
    if (fault.needs_disk && !disk.available()) GTEST_SKIP() << disk.why();
    // The folder is spoilt only after the icon was built, so setup itself runs on a working
    // folder. The matching mend at the end of the loop restores it for the next fault.
    fault.spoil(dir_.path());
    // The device comes first and the default second, so both clicks change the choice, and every
    // fault starts again from the system default.
    for (const char* id : {"microphone::device::USB Desk", "microphone::default"}) {
      SCOPED_TRACE(id);
      const std::string line = "Failed to set microphone device: Couldn't save the settings to " +
                               (dir_ / "config.json").string() + ": ";
      // Lines from earlier rounds stay in the log and both ids share this prefix, so the check is
      // for exactly one more line: 0 becomes 1 for the first click, then 1 becomes 2 for the
      // second.
      const auto before = log_.starting_with(line).size();
      ASSERT_TRUE(bar_->select(kTrayId, id));
      const auto errors = log_.starting_with(line);
      ASSERT_EQ(errors.size(), before + 1);
      EXPECT_EQ(errors.back().level, log::Level::Error);
      EXPECT_NE(errors.back().message.find(fault.reason), std::string::npos)
          << errors.back().message;
      // The choice holds for this run: stored in memory, shown in the menu, told to the pages.
      const bool device = std::string_view(id) != "microphone::default";
      EXPECT_EQ(state_->model_manager->get_microphone_device(),
                device ? std::optional<std::string>("USB Desk") : std::nullopt);
      EXPECT_EQ(payloads("microphone-device-changed").back()["selected_device_id"], id);
    }
    fault.mend(dir_.path());
  }
}

TEST_F(StatusBar, AMicrophoneListThatComesLateReachesTheMenuAndThePages) {
  // Set before the icon is built, so that the first menu holds only the disabled placeholder.
  audio_->set_listing_error("The audio system is still starting");
  build_icon();
  ASSERT_EQ(microphones().size(), 1u);
  EXPECT_EQ(microphones()[0].id, "microphone-unavailable");

  // The audio system has started: it says so from a thread of its own.
  audio_->set_listing_error(std::nullopt);
  // The listing error is cleared first, since the announcement leads to a new listing. Joining the
  // thread before drain() makes sure the announcement has been made by the time the pending work
  // is run.
  std::thread([this] { audio_->announce_devices_changed(); }).join();
  drain();
  EXPECT_EQ(microphones(), (std::vector<MenuEntry>{
                               check("microphone::default", "System default (Mic)", true, true),
                               check("microphone::device::Mic", "Mic", true, false)}));
  auto changed = payloads("microphone-device-changed");
  // One announcement from the audio system gives one event. The choice it names is the default, as
  // nothing was stored.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["selected_device_id"], "microphone::default");
}

TEST_F(StatusBar, OpenAndCheckForUpdatesShowTheSettingsWindow) {
  // Created hidden, so that a visible window later can only be the work of the menu item.
  ASSERT_TRUE(shell_->create_window({.label = "main", .url = "index.html", .visible = false}));
  build_icon();
  ASSERT_TRUE(bar_->select(kTrayId, "open"));
  EXPECT_TRUE(shell_->window("main")->visible);
  EXPECT_TRUE(logged("Main window shown via tray menu"));
  // Hidden again, so the update item has to show the window itself.
  ASSERT_TRUE(shell_->hide("main"));

  bool visible_when_asked = false;
  // Visibility is sampled at the moment of the event, because looking after the click could not
  // tell which came first. The observer refers to a local variable, so it is removed as soon as
  // the click is done.
  shell_->set_emit_observer([&](const platform::EmittedEvent& e) {
    if (e.name == "check-for-updates") visible_when_asked = shell_->window("main")->visible;
  });
  ASSERT_TRUE(bar_->select(kTrayId, "check_updates"));
  shell_->set_emit_observer(nullptr);
  EXPECT_TRUE(visible_when_asked) << "the window is shown before the update check is asked for";
  EXPECT_EQ(payloads("check-for-updates"), std::vector<Json>{Json(nullptr)});
  EXPECT_TRUE(logged("Main window shown via tray update check"));
  EXPECT_TRUE(logged("Check for updates triggered from tray menu"));

  // Ids that are no item of the menu change nothing.
  const auto events = shell_->emitted().size();
  // Ids are matched exactly: "Toggle" differs from the real id only in its capital letter and must
  // not switch anything.
  for (const char* id : {"microphone-unavailable", "microphone-submenu", "Toggle", ""}) {
    menu_event_handler(app_, state_, id);
  }
  EXPECT_EQ(shell_->emitted().size(), events);
  EXPECT_EQ(*call("get_app_enabled"), Json(true));
}

TEST_F(StatusBar, ARefusedMenuKeepsTheOldOneAndTheTooltipStillChanges) {
  build_icon();
  // Armed after the icon is built, so the first menu goes in and only the rebuild caused by the
  // toggle is refused.
  bar_->fail_menus("out of resources");
  ASSERT_TRUE(bar_->select(kTrayId, "toggle"));
  EXPECT_TRUE(logged("Failed to rebuild tray menu: out of resources"));
  // The old text stays although the program is now disabled. The state and the tooltip do not
  // depend on the menu being accepted.
  EXPECT_EQ(icon().menu[1].text, "Disable Quelvo");
  EXPECT_EQ(icon().tooltip, "Quelvo \u2014 Disabled");
  EXPECT_EQ(*call("get_app_enabled"), Json(false));
}

TEST_F(StatusBar, WithoutTheIconTheToggleStillSwitches) {
  // build_icon() is left out here, so there is no icon to update. The switch, its event and its
  // log line must come through regardless.
  menu_event_handler(app_, state_, "toggle");
  EXPECT_TRUE(logged("Tray 'main' not found"));
  EXPECT_EQ(*call("get_app_enabled"), Json(false));
  EXPECT_EQ(payloads("app-enabled-changed"), std::vector<Json>{Json(false)});
  EXPECT_TRUE(logged("Quelvo disabled"));
}

TEST(TrayIcon, OnlyAn8BitRgbaPngHeaderIsTaken) {
  auto png = tray_icon_png();
  std::vector<std::uint8_t> good(png.begin(), png.end());
  // Changes one byte in a copy, so every case starts from the same good image and has a single
  // defect.
  auto with = [&](std::size_t at, std::uint8_t value) {
    auto copy = good;
    copy[at] = value;
    return copy;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  // The offsets follow the PNG layout: bytes 0 to 7 are the signature, with 'P' at 1; the IHDR
  // type starts at 12, the width at 16 and the height at 20; the bit depth is at 24 and the colour
  // type at 25. Cutting at 20 bytes therefore loses the height, and colour type 2 is RGB without
  // alpha.
  const Case cases[] = {
      {"not a PNG", with(1, 'X'), "the icon image is not a PNG"},
      {"cut short", std::vector<std::uint8_t>(good.begin(), good.begin() + 20),
       "the icon image is not a PNG"},
      {"no header chunk", with(12, 'X'), "the icon image has no PNG header"},
      {"16-bit", with(24, 16), "the icon image is not 8-bit RGBA"},
      {"RGB without alpha", with(25, 2), "the icon image is not 8-bit RGBA"},
  };
  for (const auto& c : cases) {
    auto r = decode_rgba_png_header(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

// The settings page's microphone choice.
class MicrophoneChoice : public StatusBar {
 protected:
  // Takes the route of the settings page and hands back the raw result, so that tests can check
  // refusals as well.
  Result<Json> choose(std::string id) {
    return call("set_microphone_device", {{"deviceId", std::move(id)}});
  }
};

TEST_F(MicrophoneChoice, StoresOnlyIdsOfTheListAndAnnouncesTheNewState) {
  ASSERT_TRUE(audio_->add_wav_device("USB Desk", dir_ / "mic.wav"));
  build_icon();
  struct Case {
    const char* id;
    // The cases share one fixture and build on each other. A refused id leaves what the case
    // before it stored: nothing after the default was chosen, and "Mic" for the last two, where
    // one id has the wrong case and the other lacks the prefix.
    std::optional<std::string> stored;  // after the call
    const char* error;                  // none: accepted
  };
  const Case cases[] = {
      {"microphone::device::USB Desk", "USB Desk", nullptr},
      {"microphone::default", std::nullopt, nullptr},
      {"microphone::device::Unplugged", std::nullopt, "Microphone device not found"},
      {"microphone::device::Mic", "Mic", nullptr},
      {"microphone::device::mic", "Mic", "Microphone device not found"},
      {"USB Desk", "Mic", "Microphone device not found"},
  };
  // Counts the accepted choices so far. An accepted one must add exactly one event, a refused one
  // none.
  std::size_t announced = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = choose(c.id);
    EXPECT_EQ(state_->model_manager->get_microphone_device(), c.stored);
    auto changed = payloads("microphone-device-changed");
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(changed.size(), announced);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["selected_device_id"], c.id);
    ASSERT_EQ(changed.size(), ++announced);
    // The page that made the call and the pages that listen receive the same state.
    EXPECT_EQ(changed.back(), *r);
    // The menu shows the same choice.
    for (const auto& m : microphones()) EXPECT_EQ(m.checked, m.id == c.id) << m.id;
  }
}

TEST_F(MicrophoneChoice, AStoredDeviceThatIsMissingCanBeChosenAgain) {
  state_->model_manager->set_microphone_device("Gone");
  // Accepted because a stored device stays in the list while it is missing. A missing device that
  // is not stored, like Unplugged in the test above, is refused.
  auto r = choose("microphone::device::Gone");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(state_->model_manager->get_microphone_device(), "Gone");
  // Index 1 is the stored device: it follows the system default and sorts before Mic.
  EXPECT_EQ((*r)["devices"][1]["detail"], "Unavailable");
}

TEST_F(MicrophoneChoice, AnErrorLeavesTheStoredChoiceUnchanged) {
  ASSERT_TRUE(audio_->add_wav_device("USB Desk", dir_ / "mic.wav"));
  build_icon();
  // Listing fails at once, or only for the list of the new choice (after the current list).
  for (int listings_first : {0, 1}) {
    SCOPED_TRACE(listings_first);
    audio_->set_listing_error("the sound server is gone", listings_first);
    auto r = choose("microphone::device::USB Desk");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to enumerate input devices: the sound server is gone");
    // This differs from a click in the menu, which keeps the new choice when the listing fails.
    // Here the caller gets the error, and neither the store, the pages nor the menu changes.
    EXPECT_EQ(state_->model_manager->get_microphone_device(), std::nullopt);
    EXPECT_TRUE(payloads("microphone-device-changed").empty());
    EXPECT_EQ(icon().menus_set, 0);
  }
  // With the error cleared the same call succeeds, so the failed attempts left nothing behind that
  // blocks it.
  audio_->set_listing_error(std::nullopt);
  ASSERT_TRUE(choose("microphone::device::USB Desk"));
  EXPECT_EQ(state_->model_manager->get_microphone_device(), "USB Desk");
}

}  // namespace
}  // namespace quelvo
