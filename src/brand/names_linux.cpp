// Executables carry no extension here. The presence library has the name the
// SDK ships under on Linux; the SimConnect layer looks its library up under the
// simulator's own name, so that name stays.
#include "brand/names.h"

namespace brand {

const PlatformNames& Names() {
  static constexpr PlatformNames kNames{
      .trackerExecutable = "TAVIKTracker",
      .updaterExecutable = "TAVIKTrackerUpdater-v2",
      .legacyUpdaterExecutable = "TAVIKTrackerUpdater",
      .bridgeExecutable = "TAVIKTrackerBridge",
      .simConnectLibrary = "SimConnect.dll",
      .presenceLibrary = "libdiscord_partner_sdk.so",
      .separator = '/',
      .otherProfileExecutables = {"NorvaneACARS", "NorvaneACARSUpdater-v2", "NorvaneACARSBridge"},
  };
  return kNames;
}

}  // namespace brand
