/*
 * Sorts a bridge client's error into one of four causes and words each as advice for the pilot.
 * BridgeFaultHold steadies the result: Sentence passes the new cause through Note, then words the
 * cause Note settled on, which may be an earlier one. That state lasts from the first failure
 * until Reset.
 */
#include "desktop/bridge_fault.h"

#include "remotesim/client.h"

namespace desktop {

BridgeFault BridgeFaultOf(const base::Error& err) {
  if (base::Is(err, remotesim::kPairingKeyRejected)) return BridgeFault::kKeyRefused;
  if (base::Is(err, remotesim::kSimulatorNotSending)) return BridgeFault::kSimulatorSilent;
  if (base::Is(err, remotesim::kBridgeUnreachable)) return BridgeFault::kUnreachable;
  // An error of none of these three kinds ends up here, whatever its text says.
  return BridgeFault::kBadAnswer;
}

std::string BridgeFaultSentence(BridgeFault fault, std::string_view shownError) {
  switch (fault) {
    case BridgeFault::kUnreachable:
      return "The bridge computer cannot be reached: check that it is switched on and on this network and that the "
             "bridge program runs there.";
    case BridgeFault::kKeyRefused:
      return "The bridge refused the pairing key: enter the pairing key shown on the simulator computer.";
    case BridgeFault::kSimulatorSilent:
      return "The bridge program answers, but the simulator on the bridge computer has stopped sending: check the "
             "simulator there.";
    case BridgeFault::kBadAnswer:
      break;
  }
  return "The bridge program answers, but not with telemetry (" + std::string(shownError) +
         "): check the bridge program on the simulator computer.";
}

BridgeFault BridgeFaultHold::Note(BridgeFault fault) {
  if (!holding_ || fault == shown_) {
    holding_ = true;
    shown_ = fault;
    // The shown cause coming back voids the other's run, so two sightings before it no longer
    // count.
    challengerRun_ = 0;
    return shown_;
  }
  // A different challenger starts at 1 again: with kUnreachable shown, silent, bad, silent counts
  // 1, 1, 1.
  challengerRun_ = fault == challenger_ ? challengerRun_ + 1 : 1;
  challenger_ = fault;
  if (challengerRun_ >= kBridgeFaultPersistence) {
    shown_ = fault;
    challengerRun_ = 0;
  }
  return shown_;
}

std::string BridgeFaultHold::Sentence(BridgeFault fault, std::string_view shownError) {
  // The text is replaced only when its own cause is shown; otherwise the sentence would quote
  // another failure's words.
  if (Note(fault) == fault) shownText_ = std::string(shownError);
  return BridgeFaultSentence(shown_, shownText_);
}

void BridgeFaultHold::Reset() {
  holding_ = false;
  challengerRun_ = 0;
}

}  // namespace desktop
