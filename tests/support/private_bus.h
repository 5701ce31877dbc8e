// A D-Bus bus daemon of the test's own, listening in a temporary folder and
// knowing no services: nothing on it but what the test puts there.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "support/temp_dir.h"

namespace support {

class PrivateBus {
 public:
  // Starts /usr/bin/dbus-daemon and waits (up to 5 s) until it listens.
  static base::Result<std::unique_ptr<PrivateBus>> Start();
  // Stops the daemon.
  ~PrivateBus();

  // The address to put into DBUS_SESSION_BUS_ADDRESS.
  const std::string& Address() const { return address_; }

 private:
  PrivateBus() = default;
  TempDir dir_{"tavik-bus"};
  std::string address_;
  int pid_ = -1;
};

}  // namespace support
