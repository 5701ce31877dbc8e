/*
 * Checks which trees may run the page, what the embedded tree holds, which names a folder on disk
 * refuses, and which source is chosen to serve. goodFiles is the common starting point: the table
 * changes a copy of it per row, and the disk tests write it below a temporary directory. The steps
 * of the ResolveAssets test build on each other, since each call sees the "ui" folder as the step
 * before left it.
 */
#include "localui/file_set.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace localui {
namespace {

using Files = std::map<std::string, std::string, std::less<>>;

// A small set that passes the check; tests change one file at a time.
Files goodFiles() {
  // Each text has at least 10 bytes and index.html names app.js, as ValidUI demands; a shorter
  // text would make the rows expected to pass fail.
  return {
      {"index.html", "<!doctype html><script type=module src=./app.js></script>"},
      {"app.js", "import './ui-helpers.mjs';\n"},
      {"styles.css", "body { margin: 0 }"},
      {"http-bridge.js", "window.bridge = {};"},
      {"ui-helpers.mjs", "export const a = 1;"},
      {"dispatch-beta11.mjs", "export const b = 2;"},
      {"live-map.mjs", "export const c = 3;"},
      {"interaction-state.mjs", "export const d = 4;"},
      {"network-prefile.mjs", "export const e = 5;"},
      {"tavik-theme.css", ".theme { color: red }"},
  };
}

TEST(ValidUI, TableOfSets) {
  struct Case {
    const char* name;
    std::function<void(Files&)> change;
    bool valid;
  };
  // The size limits are tried on both sides: 9 bytes fail and 10 pass, 8388608 pass and 8388609
  // fail. Markup at the start is refused in scripts even behind blanks or a newline, but allowed
  // in a stylesheet.
  const Case cases[] = {
      {"good set", [](Files&) {}, true},
      {"a nine-byte module", [](Files& f) { f["live-map.mjs"] = "123456789"; }, false},
      {"a ten-byte module", [](Files& f) { f["live-map.mjs"] = "1234567890"; }, true},
      {"app.js is a page after blanks", [](Files& f) { f["app.js"] = " \n\t<html><body>404</body>"; }, false},
      {"a module is a doctype error page", [](Files& f) { f["network-prefile.mjs"] = "\n<!DOCTYPE html><p>"; }, false},
      {"the bridge script is markup", [](Files& f) { f["http-bridge.js"] = "<?xml version='1.0'?>"; }, false},
      {"index without app.js", [](Files& f) { f["index.html"] = "<!doctype html><p>nothing here"; }, false},
      {"styles.css missing", [](Files& f) { f.erase("styles.css"); }, false},
      {"theme missing", [](Files& f) { f.erase("tavik-theme.css"); }, false},
      {"interaction-state missing", [](Files& f) { f.erase("interaction-state.mjs"); }, false},
      {"a required name is a folder",
       [](Files& f) {
         // The plain file goes first: folders are taken from name prefixes, so keeping it would
         // make ui-helpers.mjs a file and a folder at once.
         f.erase("ui-helpers.mjs");
         f["ui-helpers.mjs/inner.js"] = "export const x = 1;";
       },
       false},
      {"a file over 8 MiB", [](Files& f) { f["styles.css"] = std::string(kMaxFrontEndFileBytes + 1, ' '); }, false},
      {"a file of exactly 8 MiB", [](Files& f) { f["styles.css"] = std::string(kMaxFrontEndFileBytes, ' '); }, true},
      {"a stylesheet may start with markup-like text", [](Files& f) { f["styles.css"] = "<!-- css -->body{}"; }, true},
  };
  for (const auto& c : cases) {
    Files files = goodFiles();
    c.change(files);
    EXPECT_EQ(ValidUI(*MakeMemoryFileSet(files)), c.valid) << c.name;
  }
}

TEST(BuiltInTree, CarriesAUsableFrontEnd) {
  auto dist = SubTree(BuiltInTree(), "frontend/dist");
  ASSERT_TRUE(dist) << dist.error().Text();
  EXPECT_TRUE(ValidUI(**dist));
  // The embedded bytes are the files' bytes.
  std::ifstream in(std::string(TAVIK_SOURCE_DIR) + "/frontend/dist/live-map.mjs", std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration. If the file
  // cannot be opened the string stays empty, and the comparison with the embedded bytes fails.
  std::string onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto embedded = (*dist)->Read("live-map.mjs");
  ASSERT_TRUE(embedded);
  EXPECT_EQ(*embedded, onDisk);
  EXPECT_FALSE(SubTree(BuiltInTree(), "frontend/missing"));
  // Followed as a path, this name would lead back to the existing app.js, so the ".." alone must
  // make it fail.
  EXPECT_FALSE((*dist)->Read("../dist/app.js"));
}

void writeFile(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void writeSet(const std::filesystem::path& root, const Files& files) {
  for (const auto& [name, text] : files) writeFile(root / name, text);
}

TEST(FolderFileSet, RefusesWhatCouldLeaveTheFolder) {
  support::TempDir dir;
  writeSet(dir / "ui", goodFiles());
  writeFile(dir / "secret.txt", "outside the folder");
  writeFile(dir / "ui/img/logo.svg", "<svg></svg>");
  std::filesystem::create_symlink(dir / "secret.txt", dir / "ui/link.txt");
  std::filesystem::create_directory_symlink(dir.Path(), dir / "ui/up");
  // Opening a pipe for reading normally blocks until a writer comes, so the set has to refuse it
  // by its type.
  ASSERT_EQ(::mkfifo((dir / "ui/pipe").c_str(), 0600), 0);

  auto set = MakeFolderFileSet(dir / "ui");
  EXPECT_TRUE(ValidUI(*set));
  auto logo = set->Read("img/logo.svg");
  ASSERT_TRUE(logo);
  EXPECT_EQ(*logo, "<svg></svg>");
  auto folder = set->Stat("img");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->isFolder);
  EXPECT_FALSE(set->Read("img"));

  // secret.txt really exists, so its routes by "..", by the file link and through the folder link
  // would succeed if followed. The explicit length 8 keeps the NUL in the last name; without it
  // the string would end at app.js, a good name.
  for (const std::string& name : std::vector<std::string>{"../secret.txt", "img/../../secret.txt", "link.txt", "up/secret.txt",
                           "pipe", "/etc/passwd", std::string("app.js\0x", 8)}) {
    EXPECT_FALSE(set->Stat(name)) << name;
    EXPECT_FALSE(set->Read(name)) << name;
  }
}

TEST(ResolveAssets, ChoosesTheSetAsAWhole) {
  support::TempDir dir;
  auto builtIn = MakeMemoryFileSet([] {
    Files files;
    for (auto& [name, text] : goodFiles()) files["frontend/dist/" + name] = text;
    return files;
  }());
  auto exeDir = [&]() -> base::Result<std::filesystem::path> { return dir.Path(); };

  // No "ui" folder: the built-in set.
  auto none = ResolveAssets(builtIn, "frontend/dist", exeDir);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->fromUIFolder);

  // An incomplete "ui" folder is ignored.
  Files partial = goodFiles();
  partial.erase("styles.css");
  writeSet(dir / "ui", partial);
  auto ignored = ResolveAssets(builtIn, "frontend/dist", exeDir);
  ASSERT_TRUE(ignored);
  EXPECT_FALSE(ignored->fromUIFolder);
  // The "ui" folder has no styles.css at this point, so finding one shows that the files come from
  // the built-in set.
  EXPECT_TRUE(ignored->files->Stat("styles.css"));

  // A whole one replaces the built-in set; its own files are served.
  writeFile(dir / "ui/styles.css", "body { color: blue }");
  auto replaced = ResolveAssets(builtIn, "frontend/dist", exeDir);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->fromUIFolder);
  EXPECT_EQ(*replaced->files->Read("styles.css"), "body { color: blue }");

  // A "ui" link to a good folder is not followed.
  std::filesystem::rename(dir / "ui", dir / "real-ui");
  // The target still holds the complete set accepted just above, so the link itself is the only
  // ground for refusal.
  std::filesystem::create_directory_symlink(dir / "real-ui", dir / "ui");
  EXPECT_FALSE(ResolveAssets(builtIn, "frontend/dist", exeDir)->fromUIFolder);

  // Without the executable's folder: the built-in set.
  auto noExe = ResolveAssets(builtIn, "frontend/dist",
                             []() -> base::Result<std::filesystem::path> { return base::Fail("no"); });
  ASSERT_TRUE(noExe);
  EXPECT_FALSE(noExe->fromUIFolder);

  // A broken built-in set stops start-up even with a good "ui" folder.
  auto broken = MakeMemoryFileSet({{"frontend/dist/index.html", "<p>app.js is not here at all</p>"}});
  // The lone index.html is long enough and names app.js; the set fails because the other required
  // files are absent.
  auto failed = ResolveAssets(broken, "frontend/dist", exeDir);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "invalid argument");
  EXPECT_FALSE(ResolveAssets(builtIn, "elsewhere", exeDir));
}

}  // namespace
}  // namespace localui
