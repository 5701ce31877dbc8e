/*
 * Exercises the window host's rules without opening a window. Most tests are tables: each row
 * gives the input and the expected result, and its name is printed when a check fails. Callbacks
 * are small lambdas, and the close tests keep a CloseState of their own, as the real host does.
 * That lets them check both the decision and what it leaves behind for the next close.
 */
#include "webviewhost/host.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace webviewhost {
namespace {

TEST(WithDefaults, FillsEmptyTitleAndSizesThatAreNotPositive) {
  struct Case {
    const char* name;
    Options in;
    std::string title;
    int width, height, minWidth, minHeight;
  };
  // Each field is settled on its own and not compared with another. In the last row Width 1 is
  // positive and stays, although MinWidth becomes 1120.
  std::vector<Case> cases = {
      {"all zero", {}, "TAVIKTracker — Marvessa VA", 1500, 900, 1120, 720},
      {"negative sizes", {.Title = "", .Width = -1, .Height = -900, .MinWidth = -5, .MinHeight = -1},
       "TAVIKTracker — Marvessa VA", 1500, 900, 1120, 720},
      {"given values stay", {.Title = "Mine", .Width = 800, .Height = 600, .MinWidth = 780, .MinHeight = 560},
       "Mine", 800, 600, 780, 560},
      // A title of blanks is not empty: it is the caller's to choose.
      {"only some given", {.Title = " ", .Width = 1, .MinHeight = 560}, " ", 1, 900, 1120, 560},
  };
  for (const Case& c : cases) {
    Options got = WithDefaults(c.in);
    EXPECT_EQ(got.Title, c.title) << c.name;
    EXPECT_EQ(got.Width, c.width) << c.name;
    EXPECT_EQ(got.Height, c.height) << c.name;
    EXPECT_EQ(got.MinWidth, c.minWidth) << c.name;
    EXPECT_EQ(got.MinHeight, c.minHeight) << c.name;
  }
}

// Blank covers more than ASCII spaces: tabs, line breaks and the ideographic space U+3000 must be
// trimmed away too.
TEST(CheckURL, BlankAddressIsAnError) {
  for (const char* url : {"", "   ", "\t\n", "\u3000"}) {
    auto status = detail::checkURL(Options{.URL = url});
    // ASSERT rather than EXPECT, because the next line reads an error that a successful status
    // does not have.
    ASSERT_FALSE(status) << '"' << url << '"';
    EXPECT_EQ(status.error().Text(), "embedded WebKitGTK URL is required");
  }
  EXPECT_TRUE(detail::checkURL(Options{.URL = "http://127.0.0.1:1/?k=ab"}));
}

// A callback that is absent (nullopt) or answers the given value.
std::function<bool()> answering(std::optional<bool> value) {
  // A null return gives an empty std::function, which is how the code under test sees an absent
  // callback. The optional keeps that apart from a callback that answers false.
  if (!value) return nullptr;
  return [v = *value] { return v; };
}

// Covers the order of the close rule: closing for good first, then the tray, then the flight
// question. The first tray row has an active flight and still expects no question, because hiding
// ends nothing. The rows without an icon have CloseToTray answering true and still go on to the
// flight rule, because trayReady is false.
TEST(CloseRule, Table) {
  struct Case {
    const char* name;
    CloseState state;
    // An empty value means an absent callback for the first two, and for pilotSaysYes a row in
    // which no question is expected.
    std::optional<bool> closeToTray, activeFlight, pilotSaysYes;
    CloseOutcome outcome;
    bool hint;
    bool asked;
    bool exitRequestedAfter;
  };
  const CloseState fresh{};
  const CloseState tray{.trayReady = true};
  const CloseState trayHinted{.shownTrayHint = true, .trayReady = true};
  const CloseState closing{.exitRequested = true, .trayReady = true};
  std::vector<Case> cases = {
      {"no callbacks closes", fresh, {}, {}, {}, CloseOutcome::kClose, false, false, true},
      {"tray: first hide shows the hint", tray, true, true, {}, CloseOutcome::kHide, true, false, false},
      {"tray: later hides without hint", trayHinted, true, false, {}, CloseOutcome::kHide, false, false, false},
      {"close to tray without icon asks in flight", fresh, true, true, true, CloseOutcome::kClose, false, true, true},
      {"close to tray without icon, no flight", fresh, true, false, {}, CloseOutcome::kClose, false, false, true},
      {"icon but close to tray off", tray, false, false, {}, CloseOutcome::kClose, false, false, true},
      {"icon, no close-to-tray callback", tray, {}, false, {}, CloseOutcome::kClose, false, false, true},
      {"in flight, pilot says no", fresh, {}, true, false, CloseOutcome::kKeep, false, true, false},
      {"in flight, pilot says yes", fresh, {}, true, true, CloseOutcome::kClose, false, true, true},
      {"already closing for good: no question, no hide", closing, true, true, false, CloseOutcome::kClose, false,
       false, true},
  };
  for (const Case& c : cases) {
    // A copy, because DecideClose writes to the state while the row is const.
    CloseState state = c.state;
    Options opts{.CloseToTray = answering(c.closeToTray), .ActiveFlight = answering(c.activeFlight)};
    bool asked = false;
    auto ask = [&] {
      asked = true;
      // A question the row did not expect is answered no; the asked flag then makes the row fail.
      return c.pilotSaysYes.value_or(false);
    };
    CloseDecision d = DecideClose(state, opts, ask);
    EXPECT_EQ(d.outcome, c.outcome) << c.name;
    EXPECT_EQ(d.showTrayHint, c.hint) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
    EXPECT_EQ(state.exitRequested, c.exitRequestedAfter) << c.name;
    // Holds for the first hide, which sets the flag, and for later ones, which find it set.
    if (c.outcome == CloseOutcome::kHide) {
      EXPECT_TRUE(state.shownTrayHint) << c.name;
    }
  }
}

TEST(CloseRule, HintOnlyOnceInARun) {
  CloseState state{.trayReady = true};
  Options opts{.CloseToTray = [] { return true; }};
  std::vector<bool> hints;
  // The same state goes through all three closes, so the flag set by the first silences the other
  // two. The null askPilot is never reached, since hiding returns before the flight rule.
  for (int i = 0; i < 3; ++i) hints.push_back(DecideClose(state, opts, nullptr).showTrayHint);
  EXPECT_EQ(hints, (std::vector<bool>{true, false, false}));
  // Once the tray goes away, the same close asks or closes instead.
  state.trayReady = false;
  // CloseToTray still answers true, but trayReady is now false, so the hide is skipped. Without
  // ActiveFlight the exit is agreed before the null askPilot is looked at.
  EXPECT_EQ(DecideClose(state, opts, nullptr).outcome, CloseOutcome::kClose);
}

TEST(ConfirmExit, AsksOnlyDuringAFlightAndAgreesOnlyOnYes) {
  int asked = 0;
  // The comma operator counts the question, then returns the answer.
  auto yes = [&] { return ++asked, true; };
  auto no = [&] { return ++asked, false; };
  EXPECT_TRUE(ConfirmExit(Options{}, no));
  EXPECT_TRUE(ConfirmExit(Options{.ActiveFlight = [] { return false; }}, no));
  // Both calls above passed a refusing callback and still got true, so it cannot have been
  // consulted.
  EXPECT_EQ(asked, 0);
  Options flying{.ActiveFlight = [] { return true; }};
  EXPECT_FALSE(ConfirmExit(flying, no));
  EXPECT_TRUE(ConfirmExit(flying, yes));
  // One question from each of the two calls during the flight.
  EXPECT_EQ(asked, 2);
  // Nobody to ask keeps the flight running.
  EXPECT_FALSE(ConfirmExit(flying, nullptr));
}

TEST(TrayMenu, CommandsAndTextsInMenuOrder) {
  std::vector<std::pair<int, std::string>> got;
  // The commands are compared as plain numbers, so a changed value, text or order of entries fails
  // here.
  for (const MenuEntry& e : kTrayMenu) got.emplace_back(e.command, std::string(e.text));
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{4201, "Open TAVIKTracker"},
                                                           {4202, "Flight Status"},
                                                           {4203, "Check for Updates"},
                                                           {4204, "Exit TAVIKTracker"}}));
  EXPECT_EQ(FlightStatusText(Options{}), "Waiting for a flight");
  EXPECT_EQ(FlightStatusText(Options{.FlightStatus = [] { return std::string("MVA123 - cruise"); }}),
            "MVA123 - cruise");
}

// The count rises with each ended process and falls to zero on a finished load; a reload is
// granted while it is below three. For "LEELEEE" it runs 0, 1, 2, 0, 1, 2, 3, which gives "yyyyn".
TEST(PageProcessWatch, ReloadsUntilThePageEndsThreeTimesWithoutLoading) {
  struct Case {
    const char* name;
    std::string events;   // 'L' a finished load, 'E' the process ended
    std::string reloads;  // per 'E': 'y' load again, 'n' give up
  };
  const Case cases[] = {
      {"a crash after a load", "LE", "y"},
      {"a crash before the first load", "E", "y"},
      {"three in a row without a load", "EEE", "yyn"},
      {"a load in between starts counting again", "EELEE", "yyyy"},
      {"each crash after its load", "LELELELE", "yyyy"},
      {"the third after two loads and crashes", "LEELEEE", "yyyyn"},
  };
  for (const Case& c : cases) {
    // A fresh watch for each row, so no count carries over from the row before.
    PageProcessWatch watch;
    std::string got;
    for (char e : c.events) {
      if (e == 'L') watch.LoadFinished();
      // Only an ended process adds a letter, so the result is as long as the number of 'E' events.
      if (e == 'E') got += watch.ProcessEnded() ? 'y' : 'n';
    }
    EXPECT_EQ(got, c.reloads) << c.name;
  }
}

}  // namespace
}  // namespace webviewhost
