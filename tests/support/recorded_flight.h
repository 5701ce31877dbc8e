// A real light-aircraft flight recorded from a flight simulator, loaded from
// the CSV fixtures in tests/fixtures/flights, and what really happened in it.
//
// The files hold a circuit at Keflavik (BIKF) runway 28 at 5 samples a second
// and every fifth row of it at 1 a second, with the artefacts real data has:
// the on-ground flag flickers around lift-off and touchdown, the flaps travel,
// and the height above ground reads about 4 ft on the wheels.
//
// Thread safety: pure functions over immutable fixture data.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "flight/event_builder.h"
#include "flight/state_machine.h"

namespace support {

struct RecordedFlightOptions {
  // Timestamp of the row with time_s 0; row timestamps are start + time_s.
  base::Time start = base::Time::FromCivilUTC(2026, 6, 1, 14, 0, 0);
  std::string simulator = "xplane";
  std::string aircraftTitle = "Cessna 172P";
};

// The recorded flight at 5 or 1 samples a second (any other rate gives the
// 5 Hz file's path with a name that does not exist, so loading it fails).
std::filesystem::path RecordedFlightPath(int samplesPerSecond);

// Reads a recorded-flight CSV file. Fails with the file name, and the line
// and column of the first bad row, on a missing or unreadable file, a missing
// column, a field that is not a finite number or not 0/1 for a flag, a row
// with the wrong number of fields, or times that do not increase.
base::Result<std::vector<flight::Telemetry>> LoadRecordedFlight(const std::filesystem::path& path,
                                                                const RecordedFlightOptions& options = {});
// The same from the text of such a file.
base::Result<std::vector<flight::Telemetry>> ParseRecordedFlight(std::string_view csv,
                                                                 const RecordedFlightOptions& options = {});

// One flap selection, as the simulator moved the surface.
struct RecordedFlapSelection {
  double fromSeconds = 0;  // the surface starts moving
  double toSeconds = 0;    // the surface is at its new position
  double fromPercent = 0;
  double toPercent = 0;
  // The same positions rounded to the 5 % detents that flap events report
  // (33 % reads as 35 %).
  int64_t fromDetent = 0;
  int64_t toDetent = 0;
};

// What the simulator itself says happened (times in seconds from the start).
struct RecordedFlightFacts {
  std::string airportICAO;      // "BIKF"
  flight::Runway runway28;      // the runway used
  flight::Runway runway10;      // its other end
  double fieldElevationFeet = 0;

  double liftOffSeconds = 0;
  double firstTakeoffFlickerSeconds = 0;
  double pauseStartSeconds = 0;
  double pauseEndSeconds = 0;
  double touchdownSeconds = 0;  // first touchdown, nose wheel first
  double touchdownRateFPM = 0;  // about
  double touchdownIASKnots = 0;
  double touchdownAlongFeet = 0;           // past the runway 28 threshold
  double touchdownCenterlineOffsetFeet = 0;  // negative: left of the centre line
  double stoppedSeconds = 0;
  double parkingBrakeSetSeconds = 0;
  double engineOffSeconds = 0;
  std::vector<RecordedFlapSelection> flapSelections;
};

const RecordedFlightFacts& RecordedFlightKnown();

}  // namespace support
