/*
 * Tests the search for the Discord SDK library and the check of its ELF header, using files in
 * temporary folders. The search tests fill an SDKSearch by hand, so the machine's own environment
 * variables play no part, and compare the candidate list or the path findPartnerSDK picks from it.
 * The architecture test feeds headers built by elfHeader to the check. Several tests compare exact
 * error texts, so rewording a message means changing it here too.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "discordrpc/transport.h"
#include "support/temp_dir.h"

namespace discordrpc::detail {
namespace {

namespace fs = std::filesystem;
constexpr const char* kLibrary = "libdiscord_partner_sdk.so";

// Creates missing parent folders and replaces whatever the file held. The default single byte is
// enough for the search, which asks only whether a path exists and is not a folder.
void touch(const fs::path& p, const std::string& content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Runs the body with the current working folder set to dir.
class InFolder {
 public:
  // The working folder belongs to the whole process, so no other thread may rely on it meanwhile.
  // The destructor restores it even when an ASSERT leaves the test early.
  explicit InFolder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(SDKFinder, SearchOrderIsEnvironmentThenProgramFolderThenProgramsFolder) {
  support::TempDir dir("tavik-sdk");
  SDKSearch search{.environmentPath = (dir / "custom.so").string(),
                   .executableFolder = dir / "bin",
                   .programsFolder = dir / "opt"};
  EXPECT_EQ(partnerSDKCandidates(search), (std::vector<fs::path>{dir / "custom.so", dir / "bin" / kLibrary,
                                                                 dir / "opt" / "TAVIKTracker" / kLibrary}));

  // Nothing exists: every listed path is named in the error.
  auto missing = findPartnerSDK(search);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            std::string(kLibrary) + " was not found; checked: " + (dir / "custom.so").string() + "; " +
                (dir / "bin" / kLibrary).string() + "; " + (dir / "opt" / "TAVIKTracker" / kLibrary).string());

  // The files appear from the lowest rank to the highest, so each new one has to win over those
  // already there.
  touch(dir / "opt" / "TAVIKTracker" / kLibrary);
  EXPECT_EQ(findPartnerSDK(search).value(), dir / "opt" / "TAVIKTracker" / kLibrary);
  touch(dir / "bin" / kLibrary);
  EXPECT_EQ(findPartnerSDK(search).value(), dir / "bin" / kLibrary);
  touch(dir / "custom.so");
  EXPECT_EQ(findPartnerSDK(search).value(), dir / "custom.so");
}

TEST(SDKFinder, EnvironmentValueLosesQuotesThenWhiteSpace) {
  support::TempDir dir("tavik-sdk");
  const fs::path lib = dir / kLibrary;
  touch(lib);
  struct Case {
    std::string value;
    bool found;
  };
  const Case cases[] = {
      {lib.string(), true},
      {"\"" + lib.string() + "\"", true},
      {"\"  " + lib.string() + " \t\"", true},
      {"\"\"" + lib.string() + "\"", true},
      // White space outside the quotes keeps them in the path.
      {" \"" + lib.string() + "\" ", false},
      {"\"   \"", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto found = findPartnerSDK({.environmentPath = c.value});
    EXPECT_EQ(found.has_value(), c.found);
    if (found) {
      EXPECT_EQ(*found, lib);
    }
  }
  // Blank values are not listed at all.
  EXPECT_TRUE(partnerSDKCandidates({.environmentPath = "\"  \""}).empty());
}

TEST(SDKFinder, PathsAreCleanedAndListedOnce) {
  support::TempDir dir("tavik-sdk");
  fs::create_directories(dir / "bin");
  // Both sources lead to the same path: the dot parts fold away in this one, and the trailing
  // separator of the program folder adds nothing once the library name is joined.
  SDKSearch search{.environmentPath = (dir / "bin" / "." / ".." / "bin" / kLibrary).string(),
                   .executableFolder = dir / "bin" / "",
                   .programsFolder = {}};
  EXPECT_EQ(partnerSDKCandidates(search), (std::vector<fs::path>{dir / "bin" / kLibrary}));

  // Letter case: one file only where the file system folds case.
  SDKSearch cased{.environmentPath = (dir / "BIN" / kLibrary).string(), .executableFolder = dir / "bin"};
  EXPECT_EQ(partnerSDKCandidates(cased).size(), 2u);
  cased.caseInsensitiveNames = true;
  // The lower-cased keys now match, and the BIN spelling stays because the environment's path was
  // listed first.
  EXPECT_EQ(partnerSDKCandidates(cased), (std::vector<fs::path>{dir / "BIN" / kLibrary}));
}

TEST(SDKFinder, RelativeEnvironmentPathIsMadeAbsolute) {
  support::TempDir dir("tavik-sdk");
  touch(dir / "sub" / kLibrary);
  // Declared after dir, so it is destroyed first: the process has left the temporary folder before
  // dir goes away.
  InFolder in(dir.Path());
  auto found = findPartnerSDK({.environmentPath = std::string("sub/") + kLibrary});
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(*found, dir / "sub" / kLibrary);
}

TEST(SDKFinder, FolderNamedLikeTheLibraryIsSkipped) {
  support::TempDir dir("tavik-sdk");
  fs::create_directories(dir / "bin" / kLibrary);
  touch(dir / "opt" / "TAVIKTracker" / kLibrary);
  // The first two sources name the same path, which is listed once. It exists but is a folder, so
  // the search passes on to the programs folder.
  auto found = findPartnerSDK({.environmentPath = (dir / "bin" / kLibrary).string(),
                               .executableFolder = dir / "bin",
                               .programsFolder = dir / "opt"});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, dir / "opt" / "TAVIKTracker" / kLibrary);
}

TEST(SDKFinder, CurrentWorkingFolderIsNeverSearched) {
  support::TempDir dir("tavik-sdk");
  touch(dir / kLibrary);
  InFolder in(dir.Path());
  auto found = findPartnerSDK({.executableFolder = dir / "elsewhere"});
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().Text(),
            std::string(kLibrary) + " was not found; checked: " + (dir / "elsewhere" / kLibrary).string());
}

// The first 20 bytes of an ELF header: magic, class, byte order, machine.
std::string elfHeader(unsigned char elfClass, unsigned char byteOrder, uint16_t machine) {
  std::string h(64, '\0');
  // The literal is split because a hex escape takes in every hex digit that follows: joined, the E
  // would be read as part of the number.
  h.replace(0, 4, "\x7f" "ELF");
  h[4] = static_cast<char>(elfClass);
  h[5] = static_cast<char>(byteOrder);
  h[6] = 1;
  // The machine number is stored in the byte order the header declares: 183 is 0x00B7, so order 2
  // writes 00 B7 and the other branch B7 00.
  if (byteOrder == 2) {
    h[18] = static_cast<char>(machine >> 8);
    h[19] = static_cast<char>(machine & 0xFF);
  } else {
    h[18] = static_cast<char>(machine & 0xFF);
    h[19] = static_cast<char>(machine >> 8);
  }
  return h;
}

TEST(SDKArchitecture, OnlyThisProcessesArchitectureIsAccepted) {
  support::TempDir dir("tavik-elf");
  struct Case {
    const char* name;
    std::string content;
    // A text starting with Discord is the whole message; any other is just the part that follows
    // the file's path.
    std::string error;  // empty: accepted
  };
  // The big-endian row expects 0x003e, so the number must be read in the file's own byte order;
  // read the other way it would be 0x3e00. The Windows row passes a length because the literal's
  // zero byte would otherwise be dropped.
  const Case cases[] = {
      {"x86-64", elfHeader(2, 1, 62), ""},
      {"32-bit x86", elfHeader(1, 1, 0x03),
       "Discord Social SDK architecture mismatch: library machine=0x0003 (32-bit), Norvane ACARS=amd64"},
      {"arm64", elfHeader(2, 1, 183),
       "Discord Social SDK architecture mismatch: library machine=0x00b7, Norvane ACARS=amd64"},
      {"big-endian x86-64 number", elfHeader(2, 2, 62),
       "Discord Social SDK architecture mismatch: library machine=0x003e (big-endian), Norvane ACARS=amd64"},
      {"Windows library", std::string("MZ\x90\x00", 4) + std::string(60, '\0'), "is not an ELF file"},
      {"too short", "\x7f" "ELF", "is not an ELF file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir / (std::string(c.name) + ".so");
    touch(file, c.content);
    auto st = validatePartnerSDKArchitecture(file);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else if (c.error.starts_with("Discord")) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.error);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(),
                "cannot inspect Discord Social SDK architecture: " + file.string() + " " + c.error);
    }
  }
  auto missing = validatePartnerSDKArchitecture(dir / "missing.so");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "cannot inspect Discord Social SDK architecture: open " +
                                        (dir / "missing.so").string() + ": No such file or directory");
  // The library built beside the tests is a real one of this architecture.
  EXPECT_TRUE(validatePartnerSDKArchitecture(TAVIK_FAKE_DISCORD_SDK).has_value());
}

}  // namespace
}  // namespace discordrpc::detail
