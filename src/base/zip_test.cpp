#include "base/zip.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/files.h"
#include "support/raw_zip.h"
#include "support/temp_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;

uint32_t le16(const std::string& s, size_t at) {
  return static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8);
}

fs::path writeArchive(const support::TempDir& dir, const std::string& bytes) {
  fs::path p = dir / "a.zip";
  EXPECT_TRUE(WriteFile(p, bytes).has_value());
  return p;
}

std::string readAll(ZipReader& reader, uint64_t index) {
  auto data = reader.ReadEntry(index, SIZE_MAX);
  EXPECT_TRUE(data.has_value()) << data.error().Text();
  return data ? *data : std::string();
}

TEST(ZipTest, WriterKeepsOrderDeflatesAndDatesEveryEntryZero) {
  ZipWriter writer;
  std::string big(100000, 'x');
  ASSERT_TRUE(writer.Add("state.json", "{\"a\":1}").has_value());
  ASSERT_TRUE(writer.Add("diagnostics/recent-errors.json", "null").has_value());
  ASSERT_TRUE(writer.Add("big.bin", big, {.unixMode = 0755}).has_value());
  ASSERT_TRUE(writer.Add("README.txt", "").has_value());
  auto second = writer.Add("state.json", "again");
  ASSERT_FALSE(second.has_value()) << "a name may occur once";
  EXPECT_NE(second.error().Text().find("add state.json: "), std::string::npos) << second.error().Text();
  auto bytes = writer.Finish();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
  EXPECT_LT(bytes->size(), big.size() / 10) << "content is compressed";
  EXPECT_FALSE(writer.Add("late", "x").has_value());

  // Every local header: method 8 (Deflate), time 0, date 0, no extra field
  // that would carry a time after all.
  size_t headers = 0;
  for (size_t at = bytes->find("PK\x03\x04"); at != std::string::npos; at = bytes->find("PK\x03\x04", at + 4)) {
    ++headers;
    EXPECT_EQ(le16(*bytes, at + 8), 8u);
    EXPECT_EQ(le16(*bytes, at + 10), 0u);
    EXPECT_EQ(le16(*bytes, at + 12), 0u);
    EXPECT_EQ(le16(*bytes, at + 28), 0u) << "extra field length";
  }
  EXPECT_EQ(headers, 4u);
  size_t centrals = 0;
  for (size_t at = bytes->find("PK\x01\x02"); at != std::string::npos; at = bytes->find("PK\x01\x02", at + 4)) {
    ++centrals;
    EXPECT_EQ(le16(*bytes, at + 10), 8u);
    EXPECT_EQ(le16(*bytes, at + 12), 0u);
    EXPECT_EQ(le16(*bytes, at + 14), 0u);
  }
  EXPECT_EQ(centrals, 4u);

  support::TempDir dir("tavik-zip");
  auto reader = ZipReader::Open(writeArchive(dir, *bytes));
  ASSERT_TRUE(reader.has_value()) << reader.error().Text();
  const auto& entries = reader->Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "state.json");
  EXPECT_EQ(entries[1].name, "diagnostics/recent-errors.json");
  EXPECT_EQ(entries[2].name, "big.bin");
  EXPECT_EQ(entries[3].name, "README.txt");
  EXPECT_EQ(readAll(*reader, 0), "{\"a\":1}");
  EXPECT_EQ(readAll(*reader, 2), big);
  EXPECT_EQ(readAll(*reader, 3), "");
  EXPECT_EQ(entries[2].size, big.size());
  ASSERT_TRUE(entries[2].unixMode.has_value());
  EXPECT_EQ(*entries[2].unixMode, static_cast<uint32_t>(S_IFREG | 0755));
  EXPECT_EQ(entries[2].type, ZipEntryType::kRegular);
  EXPECT_EQ(entries[0].unixMode, std::nullopt) << "no mode unless asked for";
}

TEST(ZipTest, EmptyArchiveAndDirectoryEntries) {
  support::TempDir dir("tavik-zip");
  {
    auto bytes = ZipWriter().Finish();
    ASSERT_TRUE(bytes.has_value());
    auto reader = ZipReader::Open(writeArchive(dir, *bytes));
    ASSERT_TRUE(reader.has_value()) << reader.error().Text();
    EXPECT_TRUE(reader->Entries().empty());
  }
  ZipWriter writer;
  ASSERT_TRUE(writer.AddDirectory("ui").has_value());
  ASSERT_TRUE(writer.Add("ui/index.html", "<p>").has_value());
  auto bytes = writer.Finish();
  ASSERT_TRUE(bytes.has_value());
  auto reader = ZipReader::Open(writeArchive(dir, *bytes));
  ASSERT_TRUE(reader.has_value());
  ASSERT_EQ(reader->Entries().size(), 2u);
  EXPECT_EQ(reader->Entries()[0].name, "ui/");
  EXPECT_EQ(reader->Entries()[0].type, ZipEntryType::kDirectory);
  EXPECT_EQ(reader->Entries()[1].type, ZipEntryType::kRegular);
}

TEST(ZipTest, ReaderListsEntriesAsStored) {
  using support::RawZipEntry;
  std::string rawName = "ui/\x81\xe9.js";  // not UTF-8: a code-page conversion would change it
  std::vector<RawZipEntry> entries = {
      {.name = "bin/prog", .data = "#!/bin/sh\n", .unixMode = S_IFREG | 0755},
      {.name = "link", .data = "/etc/passwd", .unixMode = S_IFLNK | 0777},
      {.name = "pipe", .data = "", .unixMode = S_IFIFO | 0644},
      {.name = "folder/", .data = "", .unixMode = S_IFDIR | 0755},
      {.name = "dosfolder/", .data = ""},
      {.name = "dosfile", .data = "d"},
      {.name = "modeless", .data = "m", .unixMode = 0644},  // permission bits, no type
      {.name = rawName, .data = "x"},
      {.name = "dup", .data = "one"},
      {.name = "dup", .data = "two"},
      {.name = "windows\\path.txt", .data = "w"},
  };
  support::TempDir dir("tavik-zip");
  auto reader = ZipReader::Open(writeArchive(dir, support::BuildRawZip(entries)));
  ASSERT_TRUE(reader.has_value()) << reader.error().Text();
  const auto& got = reader->Entries();
  ASSERT_EQ(got.size(), entries.size()) << "both entries of one name are listed";

  struct Want {
    ZipEntryType type;
    std::optional<uint32_t> mode;
  };
  std::vector<Want> want = {
      {ZipEntryType::kRegular, S_IFREG | 0755},  {ZipEntryType::kSymlink, S_IFLNK | 0777},
      {ZipEntryType::kOther, S_IFIFO | 0644},    {ZipEntryType::kDirectory, S_IFDIR | 0755},
      {ZipEntryType::kDirectory, std::nullopt},  {ZipEntryType::kRegular, std::nullopt},
      {ZipEntryType::kRegular, 0644},            {ZipEntryType::kRegular, std::nullopt},
      {ZipEntryType::kRegular, std::nullopt},    {ZipEntryType::kRegular, std::nullopt},
      {ZipEntryType::kRegular, std::nullopt},
  };
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    EXPECT_EQ(got[i].index, i);
    EXPECT_EQ(got[i].name, entries[i].name);
    EXPECT_EQ(got[i].size, entries[i].data.size());
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].unixMode, want[i].mode);
  }
  EXPECT_EQ(readAll(*reader, 8), "one");
  EXPECT_EQ(readAll(*reader, 9), "two");
  EXPECT_EQ(readAll(*reader, 1), "/etc/passwd") << "a link's target is its content";
}

TEST(ZipTest, ReadStopsAtTheCap) {
  support::TempDir dir("tavik-zip");
  ZipWriter writer;
  ASSERT_TRUE(writer.Add("VERSION.txt", std::string(300, '1')).has_value());
  auto bytes = writer.Finish();
  ASSERT_TRUE(bytes.has_value());
  auto reader = ZipReader::Open(writeArchive(dir, *bytes));
  ASSERT_TRUE(reader.has_value());
  auto data = reader->ReadEntry(0, 257);
  ASSERT_TRUE(data.has_value()) << data.error().Text();
  EXPECT_EQ(data->size(), 257u);
}

// The content must be exactly as long as the directory declares: a reader
// that trusted the inflated stream instead would write any amount.
TEST(ZipTest, ContentIsHeldToItsDeclaredSize) {
  support::TempDir dir("tavik-zip");
  const std::string content(5000, 'z');  // inflates from a few bytes
  struct Case {
    uint32_t declared;
    bool ok;
  } cases[] = {{10, false}, {4999, false}, {5000, true}, {5001, false}, {60000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    ZipWriter writer;
    ASSERT_TRUE(writer.Add("ui/app.js", content).has_value());
    auto bytes = writer.Finish();
    ASSERT_TRUE(bytes.has_value());
    ASSERT_TRUE(support::SetDeclaredSize(*bytes, "ui/app.js", c.declared));
    auto reader = ZipReader::Open(writeArchive(dir, *bytes));
    ASSERT_TRUE(reader.has_value()) << reader.error().Text();
    EXPECT_EQ(reader->Entries()[0].size, c.declared);

    auto entry = reader->OpenEntry(0);
    ASSERT_TRUE(entry.has_value()) << entry.error().Text();
    std::string got;
    std::optional<Error> failed;
    char buffer[1 << 16];
    for (;;) {
      auto n = entry->Read(buffer);
      if (!n) {
        failed = n.error();
        break;
      }
      if (*n == 0) break;
      got.append(buffer, *n);
    }
    if (!failed) {
      if (auto closed = entry->Close(); !closed) failed = closed.error();
    }
    EXPECT_LE(got.size(), c.declared) << "never more than declared reaches the caller";
    if (c.ok) {
      EXPECT_FALSE(failed.has_value()) << failed->Text();
      EXPECT_EQ(got, content);
    } else {
      ASSERT_TRUE(failed.has_value());
      EXPECT_NE(failed->Text().find("ui/app.js"), std::string::npos) << failed->Text();
      EXPECT_NE(failed->Text().find("declared size"), std::string::npos) << failed->Text();
    }
  }
}

TEST(ZipTest, CorruptArchivesFail) {
  support::TempDir dir("tavik-zip");
  std::string good = support::BuildRawZip({{.name = "a.txt", .data = "hello world"}});

  // Cut short: the directory at the end is gone.
  EXPECT_FALSE(ZipReader::Open(writeArchive(dir, good.substr(0, good.size() - 30))).has_value());
  EXPECT_FALSE(ZipReader::Open(writeArchive(dir, "not a zip at all")).has_value());
  EXPECT_FALSE(ZipReader::Open(dir / "missing.zip").has_value());

  // A wrong CRC shows when the entry is read to its end.
  {
    auto reader = ZipReader::Open(writeArchive(
        dir, support::BuildRawZip({{.name = "a.txt", .data = "hello world", .crc = 1234}})));
    ASSERT_TRUE(reader.has_value());
    auto data = reader->ReadEntry(0, SIZE_MAX);
    ASSERT_FALSE(data.has_value());
    EXPECT_NE(data.error().Text().find("a.txt"), std::string::npos) << data.error().Text();
  }
  // A declared size that lies is reported as declared.
  {
    auto reader = ZipReader::Open(writeArchive(
        dir, support::BuildRawZip({{.name = "VERSION.txt", .data = std::string(300, '1'), .declaredSize = 10}})));
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(reader->Entries()[0].size, 10u);
  }
}

}  // namespace
}  // namespace base
