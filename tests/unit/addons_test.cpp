// The shell's add-ons on the virtual desktop: the opener's scope, the permissions, restart and
// message dialogs, and their place in the platform.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/virtual/virtual_addons.h"
#include "platform/virtual/virtual_audio.h"
#include "platform/virtual/virtual_desktop.h"

namespace quelvo::platform {
namespace {

class Addons : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = create("virtual");
    // A fatal failure in SetUp() keeps the test body from running, so the tests use p_ without
    // checking it.
    ASSERT_TRUE(created);
    p_ = *created;
  }
  // Gives a null pointer when the facility is not of the type asked for, so each test asserts its
  // pointers before using them.
  template <typename T>
  std::shared_ptr<T> as(const auto& facility) {
    return std::dynamic_pointer_cast<T>(facility);
  }
  std::shared_ptr<Platform> p_;
};

// The whole text has to match, from its first character to its last: "a*" refuses "ba" and "abc"
// refuses "abcd". A star may stand for nothing, and "?" is an ordinary character.
TEST(GlobMatch, StarMatchesAnyRunAndNothingElseIsSpecial) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // In aXbYbZc one of the stars has to run over a b. In abcbd the c is found, but bd is left over
  // after it, so the match fails.
  const Case cases[] = {
      {"*", "", true},
      {"a*", "a", true},
      {"a*c", "abbbc", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*c", "abcbd", false},
      {"a*", "ba", false},
      {"abc", "abcd", false},
      {"a?c", "abc", false},
      {"http://*", "http:/x", false},
      {"*x*", "yyxyy", true},
      {"a**", "a", true},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " / " << c.text;
  }
}

TEST_F(Addons, TheOpenerOpensOnlyAddressesOfItsScope) {
  auto opener = as<VirtualOpener>(p_->opener);
  ASSERT_TRUE(opener);
  // The last entry is a bare scheme: the scope does not ask for a host after it.
  const std::vector<std::string> allowed = {"https://quelvo.app/feedback?from=about#top",
                                            "http://localhost:1420/", "mailto:hi@quelvo.app",
                                            "tel:+15550100", "https://"};
  for (const auto& url : allowed) EXPECT_TRUE(opener->open_url(url)) << url;
  // Among these are near misses: the scheme must stand at the very start, in lower case and with
  // both slashes, so a leading blank or dash, HTTPS and https:/ are refused.
  for (const char* url :
       {"file:///etc/passwd", "ftp://example.com/", "HTTPS://quelvo.app", "javascript:alert(1)", "",
        " https://quelvo.app", "https:/quelvo.app", "-https://quelvo.app", "/usr/bin/xterm"}) {
    auto st = opener->open_url(url);
    ASSERT_FALSE(st) << url;
    EXPECT_EQ(st.error(), std::string("Not allowed to open url ") + url);
  }
  // This address starts like an allowed one, so it is the newline that gets it refused. The
  // message quotes it with the newline escaped, which keeps the error on one line.
  auto st = opener->open_url("https://quelvo.app/\n--help");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(),
            "Not allowed to open url \"https://quelvo.app/\\n--help\": it contains a control "
            "character");
  EXPECT_EQ(opener->opened(), allowed) << "refused addresses never reach the backend";
  // The address is in scope, so the error below comes from the failing backend and not from the
  // scope check.
  opener->set_fails(true);
  EXPECT_EQ(opener->open_url("https://quelvo.app").error(), "no handler for the address");
}

TEST_F(Addons, PermissionsFollowTheDesktopsTrustAndMicrophone) {
  auto permissions = as<VirtualPermissions>(p_->permissions);
  auto accessibility = as<VirtualAccessibility>(p_->accessibility);
  auto audio = as<VirtualAudioHost>(p_->audio_host);
  ASSERT_TRUE(permissions && accessibility && audio);

  accessibility->set_trusted(false);
  EXPECT_FALSE(permissions->check(Permission::Accessibility));
  // Refused at the prompt: the answer tells the user what to do.
  EXPECT_EQ(permissions->request(Permission::Accessibility),
            std::string(permission_guidance(Permission::Accessibility)));
  // The check() above must only look: the one prompt counted here belongs to request().
  EXPECT_EQ(accessibility->prompts(), 1);
  // From here on a prompt grants the trust, so request() gives the empty answer that means
  // granted, and check() agrees afterwards.
  accessibility->set_grant_on_prompt(true);
  EXPECT_EQ(permissions->request(Permission::Accessibility), "");
  EXPECT_TRUE(permissions->check(Permission::Accessibility));

  // The microphone answer follows the default device, taken here through three states: none at
  // all, one that does not open, and one that works.
  audio->set_default(std::nullopt);
  EXPECT_FALSE(permissions->check(Permission::Microphone));
  VirtualAudioDevice busy;
  busy.name = "Busy";
  busy.config_error = "device busy";
  audio->add_device(busy);
  audio->set_default("Busy");
  EXPECT_FALSE(permissions->check(Permission::Microphone)) << "a device that does not open";
  EXPECT_EQ(permissions->request(Permission::Microphone),
            std::string(permission_guidance(Permission::Microphone)));
  VirtualAudioDevice mic;
  mic.name = "Mic";
  mic.audio.config = {1, 16000, SampleFormat::F32};
  audio->add_device(mic);
  audio->set_default("Mic");
  EXPECT_TRUE(permissions->check(Permission::Microphone));
  EXPECT_EQ(permissions->request(Permission::Microphone), "");
  // Only the request() calls are recorded, in order and with repeats: two for each permission, and
  // none of the check() calls made in between.
  EXPECT_EQ(permissions->requests(),
            (std::vector<Permission>{Permission::Accessibility, Permission::Accessibility,
                                     Permission::Microphone, Permission::Microphone}));
}

TEST_F(Addons, RestartAndDialogsAreRecorded) {
  auto process = as<VirtualProcess>(p_->process);
  auto dialog = as<VirtualDialog>(p_->dialog);
  ASSERT_TRUE(process && dialog);
  EXPECT_TRUE(process->restart());
  EXPECT_EQ(process->restarts(), 1);
  // A restart that fails is not counted, so restarts() stays at 1.
  process->set_fails(true);
  EXPECT_FALSE(process->restart());
  EXPECT_EQ(process->restarts(), 1);

  EXPECT_TRUE(dialog->message("Title", "Text"));
  // The refused empty dialog leaves no record, so the list below holds just the first message.
  EXPECT_EQ(dialog->message("", "").error(), "a message dialog needs a title or a text");
  EXPECT_EQ(dialog->messages(), (std::vector<VirtualMessage>{{"Title", "Text"}}));
}

}  // namespace
}  // namespace quelvo::platform
