// The bridge's App over the application core: every operation the core has,
// each result in the form the bridge writes (the view state as JSON, an
// error beside it dropped in favour of its text).
//
// Thread safety: as the core's App; any thread, several at once.
#pragma once

#include <memory>

#include "desktop/app.h"
#include "localui/app.h"

namespace localui {

// The bridge's view of core. The core stays shared: start-up also asks it
// for the window's callbacks and stops it after the window.
std::shared_ptr<App> MakeCoreApp(std::shared_ptr<desktop::App> core);

}  // namespace localui
