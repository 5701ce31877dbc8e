// A loopback TCP port for a program that a test starts on a port of its
// choosing.
#pragma once

namespace support {

// A port on 127.0.0.1 that was free a moment ago (the system chose it);
// another program may take it meanwhile, as with any such choice.
int FreeLoopbackPort();

}  // namespace support
