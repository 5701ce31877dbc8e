// X-Plane's UDP datagrams as this source uses them: dataref subscription
// requests ("RREF"), the replies that carry dataref values, and the pause
// toggle command ("CMND"); and the conversion of the latest values into one
// Telemetry sample. All integers and floats on the wire are little-endian.
//
// Thread safety: pure functions and constants.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "flight/event_builder.h"

namespace xplane {

struct Dataref {
  int32_t index;  // X-Plane reports the value under this index
  std::string_view path;
};

// The subscribed datarefs, in the order they are requested; indexes 1 to 18.
inline constexpr std::array<Dataref, 18> kDatarefs = {{
    {1, "sim/flightmodel/position/latitude"},
    {2, "sim/flightmodel/position/longitude"},
    {3, "sim/flightmodel/position/elevation"},
    {4, "sim/flightmodel/position/y_agl"},
    {5, "sim/flightmodel/position/indicated_airspeed"},
    {6, "sim/flightmodel/position/groundspeed"},
    {7, "sim/flightmodel/position/vh_ind"},
    {8, "sim/flightmodel/position/mag_psi"},
    {9, "sim/flightmodel/failures/onground_any"},
    {10, "sim/flightmodel/controls/parkbrake"},
    {11, "sim/flightmodel/engine/ENGN_running[0]"},
    {12, "sim/flightmodel/weight/m_fuel_total"},
    {13, "sim/flightmodel/controls/flaprat"},
    {14, "sim/flightmodel2/gear/deploy_ratio[0]"},
    {15, "sim/time/paused"},
    {16, "sim/cockpit/electrical/beacon_lights_on"},
    {17, "sim/cockpit/electrical/strobe_lights_on"},
    {18, "sim/cockpit/electrical/landing_lights_on"},
}};
inline constexpr int32_t kPausedIndex = 15;

// Updates per second asked for when subscribing; 0 unsubscribes.
inline constexpr int32_t kSubscribeFrequency = 5;

// "RREF", NUL, frequency, index, the path NUL-padded to 400 bytes.
inline constexpr size_t kSubscriptionSize = 413;
using Subscription = std::array<uint8_t, kSubscriptionSize>;
// A path longer than 399 bytes is cut so that a NUL always ends it.
Subscription BuildSubscription(int32_t frequency, int32_t index, std::string_view path);

// "CMND", NUL, "sim/operation/pause_toggle", NUL.
inline constexpr std::string_view kPauseToggleCommand{"CMND\0sim/operation/pause_toggle\0", 32};

// One reply's values: one entry per index (a repeated index keeps its later
// value), in increasing index order.
struct DatarefValue {
  int32_t index;
  float value;
  friend bool operator==(const DatarefValue&, const DatarefValue&) = default;
};
using RREFTable = std::vector<DatarefValue>;

// Decodes one reply datagram: the header "RREF," or "RREFO", then 8-byte
// pairs of index (32-bit signed) and value (32-bit float). Fails with
// "invalid X-Plane RREF packet" (under 5 bytes), "invalid X-Plane RREF packet
// header %q" or "invalid X-Plane RREFO payload length" (not whole pairs).
base::Result<RREFTable> DecodeRREFOPacket(std::string_view bytes);

// The latest value of each subscribed dataref, at position index - 1; a value
// never received reads 0. Fixed size: only subscribed indexes are kept.
using LatestValues = std::array<float, kDatarefs.size()>;

// Writes the subscribed indexes of table into latest and drops the rest.
void MergeSubscribed(LatestValues& latest, const RREFTable& table);

// The sample the values describe, stamped with now (in UTC). Values are
// widened to double before unit conversion; switches compare the 32-bit value
// with 0.5 (0.9 for the gear).
flight::Telemetry Normalize(const LatestValues& latest, base::Time now);

// The text X-Plane's aircraft get, since the source does not read the title.
inline constexpr std::string_view kAircraftTitle = "X-Plane Aircraft";

}  // namespace xplane
