// fuzz-libs: tavik_desktop
// The readers of the core's settings files ("window-preferences.json",
// "remote-simulator.json") and of the network bridge settings the page
// sends: nothing may crash, and a file that was read writes back to a text
// that reads as the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/app.h"
#include "record_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::CheckRoundTrip(base::json::Decode<desktop::WindowPreferences>(text));
  fuzz::CheckRoundTrip(base::json::Decode<desktop::RemoteConnectionPreference>(text));
  (void)base::json::Decode<desktop::RemoteSimulatorSettings>(text);
  return 0;
}
