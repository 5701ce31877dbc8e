/*
 * Tests FitField directly and Notifier over a fake platform. Each fixture test gets a new
 * FakeBackend and a Notifier that share it, so a test can switch on failures in the fake, call the
 * notifier, and then read the logged calls, the balloons and the number of fallback windows. The
 * fake also remembers which window has the icon and refuses a balloon from any other, so a wrong
 * handle from the notifier shows up as a failed Show.
 */
#include "winnotify/notifier.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace winnotify {
namespace {

// A platform that keeps what it was asked to do, in order.
class FakeBackend final : public Backend {
 public:
  // fallbackSetup puts this name into its error when no icon is found, which is why that test
  // expects a text starting with "Windows".
  std::string_view SystemName() const override { return "Windows"; }

  base::Status AddIcon(WindowHandle window, const std::string& icon, const std::string& tip) override {
    std::lock_guard lock(mu);
    // Logged before the failure switch is looked at, so a refused add also appears in calls.
    calls.push_back("add " + name(window) + " " + icon + " " + tip);
    if (failAdd) return base::Fail("Shell_NotifyIconW failed: add refused");
    shown = window;
    return base::Ok();
  }
  void RemoveIcon(WindowHandle window) override {
    std::lock_guard lock(mu);
    calls.push_back("remove " + name(window));
    // Removing a window that does not have the icon leaves the current one in place.
    if (shown == window) shown = nullptr;
  }
  base::Status ShowBalloon(WindowHandle window, const std::string& title, const std::string& text) override {
    std::lock_guard lock(mu);
    if (window == nullptr || window != shown) return base::Fail("Shell_NotifyIconW failed: no icon");
    balloons.push_back({name(window), title, text});
    return base::Ok();
  }
  base::Result<WindowHandle> CreateFallbackWindow() override {
    std::lock_guard lock(mu);
    ++fallbacks;
    if (failWindow) return base::Fail("no class");
    // Handles are addresses of the fake's own char members; they are compared and never read
    // through, so they need only be distinct and live as long as the fake.
    return &fallbackWindow;
  }
  std::optional<std::string> LoadIconFile(const std::filesystem::path& path) override {
    std::lock_guard lock(mu);
    // Kept even when no icon is returned, so a test can check the path that was asked for.
    iconFileAsked = path;
    if (!iconFile) return std::nullopt;
    return "file-icon";
  }
  std::optional<std::string> StandardIcon() override {
    if (!standardIcon) return std::nullopt;
    return "standard-icon";
  }
  base::Status SetIconMenu(WindowHandle window, MenuHandle menu, MenuHandle secondaryItem) override {
    std::lock_guard lock(mu);
    // An unexpected menu is logged as "?", which makes the comparison with the expected calls
    // fail.
    calls.push_back("menu " + name(window) + (menu == &menuObject ? " menu" : " ?") +
                    (secondaryItem == &menuItem ? " item" : " no-item"));
    return base::Ok();
  }
  void SetIconVersion(WindowHandle window) override {
    std::lock_guard lock(mu);
    calls.push_back("version " + name(window));
  }
  std::filesystem::path ProgramFolder() override { return "/opt/TAVIKTracker"; }

  // Takes no lock: its callers already hold mu, and a std::mutex must not be locked twice by one
  // thread.
  std::string name(WindowHandle w) const {
    if (w == nullptr) return "none";
    if (w == &fallbackWindow) return "fallback";
    if (w == &mainWindow) return "main";
    if (w == &otherWindow) return "other";
    return "?";
  }

  struct Balloon {
    std::string window, title, text;
  };

  // Guards the records while notifier calls run. The tests read the fields without it, once those
  // calls have returned or their threads have been joined.
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<Balloon> balloons;
  WindowHandle shown = nullptr;
  int fallbacks = 0;
  bool failAdd = false, failWindow = false, iconFile = true, standardIcon = true;
  std::filesystem::path iconFileAsked;
  char fallbackWindow = 0, mainWindow = 0, otherWindow = 0;
  char menuObject = 0, menuItem = 0;
};

class NotifierTest : public ::testing::Test {
 protected:
  // Declared before notifier_, because members are initialised in declaration order and the
  // notifier is built from this pointer.
  std::shared_ptr<FakeBackend> fake_ = std::make_shared<FakeBackend>();
  Notifier notifier_{fake_};
  WindowHandle main() { return &fake_->mainWindow; }
  WindowHandle other() { return &fake_->otherWindow; }
};

TEST(FitField, TrimsCutsAtNulAndKeepsCharactersWhole) {
  const std::string emoji = "\xF0\x9F\x9B\xAB";  // U+1F6EB, two UTF-16 units
  const std::string e_acute = "\xC3\xA9";       // one unit, two bytes
  struct Case {
    std::string in;
    size_t field;
    std::string out;
  };
  // The field size counts the terminator, so 80 letters in a field of 64 come out as 63.
  const Case cases[] = {
      {"  Flight started \r\n", 64, "Flight started"},
      {std::string(80, 'a'), 64, std::string(63, 'a')},
      {std::string(300, 'b'), 256, std::string(255, 'b')},
      {std::string(63, 'c'), 64, std::string(63, 'c')},
      {"before" + std::string(1, '\0') + "after", 64, "before"},
      // 62 units then a pair: the pair would need units 63 and 64, so it goes.
      {std::string(62, 'd') + emoji, 64, std::string(62, 'd')},
      {std::string(61, 'd') + emoji + "x", 64, std::string(61, 'd') + emoji},
      // Characters of several bytes count as one unit each.
      {[&] { std::string s; for (int i = 0; i < 70; ++i) s += e_acute; return s; }(), 64,
       [&] { std::string s; for (int i = 0; i < 63; ++i) s += e_acute; return s; }()},
      // Broken UTF-8 from the web service is repaired, not cut mid-way.
      {"Caf\xE9 ok", 64, "Caf\xEF\xBF\xBD ok"},
      {"", 64, ""},
  };
  for (const auto& c : cases) {
    // Prints the input with a failure, as the rows have no names.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FitField(c.in, c.field), c.out);
  }
}

// Follows the icon from the fallback to the main window: two Shows share one fallback, then Attach
// takes the icon over.
TEST_F(NotifierTest, ShowBeforeAttachMakesTheFallbackOnceThenAttachMovesTheIcon) {
  ASSERT_TRUE(notifier_.Show("Flight started", "Norvane ACARS is tracking").has_value());
  ASSERT_TRUE(notifier_.Show("Second", "again").has_value());
  EXPECT_EQ(fake_->fallbacks, 1);
  EXPECT_EQ(fake_->iconFileAsked, "/opt/TAVIKTracker/TAVIKTracker.ico");
  ASSERT_EQ(fake_->balloons.size(), 2u);
  EXPECT_EQ(fake_->balloons[0].window, "fallback");
  // Texts are shown in this build's words.
  EXPECT_EQ(fake_->balloons[0].text, "TAVIKTracker is tracking");

  ASSERT_TRUE(notifier_.Attach(main(), "tray.png").has_value());
  ASSERT_TRUE(notifier_.Show("Third", "main").has_value());
  EXPECT_EQ(fake_->balloons.back().window, "main");
  // The order matters: the fallback's icon goes before the main window's is added. Only the
  // fallback set-up asks for an icon version, so there is no such call for main.
  EXPECT_EQ(fake_->calls, (std::vector<std::string>{"add fallback file-icon TAVIKTracker - Marvessa VA",
                                                   "version fallback", "remove fallback",
                                                   "add main tray.png TAVIKTracker - Marvessa VA"}));
  EXPECT_EQ(fake_->fallbacks, 1);
}

TEST_F(NotifierTest, MenuGoesOnlyToTheWindowThatCarriesTheIcon) {
  auto menu = &fake_->menuObject;
  auto item = &fake_->menuItem;
  auto before = notifier_.SetMenu(main(), menu, item);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().Text(), "no ACARS tray icon for this window");

  ASSERT_TRUE(notifier_.Attach(main(), "tray.png").has_value());
  EXPECT_FALSE(notifier_.SetMenu(other(), menu, item).has_value());
  EXPECT_FALSE(notifier_.SetMenu(nullptr, menu, item).has_value());
  ASSERT_TRUE(notifier_.SetMenu(main(), menu, item).has_value());
  ASSERT_TRUE(notifier_.SetMenu(main(), menu, nullptr).has_value());
  notifier_.Detach();
  EXPECT_FALSE(notifier_.SetMenu(main(), menu, item).has_value());
  // The four refused SetMenu calls (before Attach, for another window, for null, after Detach)
  // leave no entry, so they were stopped before the backend.
  EXPECT_EQ(fake_->calls, (std::vector<std::string>{"add main tray.png TAVIKTracker - Marvessa VA",
                                                   "menu main menu item", "menu main menu no-item",
                                                   "remove main"}));
}

TEST_F(NotifierTest, AttachFirstMeansNoFallbackEver) {
  ASSERT_TRUE(notifier_.Attach(main(), "tray.png").has_value());
  ASSERT_TRUE(notifier_.Show("t", "x").has_value());
  notifier_.Detach();
  // Attach used up the fallback guard and Detach cleared the carrier, so Show passes a null window
  // on and the backend's own error comes back.
  auto st = notifier_.Show("t", "after detach");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "Shell_NotifyIconW failed: no icon");
  EXPECT_EQ(fake_->fallbacks, 0);
  EXPECT_EQ(fake_->balloons.size(), 1u);
  EXPECT_EQ(notifier_.CarrierForTesting(), nullptr);
}

TEST_F(NotifierTest, AttachRulesForTheSameAndAnotherWindow) {
  auto invalid = notifier_.Attach(nullptr, "tray.png");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().Text(), "invalid ACARS tray window or icon");
  EXPECT_EQ(notifier_.Attach(main(), "").error().Text(), "invalid ACARS tray window or icon");

  ASSERT_TRUE(notifier_.Attach(main(), "tray.png").has_value());
  ASSERT_TRUE(notifier_.Attach(main(), "other.png").has_value());
  // The second Attach succeeds without a platform call, even though it names another icon: only
  // the window is compared.
  EXPECT_EQ(fake_->calls.size(), 1u);
  ASSERT_TRUE(notifier_.Attach(other(), "tray.png").has_value());
  EXPECT_EQ(fake_->calls, (std::vector<std::string>{"add main tray.png TAVIKTracker - Marvessa VA", "remove main",
                                                   "add other tray.png TAVIKTracker - Marvessa VA"}));
  EXPECT_EQ(notifier_.CarrierForTesting(), other());

  // A failed attach leaves no carrier.
  fake_->failAdd = true;
  // The other window still carries the icon here. Attach removes that icon before the add is
  // refused, so neither window is left as carrier.
  auto failed = notifier_.Attach(main(), "tray.png");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(notifier_.CarrierForTesting(), nullptr);
  EXPECT_FALSE(notifier_.Show("t", "x").has_value());
}

TEST_F(NotifierTest, BlankTitleOrTextShowsNothingAndSucceeds) {
  // Each pair has at least one blank side; the tab and the newline show that white space alone
  // counts as blank.
  for (auto [title, text] : {std::pair{"   ", "text"}, std::pair{"title", ""}, std::pair{"\t", "\n"}}) {
    EXPECT_TRUE(notifier_.Show(title, text).has_value());
  }
  EXPECT_TRUE(fake_->balloons.empty());
  // Nothing was due, so no fallback was made either.
  EXPECT_EQ(fake_->fallbacks, 0);
}

TEST_F(NotifierTest, TextsArriveCutToTheirFields) {
  ASSERT_TRUE(notifier_.Attach(main(), "tray.png").has_value());
  ASSERT_TRUE(notifier_.Show(std::string(80, 'T'), std::string(300, 'x')).has_value());
  // Built from pieces because a plain literal converted to std::string would end at the NUL, and
  // the cut would not be tested.
  ASSERT_TRUE(notifier_.Show("nul", std::string("shown") + '\0' + "hidden").has_value());
  ASSERT_EQ(fake_->balloons.size(), 2u);
  EXPECT_EQ(fake_->balloons[0].title, std::string(63, 'T'));
  EXPECT_EQ(fake_->balloons[0].text, std::string(255, 'x'));
  EXPECT_EQ(fake_->balloons[1].text, "shown");
}

TEST_F(NotifierTest, IconFallsBackToTheStandardOneAndFailureIsFinal) {
  fake_->iconFile = false;
  ASSERT_TRUE(notifier_.Show("t", "x").has_value());
  EXPECT_EQ(fake_->calls.front(), "add fallback standard-icon TAVIKTracker - Marvessa VA");

  // A second notifier is needed, since the first has already spent its one fallback set-up.
  auto fresh = std::make_shared<FakeBackend>();
  fresh->iconFile = false;
  fresh->standardIcon = false;
  Notifier none(fresh);
  // The second round gets the stored error: the window count below stays at 1, so the set-up was
  // not tried again.
  for (int i = 0; i < 2; ++i) {
    auto st = none.Show("t", "x");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "Windows has no notification icon available");
  }
  EXPECT_EQ(fresh->fallbacks, 1);
  // The outcome stays even after a window attaches.
  ASSERT_TRUE(none.Attach(&fresh->mainWindow, "tray.png").has_value());
  // Show looks at the stored error before it reads the carrier, so the newly attached window does
  // not change the answer.
  EXPECT_EQ(none.Show("t", "x").error().Text(), "Windows has no notification icon available");
}

TEST_F(NotifierTest, FallbackWindowFailureIsReported) {
  fake_->failWindow = true;
  auto st = notifier_.Show("t", "x");
  ASSERT_FALSE(st.has_value());
  // The backend's "no class" follows the step that failed, as fallbackSetup wraps the error.
  EXPECT_EQ(st.error().Text(), "notification window creation failed: no class");
}

TEST_F(NotifierTest, ConcurrentShowsMakeOneFallback) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The threads race for the first Show. One runs the set-up while the others wait for it, so
    // each finds a carrier and succeeds. The loop variable is captured by value because it changes
    // while the threads run.
    threads.emplace_back([this, i] { EXPECT_TRUE(notifier_.Show("t", "n" + std::to_string(i)).has_value()); });
  }
  // Joined before the counts are read, as the reads below take no lock.
  for (auto& t : threads) t.join();
  EXPECT_EQ(fake_->fallbacks, 1);
  EXPECT_EQ(fake_->balloons.size(), 8u);
}

}  // namespace
}  // namespace winnotify
