/*
 * Checks the rules an update passes on its way to an install: which endpoints the settings may
 * name, how an endpoint's placeholders are filled, how versions are ordered and which update may
 * be claimed. The settings and claim tests run tables of cases and compare the exact error texts,
 * so a changed message has to be changed here too. LastOffer is the part with state: remember
 * takes the result of each check in order, and claim then matches the page's handle against what
 * was kept and against the running version.
 */
#include <gtest/gtest.h>

#include <optional>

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
  // A single refused endpoint refuses the whole list: in the third case the first address is fine,
  // but the second spells its scheme in capitals, which does not count as https. An empty list
  // passes, and the insecure flag lets http through.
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
  // Only the length is checked, so a key that was cut short or gained a line break fails here.
  EXPECT_EQ(s.pubkey.size(), 152u);
  ASSERT_EQ(s.endpoints.size(), 1u);
  // The placeholders must still stand in the configured address, because fill_placeholders puts
  // the values in later.
  EXPECT_TRUE(s.endpoints[0].ends_with("/api/updates/{{target}}/{{arch}}/{{current_version}}"));
}

TEST(UpdaterPlaceholders, BothSpellingsAreReplaced) {
  const Target t{"linux", "x86_64", "tar.gz"};
  EXPECT_EQ(
      fill_placeholders("https://u.example/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}",
                        "0.5.9", t),
      "https://u.example/linux/x86_64/0.5.9/tar.gz");
  // %7B and %7D are the percent-encoded braces. The query at the end uses plain ones, so both
  // spellings must work within one address.
  EXPECT_EQ(
      fill_placeholders("https://u.example/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/"
                        "%7B%7Bcurrent_version%7D%7D/%7B%7Bbundle_type%7D%7D?v={{current_version}}",
                        "0.5.9", t),
      "https://u.example/linux/x86_64/0.5.9/tar.gz?v=0.5.9");
  // The build target is fixed at compile time, so the expected architecture is chosen by the
  // preprocessor as well.
  EXPECT_EQ(build_target().os, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(build_target().arch, "x86_64");
#elif defined(__aarch64__)
  EXPECT_EQ(build_target().arch, "aarch64");
#endif
}

// The list follows semantic versioning: a pre-release comes before its release, a longer
// pre-release after its own prefix, and a number before a word (alpha.1, alpha.beta). Numbers
// compare by value, so beta.2 is below beta.11 and 0.5.9 below 0.5.10, where a text comparison
// would turn both around.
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
  // Build metadata after the plus sign has no part in the order, so the two are equal.
  EXPECT_EQ(compare_versions(*parse_version("0.5.9+build.7"), *parse_version("0.5.9")), 0);
  for (const char* bad :
       {"", "0.5", "0.5.9.1", "v0.5.9", "01.5.9", "0.5.9-", "0.5.x", "0.5.9-a..b"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

// An install takes only the update that the last check offered, by the version the page names,
// with the check's own address and signature, and only when it is newer than the running one.
TEST(LastOffer, OnlyTheLastOfferAboveTheRunningVersionIsClaimed) {
  Update offered;
  offered.version = "0.6.0";
  offered.url = "https://updates.example/quelvo-0.6.0.tar.gz";
  offered.signature = "c2lnbmF0dXJl";
  Update same = offered;
  same.version = "0.5.9";
  Update older = offered;
  older.version = "0.5.0";
  // The handle names the offered version but another address and signature. The claim succeeds and
  // must return the values of the check, not these.
  const util::Json forged = {{"version", "0.6.0"},
                             {"downloadUrl", "https://elsewhere.example/old.tar.gz"},
                             {"signature", "b2xk"}};
  struct Case {
    const char* name;
    // An empty list means that no check ran, while a nullopt entry is a check that found no
    // update.
    std::vector<std::optional<Update>> checks;  // what each check offered, in order
    util::Json handle;
    std::string error;  // empty: the offered update is claimed
  };
  const Case cases[] = {
      {"the offer", {offered}, {{"version", "0.6.0"}}, ""},
      {"another address and signature in the handle", {offered}, forged, ""},
      {"no check yet", {}, {{"version", "0.6.0"}},
       "version 0.6.0 was not offered by the last update check"},
      {"an older version than offered", {offered}, {{"version", "0.5.0"}},
       "version 0.5.0 was not offered by the last update check"},
      {"a later check offered nothing", {offered, std::nullopt}, {{"version", "0.6.0"}},
       "version 0.6.0 was not offered by the last update check"},
      {"the running version", {same}, {{"version", "0.5.9"}},
       "version 0.5.9 is not newer than the running version 0.5.9"},
      {"an older version than the running one", {older}, {{"version", "0.5.0"}},
       "version 0.5.0 is not newer than the running version 0.5.9"},
      {"no version", {offered}, {{"downloadUrl", offered.url}},
       "the update handle has no `version`"},
      {"not an object", {offered}, "0.6.0", "the update handle has no `version`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LastOffer offer;
    // Each call replaces what the one before it left, so a nullopt after an offer withdraws that
    // offer.
    for (const auto& checked : c.checks) offer.remember(checked);
    // The match with the offer is tested before the running version: 0.5.0 is also below 0.5.9,
    // but with 0.6.0 on offer the error says it was not offered.
    auto claimed = offer.claim(c.handle, "0.5.9");
    if (!c.error.empty()) {
      ASSERT_FALSE(claimed);
      EXPECT_EQ(claimed.error(), c.error);
      continue;
    }
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_EQ(claimed->version, offered.version);
    EXPECT_EQ(claimed->url, offered.url);
    EXPECT_EQ(claimed->signature, offered.signature);
  }
}

}  // namespace
}  // namespace quelvo::updater
