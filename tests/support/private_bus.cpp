#include "support/private_bus.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/context.h"
#include "base/process.h"

namespace support {

base::Result<std::unique_ptr<PrivateBus>> PrivateBus::Start() {
  const char* daemon = "/usr/bin/dbus-daemon";
  if (!std::filesystem::exists(daemon)) return base::Fail("dbus-daemon is not installed");
  std::unique_ptr<PrivateBus> bus(new PrivateBus());
  const auto socket = bus->dir_ / "bus";
  const auto config = bus->dir_ / "bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <type>session</type>\n"
                           "  <listen>unix:path="
                        << socket.string()
                        << "</listen>\n"
                           "  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n";
  TAVIK_ASSIGN_OR_RETURN(bus->pid_, base::SpawnDetached(daemon, {"dbus-daemon", "--config-file=" + config.string(),
                                                           "--nofork", "--nopidfile"}));
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!std::filesystem::exists(socket)) return base::Fail("dbus-daemon did not start listening");
  bus->address_ = "unix:path=" + socket.string();
  return bus;
}

PrivateBus::~PrivateBus() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  (void)base::WaitForExit(pid_, base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5)));
}

}  // namespace support
