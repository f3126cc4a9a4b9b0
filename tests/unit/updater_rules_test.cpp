#include <gtest/gtest.h>

#include "updater/updater.h"

namespace quelvo::updater {
namespace {

TEST(UpdaterSettings, OnlyHttpsEndpointsUnlessInsecureTransportIsAllowed) {
  const std::string refusal =
      "The configured updater endpoint must use a secure protocol like `https`.";
  struct Case {
    std::vector<std::string> endpoints;
    bool insecure;
    bool accepted;
  };
  for (const auto& c : {Case{{"https://updates.example/a"}, false, true},
                        Case{{"http://updates.example/a"}, false, false},
                        Case{{"https://a.example/x", "HTTPS://b.example/x"}, false, false},
                        Case{{"ftp://updates.example/a"}, false, false},
                        Case{{"http://updates.example/a"}, true, true}, Case{{}, false, true}}) {
    Settings s;
    s.endpoints = c.endpoints;
    s.dangerous_insecure_transport_protocol = c.insecure;
    auto st = validate_settings(s);
    EXPECT_EQ(st.has_value(), c.accepted) << c.endpoints.size() << " " << c.insecure;
    if (!c.accepted) {
      EXPECT_EQ(st.error(), refusal);
    }
  }
  EXPECT_TRUE(validate_settings(configured_settings())) << "the deployment endpoint is https";
}

TEST(UpdaterSettings, DeploymentKeyHasTheMinisignPublicKeyForm) {
  auto s = configured_settings();
  EXPECT_EQ(s.pubkey.size(), 152u);
  ASSERT_EQ(s.endpoints.size(), 1u);
  EXPECT_TRUE(s.endpoints[0].ends_with("/api/updates/{{target}}/{{arch}}/{{current_version}}"));
}

TEST(UpdaterPlaceholders, BothSpellingsAreReplaced) {
  const Target t{"linux", "x86_64", "tar.gz"};
  EXPECT_EQ(
      fill_placeholders("https://u.example/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}",
                        "0.5.9", t),
      "https://u.example/linux/x86_64/0.5.9/tar.gz");
  EXPECT_EQ(
      fill_placeholders("https://u.example/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/"
                        "%7B%7Bcurrent_version%7D%7D/%7B%7Bbundle_type%7D%7D?v={{current_version}}",
                        "0.5.9", t),
      "https://u.example/linux/x86_64/0.5.9/tar.gz?v=0.5.9");
  EXPECT_EQ(build_target().os, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(build_target().arch, "x86_64");
#elif defined(__aarch64__)
  EXPECT_EQ(build_target().arch, "aarch64");
#endif
}

TEST(UpdaterVersions, SemanticVersionOrder) {
  // Each version is lower than the next one.
  const char* ascending[] = {"0.5.8",      "0.5.9-alpha",  "0.5.9-alpha.1", "0.5.9-alpha.beta",
                             "0.5.9-beta", "0.5.9-beta.2", "0.5.9-beta.11", "0.5.9-rc.1",
                             "0.5.9",      "0.5.10",       "0.10.0",        "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_version(ascending[i]), b = parse_version(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(compare_versions(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare_versions(*b, *a), 0) << ascending[i + 1] << " > " << ascending[i];
    EXPECT_EQ(compare_versions(*a, *a), 0) << ascending[i];
  }
  EXPECT_EQ(compare_versions(*parse_version("0.5.9+build.7"), *parse_version("0.5.9")), 0);
  for (const char* bad :
       {"", "0.5", "0.5.9.1", "v0.5.9", "01.5.9", "0.5.9-", "0.5.x", "0.5.9-a..b"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace quelvo::updater
