/*
 * Checks the bridge causes without a network or a flight. The first test takes hand-built errors
 * through BridgeFaultOf and then BridgeFaultSentence, comparing both the cause and the full
 * wording. The second feeds sequences of causes to a BridgeFaultHold, whose answers depend on what
 * it saw before, so each sequence gets a fresh one.
 */
#include "desktop/bridge_fault.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remotesim/client.h"

namespace desktop {
namespace {

// The errors are built bare, wrapped, with a kind attached or with a cause inside, because the
// sorting has to find the kind in each form. The last two cases carry no bridge kind and so fall
// to kBadAnswer, even the one whose text says "timeout"; the deadline error above them counts as
// unreachable only through the kind attached to it.
TEST(BridgeFaultTest, EachCauseHasOneSentence) {
  struct Case {
    std::string name;
    base::Error error;
    BridgeFault fault;
    std::string sentence;
  };
  const std::string unreachable =
      "The bridge computer cannot be reached: check that it is switched on and on this network and that the bridge "
      "program runs there.";
  const std::vector<Case> cases = {
      {"no answer",
       base::Error::WithKind(base::Error::Wrap("network simulator bridge",
                                               base::Error::New("Failed to connect to 10.77.0.1 port 49777 after 0 "
                                                                "ms: Couldn't connect to server")),
                             remotesim::kBridgeUnreachable),
       BridgeFault::kUnreachable, unreachable},
      {"no answer in time",
       base::Error::WithKind(base::Error::Wrap("network simulator telemetry", base::kDeadlineExceeded),
                             remotesim::kBridgeUnreachable),
       BridgeFault::kUnreachable, unreachable},
      {"key refused", remotesim::kPairingKeyRejected, BridgeFault::kKeyRefused,
       "The bridge refused the pairing key: enter the pairing key shown on the simulator computer."},
      {"simulator silent",
       base::Error::WithCause("Simulator telemetry interrupted: i/o timeout", remotesim::kSimulatorNotSending),
       BridgeFault::kSimulatorSilent,
       "The bridge program answers, but the simulator on the bridge computer has stopped sending: check the "
       "simulator there."},
      {"answer too large", base::Error::New("simulator bridge answer is larger than 1048576 bytes"),
       BridgeFault::kBadAnswer,
       "The bridge program answers, but not with telemetry (simulator bridge answer is larger than 1048576 bytes): "
       "check the bridge program on the simulator computer."},
      {"answer broke off",
       base::Error::Wrap("simulator bridge answer broke off", base::Error::New("timeout")), BridgeFault::kBadAnswer,
       "The bridge program answers, but not with telemetry (simulator bridge answer broke off: timeout): check the "
       "bridge program on the simulator computer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BridgeFault fault = BridgeFaultOf(c.error);
    EXPECT_EQ(fault, c.fault);
    // The error's text matters only for kBadAnswer, the one sentence that quotes it; the other
    // cases would pass with any text here.
    EXPECT_EQ(BridgeFaultSentence(fault, c.error.Text()), c.sentence);
  }
}

// In each case, shown[i] is what Note returns for seen[i], so the position where the value changes
// is tested too. With a persistence of 3, {s, b, b, b, b} changes at the fourth entry, the third b
// in a row.
TEST(BridgeFaultTest, ACauseHoldsUntilAnotherPersists) {
  using F = BridgeFault;
  constexpr F u = F::kUnreachable, s = F::kSimulatorSilent, b = F::kBadAnswer, k = F::kKeyRefused;
  struct Case {
    std::string name;
    std::vector<F> seen;
    std::vector<F> shown;
  };
  const std::vector<Case> cases = {
      {"one cause", {s, s, s}, {s, s, s}},
      {"two causes taking turns", {s, b, s, b, b, s, b}, {s, s, s, s, s, s, s}},
      {"another that persists", {s, b, b, b, b}, {s, s, s, b, b}},
      {"three in a row of mixed others do not count", {u, s, b, s, u}, {u, u, u, u, u}},
      {"the first cause back in between starts the count again", {k, u, u, k, u, u, u}, {k, k, k, k, k, k, u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeFaultHold hold;
    std::vector<F> shown;
    // The order of the calls is the input here: one hold takes the whole sequence, and its run
    // count carries over from call to call.
    for (F f : c.seen) shown.push_back(hold.Note(f));
    EXPECT_EQ(shown, c.shown);
  }
  // The sentence quotes the held cause's own last words, not those of a
  // cause that only took a turn.
  {
    BridgeFaultHold hold;
    const std::string tooLarge = "simulator bridge answer is larger than 1048576 bytes";
    const std::string bad = BridgeFaultSentence(b, tooLarge);
    EXPECT_EQ(hold.Sentence(b, tooLarge), bad);
    // One silent failure is a run of 1, so kBadAnswer stays shown and the text stored with it is
    // left alone.
    EXPECT_EQ(hold.Sentence(s, "Simulator telemetry interrupted: i/o timeout"), bad);
    // The shown cause comes again with new words, which replace the stored ones at once;
    // persistence applies to a change of cause, not of text.
    EXPECT_EQ(hold.Sentence(b, "invalid JSON"), BridgeFaultSentence(b, "invalid JSON"));
  }
  // A sample ends the interruption: the next one starts with its own cause.
  BridgeFaultHold hold;
  EXPECT_EQ(hold.Note(s), s);
  EXPECT_EQ(hold.Note(b), s);
  hold.Reset();
  // Without the Reset this would be the second kBadAnswer in a row, one short of three, and the
  // hold would still give kSimulatorSilent.
  EXPECT_EQ(hold.Note(b), b);
}

}  // namespace
}  // namespace desktop
