// What broke on the bridge path, in the pilot's words: one sentence per
// cause, the same before the flight (while the tracker waits for the
// bridge) and during it (a read that failed), and the rule that keeps one
// cause on the status line through an interruption.
//
// Thread safety: pure functions; a BridgeFaultHold belongs to one flight
// loop.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace desktop {

// Which link of the bridge path a failure points at.
enum class BridgeFault { kUnreachable, kKeyRefused, kSimulatorSilent, kBadAnswer };

// The cause of a bridge client's error (by its kind).
BridgeFault BridgeFaultOf(const base::Error& err);

// The sentence of a cause: what broke and what to check. shownError is the
// error's text as shown (quoted for an answer that is not telemetry).
std::string BridgeFaultSentence(BridgeFault fault, std::string_view shownError);

// Keeps the cause of an interruption: the first one seen stays until a
// different one has been seen kBridgeFaultPersistence times in a row, so
// failures that take turns do not make the sentence flip.
inline constexpr int kBridgeFaultPersistence = 3;

class BridgeFaultHold {
 public:
  // Notes one failure's cause; gives the cause to show.
  BridgeFault Note(BridgeFault fault);
  // The same with the failure's shown text; gives the sentence to show,
  // which quotes the last text of the cause it names.
  std::string Sentence(BridgeFault fault, std::string_view shownError);
  // The cause shown now.
  BridgeFault Shown() const { return shown_; }
  // A sample arrived: the interruption is over.
  void Reset();

 private:
  bool holding_ = false;
  BridgeFault shown_ = BridgeFault::kUnreachable;
  std::string shownText_;
  BridgeFault challenger_ = BridgeFault::kUnreachable;
  int challengerRun_ = 0;
};

}  // namespace desktop
