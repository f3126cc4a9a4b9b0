// How the Linux desktop's own terms map onto the platform's: AT-SPI roles onto role names, and
// X window classes onto desktop-file ids.
#include <gtest/gtest.h>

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
    EXPECT_EQ(shape_spans(c.shape), c.expected) << c.shape.front().rect.width;
  }
}

}  // namespace
}  // namespace quelvo::platform
