// The embedded page assets: exact bytes of the front-end build, the request fallbacks, content
// types, damaged streams, and the inline hashes that each page's policy lists.
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <stdlib.h>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "platform/assets.h"
#include "platform/shell.h"

namespace quelvo::platform {
namespace {

std::string dist_file(const std::string& relative) {
  std::ifstream in(std::string(QUELVO_DIST_DIR) + "/" + relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> brotli(std::string_view data) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

TEST(PageAssets, EveryFileOfTheFrontEndBuildComesBackByteForByte) {
  const auto& table = embedded_assets();
  std::size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(QUELVO_DIST_DIR)) {
    if (!e.is_regular_file()) continue;
    auto relative = std::filesystem::relative(e.path(), QUELVO_DIST_DIR).generic_string();
    SCOPED_TRACE(relative);
    auto got = table.get("/" + relative);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, dist_file(relative));
    ++files;
  }
  EXPECT_EQ(files, table.entries().size());
  for (const char* page :
       {"/index.html", "/overlay.html", "/result-overlay.html", "/shell/page-api.js"}) {
    EXPECT_TRUE(table.get(page)) << page;
  }
  EXPECT_FALSE(table.get("/missing.html"));
  EXPECT_FALSE(table.get("index.html"));  // lookup is by exact request path
}

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The settings page links the four icons, and each is in the table at the size it is linked as.
TEST(PageAssets, TheSettingsPageLinksItsIconsAtTheirSizes) {
  const auto& table = embedded_assets();
  auto page = table.get("/index.html");
  ASSERT_TRUE(page);
  const std::pair<const char*, std::uint32_t> pngs[] = {
      {"/favicon-16x16.png", 16}, {"/favicon-32x32.png", 32}, {"/apple-touch-icon.png", 180}};
  for (auto [path, edge] : pngs) {
    SCOPED_TRACE(path);
    EXPECT_NE(page->find(fmt::format("href=\"{}\"", path)), std::string::npos);
    auto png = table.get(path);
    ASSERT_TRUE(png && png->size() > 24);
    EXPECT_EQ(png->substr(1, 3), "PNG");
    EXPECT_EQ(big_endian(*png, 16), edge);  // IHDR width
    EXPECT_EQ(big_endian(*png, 20), edge);  // IHDR height
  }
  EXPECT_NE(page->find("rel=\"apple-touch-icon\" sizes=\"180x180\""), std::string::npos);
  EXPECT_NE(page->find("type=\"image/x-icon\" href=\"/favicon.ico\""), std::string::npos);
  auto ico = table.get("/favicon.ico");
  ASSERT_TRUE(ico && ico->size() > 6 + 3 * 16);
  EXPECT_EQ(ico->substr(0, 6), std::string("\0\0\1\0\3\0", 6));  // an icon file of 3 images
  std::vector<int> edges;
  for (int i = 0; i < 3; ++i) edges.push_back(static_cast<unsigned char>((*ico)[6 + 16 * i]));
  EXPECT_EQ(edges, (std::vector<int>{16, 32, 48}));
}

TEST(PageAssets, RequestsFallBackAsThePagesExpect) {
  const auto& table = embedded_assets();
  struct Case {
    std::string request, answered;
    bool fell_back;
  };
  const Case cases[] = {
      {"/", "/index.html", false},
      {"/index.html", "/index.html", false},
      {"/overlay", "/overlay.html", false},
      {"/result-overlay", "/result-overlay.html", false},
      {"/assets/", "/index.html", true},  // "/assets/index.html" does not exist
      {"/no/such/page", "/index.html", true},
      {"/shell/page-api.js", "/shell/page-api.js", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto served = serve(table, c.request);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->path, c.answered);
    EXPECT_EQ(served->fell_back, c.fell_back);
    EXPECT_EQ(served->body, *table.get(c.answered));
  }
}

TEST(PageAssets, ContentTypesFollowTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},      {"/assets/main.js", "text/javascript"},
      {"/assets/index.css", "text/css"}, {"/favicon-32x32.png", "image/png"},
      {"/favicon.ico", "image/x-icon"},  {"/data.bin", "application/octet-stream"},
  };
  for (auto [path, type] : cases) EXPECT_EQ(mime_type_for(path), type) << path;
}

TEST(PageAssets, ADamagedOrCutStreamCountsAsNotFound) {
  std::string big(20000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  auto good = brotli(big);
  auto cut = good;
  cut.resize(cut.size() / 2);
  auto damaged = good;
  damaged[damaged.size() / 2] ^= 0x5a;
  const AssetEntry entries[] = {
      {"/good", good, {}}, {"/cut", cut, {}}, {"/damaged", damaged, {}}, {"/index.html", cut, {}}};
  AssetTable table{entries};
  EXPECT_EQ(table.get("/good"), big);
  EXPECT_FALSE(table.get("/cut"));
  EXPECT_FALSE(table.get("/damaged"));
  // Not even the main page decodes: nothing answers.
  EXPECT_FALSE(serve(table, "/damaged"));
}

TEST(PageAssets, EachPageListsTheHashesOfItsOwnInlineScriptsAndStyles) {
  const auto& table = embedded_assets();
  // The overlay pages carry one inline style and one inline script; the settings page none.
  EXPECT_EQ(table.policy_hashes("/overlay.html").size(), 2u);
  EXPECT_EQ(table.policy_hashes("/result-overlay.html").size(), 2u);
  EXPECT_TRUE(table.policy_hashes("/index.html").empty());
  for (const auto& h : table.policy_hashes("/overlay.html")) {
    EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("'") && h.size() == 53) << h;
  }
  std::vector<std::string> hashes{"'sha256-a'", "'sha256-b'"};
  std::vector<std::string> connect{"https://analytics.example"};
  EXPECT_EQ(content_security_policy("quelvo://app", hashes, connect),
            "default-src quelvo://app; script-src quelvo://app 'sha256-a' 'sha256-b'; "
            "style-src quelvo://app 'sha256-a' 'sha256-b'; img-src quelvo://app data:; "
            "font-src quelvo://app; connect-src quelvo://app https://analytics.example; "
            "object-src 'none'; base-uri 'none'; form-action 'none'");
}

TEST(PageAssets, ThePagesAreServedAsTheFrontEndBuildWroteThemAndTheStateAsAScriptOfItsOwn) {
  PageContext pages;
  pages.assets = &embedded_assets();
  pages.document_state = [] { return std::string(R"({"onboarding_completed":true})"); };
  for (const char* page : {"index.html", "overlay.html", "result-overlay.html"}) {
    SCOPED_TRACE(page);
    auto served = serve_page_request(pages, fmt::format("/{}", page));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, dist_file(page));
    EXPECT_EQ(served->mime_type, "text/html");
  }
  auto state = serve_page_request(pages, kPageStateAsset);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->body, "window.__QUELVO_PAGE_STATE__ = {\"onboarding_completed\":true};\n");
  EXPECT_EQ(state->mime_type, "text/javascript");
  // The settings page loads the state before its module script runs: a classic script in the
  // head, ahead of the module.
  const std::string index = dist_file("index.html");
  auto state_at = index.find(fmt::format("<script src=\"{}\"></script>", kPageStateAsset));
  ASSERT_NE(state_at, std::string::npos);
  EXPECT_LT(state_at, index.find("</head>"));
  EXPECT_LT(state_at, index.find("<script type=\"module\""));
  // Without a state (a context of the tests) the script still answers, with an empty one.
  pages.document_state = nullptr;
  EXPECT_EQ(serve_page_request(pages, kPageStateAsset)->body,
            "window.__QUELVO_PAGE_STATE__ = {};\n");
}

TEST(PageAssets, TheDesktopFontReachesThePagesAsOneCssStringWhateverItsName) {
  struct Case {
    std::string family, css;
  };
  const Case cases[] = {
      {"Cantarell", R"(:root { --desktop-font: "Cantarell"; })"},
      {"Noto Sans CJK JP", R"(:root { --desktop-font: "Noto Sans CJK JP"; })"},
      // A name cannot end the string or the rule early.
      {R"(Evil"; } body { display: none; } :root { --x: ")",
       R"(:root { --desktop-font: "Evil\"; } body { display: none; } :root { --x: \""; })"},
      {"Back\\slash\nline", R"(:root { --desktop-font: "Back\\slash line"; })"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_font_css(c.family), c.css) << c.family;
}

TEST(PageAssets, AFolderOfPagesAnswersWithTheSameFallbacksAndNothingOutsideIt) {
  std::string base_name = (std::filesystem::temp_directory_path() / "quelvo-pages-XXXXXX").string();
  ASSERT_NE(mkdtemp(base_name.data()), nullptr);
  const std::filesystem::path base = base_name, folder = base / "pages";
  std::filesystem::create_directories(folder / "assets");
  auto write = [&](const std::string& name, const std::string& body) {
    std::ofstream(folder / name, std::ios::binary) << body;
  };
  write("index.html", "<main>");
  write("overlay.html", "<overlay>");
  write("assets/a.js", "js");
  std::ofstream(base / "outside.html") << "secret";
  struct Case {
    std::string request, path, body;
    bool fell_back;
  };
  for (const auto& c : {Case{"/", "/index.html", "<main>", false},
                        Case{"/assets/a.js", "/assets/a.js", "js", false},
                        Case{"/overlay", "/overlay.html", "<overlay>", false},
                        Case{"/nothing/here", "/index.html", "<main>", true}}) {
    auto served = serve_folder(folder, c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->path, c.path) << c.request;
    EXPECT_EQ(served->body, c.body) << c.request;
    EXPECT_EQ(served->fell_back, c.fell_back) << c.request;
  }
  EXPECT_EQ(serve_folder(folder, "/assets/a.js")->mime_type, "text/javascript");
  EXPECT_FALSE(serve_folder(folder, "/../outside.html"));
  EXPECT_FALSE(serve_folder(folder, "/assets/../../outside.html"));
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace quelvo::platform
