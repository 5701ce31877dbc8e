// Records and helpers of the automatic starts and the pause at top of
// descent: the pilot's pause settings as the page sends them, the distance
// rule, the lead rule and the schedule of the bid auto-start checks.
//
// Thread safety: plain values and functions; AutoStartSchedule is safe to
// use from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace desktop {

// The pause at top of descent as the page sends it.
struct PauseAtTODSettings {
  bool Enabled = false;
  double LeadDistanceNM = 0;

  friend bool operator==(const PauseAtTODSettings&, const PauseAtTODSettings&) = default;
};
base::Status FromJSON(const base::json::Value& j, PauseAtTODSettings& v);
base::Status ReadJSON(base::json::TextReader& in, PauseAtTODSettings& v);

// Great-circle distance in nautical miles between two positions in degrees.
double DistanceNM(double latitude1, double longitude1, double latitude2, double longitude2);

// The lead distance as stored: 0 for NaN, infinities and negative values, at
// most 50, rounded to one decimal place (halves away from zero).
double ClampTODLead(double lead);

// When the bid auto-start checks run: after every full wait, one at a time.
class AutoStartSchedule {
 public:
  // Waits d unless ctx ends first: Ok() after the full wait, the context's
  // error when cut short (as base::Context::SleepFor does).
  using Wait = std::function<base::Status(const base::Context& ctx, std::chrono::nanoseconds d)>;

  // Run waits with wait; with ctx.SleepFor when it is empty.
  explicit AutoStartSchedule(Wait wait = {});

  // Runs check unless another check is running; true when it ran.
  bool CheckOnce(const std::function<void()>& check);
  // Checks after every wait of interval until a wait is cut short: by stop
  // ending, or by the task's stop request. The first check comes one
  // interval after the start; a long check delays the next one rather than
  // letting checks pile up.
  void Run(std::stop_token token, const base::Context& stop, std::chrono::nanoseconds interval,
           const std::function<void()>& check);

 private:
  const Wait wait_;
  std::mutex running_;  // only ever try-locked
};

}  // namespace desktop
