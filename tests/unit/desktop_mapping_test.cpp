// How the Linux desktop's own terms map onto the platform's: AT-SPI roles onto role names, and
// X window classes onto desktop-file ids.
#include <gtest/gtest.h>

#include <limits>

#include "platform/linux/linux_desktop.h"
#include "testing/temp_dir.h"

namespace quelvo::platform {
namespace {

TEST(AxRoleFor, TextRolesAreInputsOnlyWhenEditable) {
  struct Case {
    AtspiRole role;
    bool editable, multi_line;
    const char* expected;
  };
  const Case cases[] = {
      {ATSPI_ROLE_TEXT, true, false, "AXTextField"},  // GtkEntry
      {ATSPI_ROLE_TEXT, true, true, "AXTextArea"},    // GtkTextView
      {ATSPI_ROLE_ENTRY, true, false, "AXTextField"},
      {ATSPI_ROLE_PASSWORD_TEXT, true, false, "AXTextField"},
      {ATSPI_ROLE_TEXT, false, true, "AXStaticText"},  // a read-only text view
      {ATSPI_ROLE_TERMINAL, false, true, "AXTextArea"},
      {ATSPI_ROLE_COMBO_BOX, true, false, "AXComboBox"},
      {ATSPI_ROLE_COMBO_BOX, false, false, "AXPopUpButton"},
      {ATSPI_ROLE_DOCUMENT_WEB, false, false, "AXWebArea"},
      {ATSPI_ROLE_SECTION, true, false, "AXGroup"},
      {ATSPI_ROLE_LABEL, false, false, "AXStaticText"},
      {ATSPI_ROLE_PUSH_BUTTON, false, false, "AXPushButton"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ax_role_for(c.role, c.editable, c.multi_line), c.expected)
        << atspi_role_get_name(c.role) << " editable=" << c.editable;
  }
}

TEST(DesktopEntries, AWindowClassFindsItsDesktopFileId) {
  testing::TempDir home, system;
  auto write = [](const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    testing::write_text(path, text);
  };
  write(home / "applications/org.example.Editor.desktop",
        "[Desktop Entry]\nName=Editor\nStartupWMClass=Big-editor\n[Desktop Action new]\nName=No\n");
  // The same id in a later folder is ignored; a hidden entry hides it there too.
  write(system / "applications/org.example.Editor.desktop", "[Desktop Entry]\nName=Other\n");
  write(home / "applications/gone.desktop", "[Desktop Entry]\nName=Gone\nHidden=true\n");
  write(system / "applications/gone.desktop", "[Desktop Entry]\nName=Gone too\n");
  write(system / "applications/kde/konsole.desktop", "[Desktop Entry]\nName=Konsole\n");
  write(system / "applications/firefox.desktop", "[Desktop Entry]\nName=Firefox\n");
  write(system / "applications/notes.txt", "[Desktop Entry]\nName=Not an entry\n");

  auto entries = read_desktop_entries({home.path(), system.path()});
  ASSERT_EQ(entries.size(), 3u);
  struct Case {
    const char *instance, *klass, *id;
  };
  const Case cases[] = {
      {"big-editor", "Big-editor", "org.example.Editor"},  // StartupWMClass
      {"Navigator", "firefox", "firefox"},                 // the id is the class
      {"firefox", "Firefox", "firefox"},                   // ignoring case
      {"kde-konsole", "Konsole", "kde-konsole"},           // a sub-folder joins the id with '-'
      {"gone", "Gone", nullptr},
      {"unknown", "Unknown", nullptr},
  };
  for (const auto& c : cases) {
    const DesktopEntry* e = match_desktop_entry(entries, c.instance, c.klass);
    EXPECT_EQ(e ? std::optional<std::string>(e->id) : std::nullopt,
              c.id ? std::optional<std::string>(c.id) : std::nullopt)
        << c.klass;
  }
  EXPECT_EQ(match_desktop_entry(entries, "big-editor", "Big-editor")->name, "Editor");
}

TEST(ShapeSpans, RowsOfThePixelsWhoseCentresLieInside) {
  using Spans = std::vector<PixelSpan>;
  struct Case {
    std::vector<RoundedRect> shape;
    Spans expected;
  };
  const Case cases[] = {
      // Square corners: whole rows.
      {{{{2, 1, 3, 2}, 0}}, {{1, 2, 5}, {2, 2, 5}}},
      // Fractional edges: only pixels whose centre lies inside.
      {{{{0.6, 0.4, 2, 1.2}, 0}}, {{0, 1, 3}, {1, 1, 3}}},
      // A circle of 6: its top and bottom rows are cut in by its curve.
      {{{{0, 0, 6, 6}, 3}}, {{0, 1, 5}, {1, 0, 6}, {2, 0, 6}, {3, 0, 6}, {4, 0, 6}, {5, 1, 5}}},
      // A radius beyond half the height is that half: fully curved ends.
      {{{{0, 0, 10, 4}, 9}}, {{0, 1, 9}, {1, 0, 10}, {2, 0, 10}, {3, 1, 9}}},
      // Two rectangles give their rows one after the other; an empty one gives none.
      {{{{0, 0, 2, 1}, 0}, {{5, 5, 0, 0}, 0}, {{4, 0, 1, 1}, 0}}, {{0, 0, 2}, {0, 4, 5}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shape_spans(c.shape, {100, 100}), c.expected) << c.shape.front().rect.width;
  }
}

TEST(ShapeSpans, OnlyTheWindowsOwnPixelsAreShapedWhateverTheRectanglesSay) {
  using Spans = std::vector<PixelSpan>;
  constexpr double kHuge = 1e308, kInf = std::numeric_limits<double>::infinity();
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  const Size window{4, 3};
  const Spans whole{{0, 0, 4}, {1, 0, 4}, {2, 0, 4}};
  struct Case {
    const char* what;
    RoundedRect rect;
    Spans expected;
  };
  const Case cases[] = {
      {"ten million rows tall", {{0, 0, 4, 1e7}, 0}, whole},
      {"ten million columns wide, from far left", {{-5e6, 1, 1e7, 1}, 0}, {{1, 0, 4}}},
      {"cut at the bottom right", {{2, 2, 10, 10}, 0}, {{2, 2, 4}}},
      {"a huge radius keeps the cut rows' own curve",
       {{0, -1, 4, 4}, kHuge},
       {{0, 0, 4}, {1, 0, 4}, {2, 1, 3}}},
      {"below the window", {{0, 1e7, 4, 1}, 0}, {}},
      {"far below the window", {{0, kHuge, 4, 1}, 0}, {}},
      {"from far above to past the bottom", {{-1e300, -kHuge, 2e300, kHuge * 1.5}, 0}, whole},
      {"an edge past the largest number", {{kHuge, kHuge, kHuge, kHuge}, 0}, {}},
      {"an infinite size", {{0, 0, kInf, kInf}, 0}, {}},
      {"not a number", {{kNan, 0, 4, 3}, 0}, {}},
      {"an infinite radius", {{0, 0, 4, 3}, kInf}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shape_spans({c.rect}, window), c.expected) << c.what;
  }
}

TEST(ClipRect, TheRectangleInsideTheWindow) {
  const Size window{10, 8};
  struct Case {
    WindowRect rect, expected;
  };
  const Case cases[] = {
      {{2, 3, 4, 2}, {2, 3, 4, 2}},
      {{-5, -5, 1e308, 1e308}, {0, 0, 10, 8}},
      {{1e300, 1e300, 1, 1}, {10, 8, 0, 0}},
      {{1e308, 0, 1e308, 1}, {}},  // its right edge is past the largest number
      {{std::numeric_limits<double>::infinity(), 0, 1, 1}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clip_rect(c.rect, window), c.expected) << c.rect.x << "," << c.rect.y;
  }
}

}  // namespace
}  // namespace quelvo::platform
