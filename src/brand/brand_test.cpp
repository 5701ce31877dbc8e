#include "brand/brand.h"

#include <gtest/gtest.h>

#include <map>

#include "brand/names.h"
#include "brand/user_folder.h"

namespace brand {
namespace {

TEST(DisplayTextTest, RewritesDefaultProfileWords) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"Ready to fly.", "Ready to fly."},
      {"Welcome to Norvane ACARS, captain.", "Welcome to TAVIKTracker, captain."},
      // A lone brand word stays; only the whole phrase behind it is replaced.
      {"Norvane Norvane ACARS", "Norvane TAVIKTracker"},
      {"Norvane", "Norvane"},
      {"Norvane ACAR", "Norvane ACAR"},
      // Case-sensitive.
      {"norvane acars", "norvane acars"},
      {"NORVANE ACARS", "NORVANE ACARS"},
      {"NorvaneACARS.exe", "TAVIKTracker.exe"},
      {"NorvaneACARSBridge.exe", "TAVIKTrackerBridge.exe"},
      {"Start NorvaneACARS.exe and NorvaneACARSBridge.exe.",
       "Start TAVIKTracker.exe and TAVIKTrackerBridge.exe."},
      {"Norvane Virtual: Norvane fleet, Norvane schedule, Norvane aircraft",
       "Marvessa VA: Marvessa fleet, Marvessa schedule, Marvessa aircraft"},
      // Matches never overlap: the scan resumes behind the replaced phrase.
      {"Norvane Virtual fleet", "Marvessa VA fleet"},
      {"Norvane fleetNorvane aircraft", "Marvessa fleetMarvessa aircraft"},
      // Bytes around the phrases, multi-byte ones included, pass unchanged.
      {"\xE2\x9C\x88 Norvane schedule \xE2\x9C\x88", "\xE2\x9C\x88 Marvessa schedule \xE2\x9C\x88"},
      {std::string("a\0Norvane ACARS\0b", 17), std::string("a\0TAVIKTracker\0b", 16)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DisplayText(c.in), c.want) << "input: " << c.in;
  }
}

TEST(DisplayTextTest, ReplacementsAreNotScannedAgain) {
  // Running the text through twice changes nothing more: no replacement holds
  // a phrase of the table.
  for (const TextPair& pair : kDisplayTextPairs) {
    EXPECT_EQ(DisplayText(pair.replacement), pair.replacement);
    EXPECT_EQ(DisplayText(pair.phrase), pair.replacement);
  }
}

TEST(DataPathTest, JoinsProfileFoldersAndParts) {
  const std::filesystem::path base = "/home/pilot/.local/share";
  EXPECT_EQ(DataPath(base), "/home/pilot/.local/share/MarvessaVA/TAVIKTracker");
  EXPECT_EQ(DataPath(base, "Logs"), "/home/pilot/.local/share/MarvessaVA/TAVIKTracker/Logs");
  EXPECT_EQ(DataPath(base, "Offline", std::string("pending-events.json")),
            "/home/pilot/.local/share/MarvessaVA/TAVIKTracker/Offline/pending-events.json");
  // A part that starts with a separator stays below the base, and empty parts
  // add nothing.
  EXPECT_EQ(DataPath(base, "/Logs", ""), "/home/pilot/.local/share/MarvessaVA/TAVIKTracker/Logs");
  EXPECT_EQ(BridgeKeyPath(base), "/home/pilot/.local/share/MarvessaVA/TAVIKTrackerBridge/pairing.key");
}

TEST(UserDataBaseTest, FollowsTheDataHomeRules) {
  struct Case {
    std::map<std::string, std::string> env;
    std::filesystem::path want;
  };
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/srv/data"}, {"HOME", "/home/p"}}, "/srv/data"},
      {{{"XDG_DATA_HOME", "  /srv/data \n"}}, "/srv/data"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/p"}}, "/home/p/.local/share"},
      // A relative data home is ignored rather than resolved against the
      // current folder.
      {{{"XDG_DATA_HOME", "data"}, {"HOME", "/home/p"}}, "/home/p/.local/share"},
      {{{"HOME", "/home/p"}}, "/home/p/.local/share"},
      {{{"HOME", " "}, {"TMPDIR", "/var/tmp"}}, "/var/tmp"},
      {{{"HOME", "relative"}}, "/tmp"},
      {{}, "/tmp"},
  };
  for (const Case& c : cases) {
    auto lookup = [&c](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(UserDataBase(lookup), c.want);
    // Only the temporary folder is missing from the persistent form.
    const bool temporary = c.want == "/tmp" || c.want == "/var/tmp";
    EXPECT_EQ(PersistentUserDataBase(lookup), temporary ? std::nullopt : std::optional(c.want));
  }
  EXPECT_EQ(UserDataBase(nullptr), "/tmp");
  EXPECT_EQ(PersistentUserDataBase(nullptr), std::nullopt);
}

}  // namespace
}  // namespace brand
