/*
 * Tests the bridge program's separate pieces without starting a server: the parsing of flags, the
 * choice of addresses, the banner text and the life of the key file. The first tests pass plain
 * values and compare whole results. The key file tests share a fixture that points the data folder
 * at a temporary directory, so they exercise real files and modes while staying out of the user's
 * own data.
 */
#include "bridge_program.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "support/temp_dir.h"

namespace bridgeprogram {
namespace {

TEST(BridgeProgram, ParseKind) {
  // Covers both blank trimming and letter case; the last four rows show that unknown or empty
  // words give auto instead of an error.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"msfs", "msfs"},     {" FS2024 \t", "msfs"}, {"fs2020", "msfs"},   {"MSFS", "msfs"},
      {"X-Plane", "xplane"}, {"xplane", "xplane"}, {"XPLANE ", "xplane"}, {"x plane", "auto"},
      {"auto", "auto"},     {"", "auto"},          {"p3d", "auto"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ParseKind(in), want) << in;
}

TEST(BridgeProgram, PortFromListen) {
  // "host:" and "[::1]" both end at the default, the first through its empty port, the second
  // because it has no port and does not start with a colon. ":" stays empty instead, as the
  // leading-colon rule applies before the default.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {":49777", "49777"},     {"0.0.0.0:50000", "50000"}, {"[::1]:6000", "6000"},
      {"0.0.0.0", "49777"},    {"", "49777"},              {"host:", "49777"},
      {":", ""},               {":abc", "abc"},            {"::1", ":1"},  // starts with ":", so the rest
      {"[::1]", "49777"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PortFromListen(in), want) << in;
}

InterfaceAddress iface(std::string name, std::string address, bool up = true, bool loopback = false) {
  return InterfaceAddress{name, up, loopback, base::IPAddress::Parse(address)};
}

TEST(BridgeProgram, PrivateAddressesKeepTheSystemOrderOnce) {
  const std::vector<InterfaceAddress> interfaces = {
      iface("lo", "127.0.0.1", true, true),
      iface("eth0", "192.168.1.20"),
      iface("eth0", "fe80::1"),
      iface("eth0", "8.8.8.8"),
      iface("wlan0", "10.0.0.5"),
      iface("down0", "10.9.9.9", false),
      iface("docker0", "172.17.0.1"),
      iface("eth1", "169.254.10.1"),
      iface("eth2", "192.168.1.20"),   // listed once
      iface("tun0", "100.64.1.1"),     // shared address space is not private
      iface("v6", "::ffff:10.1.1.1"),  // IPv4 written as IPv6
      InterfaceAddress{"can0", true, false, std::nullopt},
  };
  EXPECT_EQ(PrivateAddresses("49777", interfaces),
            (std::vector<std::string>{"192.168.1.20:49777", "10.0.0.5:49777", "172.17.0.1:49777", "169.254.10.1:49777",
                                      "10.1.1.1:49777"}));
  EXPECT_TRUE(PrivateAddresses("1", {iface("lo", "127.0.0.1", true, true), iface("lo", "::1", true, true)}).empty());
}

TEST(BridgeProgram, BannerLineByLine) {
  // The interface list goes through PrivateAddresses, so the loopback and IPv6 entries must vanish
  // and two of the four addresses remain.
  BannerFacts facts{
      .version = "0.1.0-beta.4.4",
      .port = "49777",
      .kind = "xplane",
      .key = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567",
      .keyPath = "/home/p/.local/share/MarvessaVA/TAVIKTrackerBridge/pairing.key",
      .addresses = PrivateAddresses("49777", {iface("lo", "127.0.0.1", true, true), iface("eth0", "192.168.1.20"),
                                              iface("eth0", "fe80::1"), iface("wlan0", "10.0.0.5")})};
  // Spelled out apart from the code, so that a change to a rule's length or to a blank in the text
  // fails the comparison.
  const std::string rule(60, '='), tail(60, '-');
  const std::string middle =
      "\n"
      "On the NETWORK PC, open TAVIKTracker > Settings > Network Simulator\n"
      "and enter one of these simulator-PC addresses:\n";
  const std::string end =
      "\n"
      "The bridge carries simulator telemetry only. Marvessa VA credentials\n"
      "remain on the ACARS PC and are never sent to this bridge.\n"
      "Only private/local network clients are accepted.\n"
      "Leave this window open while flying. Press Ctrl+C to stop.\n" +
      tail + "\n";
  const std::string head = rule + "\n TAVIKTracker Simulator Bridge\n Marvessa VA\n" + rule +
                           "\n"
                           "Version:      0.1.0-beta.4.4\n"
                           "Listen port:  49777\n"
                           "Simulator:    xplane\n"
                           "Pairing key:  ABCDEFGHIJKLMNOPQRSTUVWXYZ234567\n";
  EXPECT_EQ(Banner(facts), head +
                               "Key stored:   /home/p/.local/share/MarvessaVA/TAVIKTrackerBridge/pairing.key\n" +
                               middle + "   192.168.1.20:49777\n   10.0.0.5:49777\n" + end);

  // Same facts without key path and addresses: the "Key stored:" line disappears altogether, while
  // the address list is replaced by a hint. Head and middle must stay as they were.
  facts.keyPath.clear();
  facts.addresses = PrivateAddresses("49777", {iface("lo", "127.0.0.1", true, true), iface("lo", "::1", true, true)});
  EXPECT_EQ(Banner(facts),
            head + middle + "  (No private IPv4 address detected yet. Run ip address to find one.)\n" + end);
}

class PairingKeyFile : public testing::Test {
 protected:
  // Answers for XDG_DATA_HOME alone, so the real HOME is never consulted. The lookup captures the
  // fixture and must not outlive it.
  brand::EnvironmentLookup env() {
    return [this](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_DATA_HOME") return dir_.Path().string();
      return std::nullopt;
    };
  }
  std::filesystem::path keyPath() const { return dir_ / "MarvessaVA" / "TAVIKTrackerBridge" / "pairing.key"; }
  std::string content() const {
    std::ifstream in(keyPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The mask removes the file type bits. For a missing file the zeroed struct gives mode 0, which
  // matches none of the expected modes.
  static unsigned mode(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  // The mode is set with chmod after writing, because the mode of a newly created file depends on
  // the process's umask.
  void write(std::string_view text, unsigned mode) {
    std::filesystem::create_directories(keyPath().parent_path());
    std::ofstream(keyPath(), std::ios::binary) << text;
    ::chmod(keyPath().c_str(), mode);
  }

  support::TempDir dir_;
  std::ostringstream warnings_;
};

TEST_F(PairingKeyFile, MadeOnceThenKept) {
  auto first = LoadOrCreateKey("", env(), warnings_);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->path, keyPath());
  EXPECT_EQ(first->key.size(), 32u);
  // The file holds 34 bytes: the 32 characters of the key, then CR and LF.
  EXPECT_EQ(content(), first->key + "\r\n");
  EXPECT_EQ(mode(keyPath()), 0600u);
  EXPECT_EQ(mode(keyPath().parent_path()), 0700u);
  EXPECT_EQ(mode(keyPath().parent_path().parent_path()), 0700u);

  // The blank flag counts as none, so the key comes from the file, and equality shows that the
  // line end was trimmed off.
  auto second = LoadOrCreateKey("  ", env(), warnings_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->key, first->key);
  // The file was created with mode 0600, so the second load finds nothing to restrict and nothing
  // to warn about.
  EXPECT_EQ(warnings_.str(), "");
}

TEST_F(PairingKeyFile, BlankOrOpenFilesEndPrivate) {
  // A blank file that anyone may read gets a new key and loses the access.
  write(" \r\n\t", 0644);
  // The blank content trims to nothing, so this takes the path that writes a new file, and the
  // write itself has to replace mode 0644.
  auto made = LoadOrCreateKey("", env(), warnings_);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->key.size(), 32u);
  EXPECT_EQ(content(), made->key + "\r\n");
  EXPECT_EQ(mode(keyPath()), 0600u);

  // A key in use is kept, its surrounding blanks dropped, and the file
  // restricted to its owner.
  write("  MYKEY\r\n", 0664);
  auto kept = LoadOrCreateKey("", env(), warnings_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->key, "MYKEY");
  // Trimming affects the returned key alone. The file keeps its blanks, and just its mode changes
  // from 0664 to 0600.
  EXPECT_EQ(content(), "  MYKEY\r\n");
  EXPECT_EQ(mode(keyPath()), 0600u);
}

TEST_F(PairingKeyFile, CommandLineKeyTouchesNoFile) {
  auto given = LoadOrCreateKey("  secret ", env(), warnings_);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->key, "secret");
  EXPECT_TRUE(given->path.empty());
  // Not even the parent folder may appear, which shows that the call returned before it worked out
  // a path.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "MarvessaVA"));
}

TEST_F(PairingKeyFile, NoDataFolder) {
  // No variables at all, a HOME that is not absolute, and an unrelated variable: each must count
  // as having no data folder.
  const std::map<std::string, std::string> cases[] = {{}, {{"HOME", "relative"}}, {{"TMPDIR", "/tmp"}}};
  for (const auto& env : cases) {
    auto got = LoadOrCreateKey(
        "",
        [&env](std::string_view n) -> std::optional<std::string> {
          // The map has no lookup by string_view, hence the temporary string. Here env is the
          // loop's map and hides the fixture's method of that name.
          auto it = env.find(std::string(n));
          return it == env.end() ? std::nullopt : std::optional(it->second);
        },
        warnings_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "cannot find the per-user data folder: neither $XDG_DATA_HOME nor $HOME is set");
  }
  // A folder in the way is reported with its path.
  std::ofstream(dir_ / "MarvessaVA") << "x";
  // A regular file stands where the folder should be. Reading finds no key, so one is generated,
  // and the failure comes from storing it.
  auto blocked = LoadOrCreateKey("", env(), warnings_);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().Text().find((dir_ / "MarvessaVA").string()), std::string::npos)
      << blocked.error().Text();
}

}  // namespace
}  // namespace bridgeprogram
