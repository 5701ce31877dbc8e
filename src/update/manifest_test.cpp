#include "update/manifest.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

namespace update {
namespace {

const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

Manifest goodManifest() {
  Manifest m;
  m.Available = true;
  m.ProductID = "tavik";
  m.LatestVersion = "0.2.0";
  m.MinimumVersion = "0.1.0";
  m.PackageURL = "https://releases.example.com/tavik/TAVIKTracker-0.2.0.zip";
  m.SHA256 = kDigest;
  m.SizeBytes = 1234;
  return m;
}

std::vector<std::string> keysOf(const base::json::Value& v) {
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(ManifestTest, ReadsTheServersRecord) {
  auto m = base::json::DecodeFirst<Manifest>(R"({
    "available": true, "product_id": "tavik", "latest_version": "0.2.0",
    "minimum_version": "0.1.5", "package_url": "https://r.example/p.zip",
    "sha256": "ABC", "size_bytes": 9007199254740993, "release_notes": "Fixes",
    "published_at": "yesterday", "message": "Hello", "channel": "beta", "extra": {"a": [1]}
  } trailing data is not read)");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE(m->Available);
  EXPECT_EQ(m->ProductID, "tavik");
  EXPECT_EQ(m->MinimumVersion, "0.1.5");
  EXPECT_EQ(m->SizeBytes, 9007199254740993);  // beyond a double's exact range
  EXPECT_EQ(m->PublishedAt, "yesterday");
  EXPECT_EQ(m->Message, "Hello");

  // Missing keys and nulls leave the zero values.
  auto sparse = base::json::Decode<Manifest>(R"({"available": null, "latest_version": "1.0.0"})");
  ASSERT_TRUE(sparse);
  Manifest want;
  want.LatestVersion = "1.0.0";
  EXPECT_EQ(*sparse, want);
  auto null = base::json::Decode<Manifest>("null");
  ASSERT_TRUE(null);
  EXPECT_EQ(*null, Manifest{});
}

TEST(ManifestTest, RefusesValuesOfTheWrongType) {
  const char* const bad[] = {
      R"({"available": "true"})",      R"({"available": 1})",
      R"({"size_bytes": "12"})",       R"({"size_bytes": 1.5})",
      R"({"size_bytes": 1e300})",      R"({"size_bytes": 9223372036854775808})",
      R"({"latest_version": 2})",      R"({"sha256": ["x"]})",
      R"({"message": {}})",            R"([])",
      R"("manifest")",                 R"(42)",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(base::json::Decode<Manifest>(text)) << text;
  }
}

TEST(ManifestTest, WritesEveryKeyInOrder) {
  base::json::Value v = Manifest{};
  EXPECT_EQ(keysOf(v), (std::vector<std::string>{"available", "product_id", "latest_version",
                                                 "minimum_version", "package_url", "sha256",
                                                 "size_bytes", "release_notes", "published_at",
                                                 "message"}));
  base::json::Value r = Evaluate("0.1.0", goodManifest());
  EXPECT_EQ(keysOf(r), (std::vector<std::string>{"checked", "available", "required",
                                                 "current_version", "manifest", "dismissed",
                                                 "downloading", "error"}));
  // What is written reads back the same.
  CheckResult back;
  ASSERT_TRUE(FromJSON(r, back));
  EXPECT_EQ(back, Evaluate("0.1.0", goodManifest()));
}

TEST(ManifestValidateTest, RulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(Manifest&)> change;
    bool allowHTTP;
    std::string wantError;  // empty: valid
  };
  const std::string product = "update manifest belongs to a different airline";
  const std::string missing = "update manifest is missing latest_version";
  const std::string badVersion = "update manifest has an invalid latest_version";
  const std::string badURL = "update manifest has an invalid package_url";
  const std::string https = "update package URL must use HTTPS";
  const std::string digest = "update manifest sha256 must be 64 hexadecimal characters";
  const std::string size = "update manifest size_bytes must be greater than zero";
  const Case cases[] = {
      {"good", [](Manifest&) {}, false, ""},
      {"nothing offered, rest ignored",
       [](Manifest& m) {
         m = Manifest{};
         m.ProductID = "other";
         m.SizeBytes = -5;
       },
       false, ""},
      {"other product", [](Manifest& m) { m.ProductID = "norvane"; }, false, product},
      {"empty product", [](Manifest& m) { m.ProductID = ""; }, false, product},
      {"product case and blanks", [](Manifest& m) { m.ProductID = "  TAVIK\t"; }, false, ""},
      {"blank version", [](Manifest& m) { m.LatestVersion = " \n"; }, false, missing},
      {"short version", [](Manifest& m) { m.LatestVersion = "0.2"; }, false, badVersion},
      {"version with v", [](Manifest& m) { m.LatestVersion = " v0.2.0-beta.1+b7 "; }, false, ""},
      {"version with V", [](Manifest& m) { m.LatestVersion = "V0.2.0"; }, false, badVersion},
      {"no host", [](Manifest& m) { m.PackageURL = "/tavik/p.zip"; }, false, badURL},
      {"empty host", [](Manifest& m) { m.PackageURL = "https:///p.zip"; }, false, badURL},
      {"unparsable", [](Manifest& m) { m.PackageURL = "https://exa mple.com/p.zip"; }, false, badURL},
      {"blank url", [](Manifest& m) { m.PackageURL = ""; }, false, badURL},
      {"url trimmed", [](Manifest& m) { m.PackageURL = " https://r.example/p.zip\n"; }, false, ""},
      {"plain http", [](Manifest& m) { m.PackageURL = "http://r.example/p.zip"; }, false, https},
      {"plain http allowed", [](Manifest& m) { m.PackageURL = "http://r.example/p.zip"; }, true, ""},
      {"scheme case", [](Manifest& m) { m.PackageURL = "HTTPS://r.example/p.zip"; }, false, ""},
      {"ftp", [](Manifest& m) { m.PackageURL = "ftp://r.example/p.zip"; }, true, https},
      {"short digest", [](Manifest& m) { m.SHA256 = kDigest.substr(1); }, false, digest},
      {"long digest", [](Manifest& m) { m.SHA256 = kDigest + "00"; }, false, digest},
      {"non-hex digest", [](Manifest& m) { m.SHA256 = "g" + kDigest.substr(1); }, false, digest},
      {"inner blank", [](Manifest& m) { m.SHA256 = kDigest.substr(0, 32) + " " + kDigest.substr(33); },
       false, digest},
      {"upper-case digest", [](Manifest& m) { m.SHA256 = " 9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08 "; },
       false, ""},
      {"zero size", [](Manifest& m) { m.SizeBytes = 0; }, false, size},
      {"negative size", [](Manifest& m) { m.SizeBytes = -1; }, false, size},
      {"first broken rule wins",
       [](Manifest& m) {
         m.LatestVersion = "";
         m.PackageURL = "ftp://x";
         m.SizeBytes = 0;
       },
       false, missing},
      {"minimum version is not examined", [](Manifest& m) { m.MinimumVersion = "nonsense"; }, false, ""},
  };
  for (const Case& c : cases) {
    Manifest m = goodManifest();
    c.change(m);
    base::Status st = m.Validate(c.allowHTTP);
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.wantError) << c.name;
    }
  }
}

TEST(EvaluateTest, AvailableAndRequired) {
  struct Case {
    std::string current;
    bool available;
    std::string latest, minimum;
    bool wantAvailable, wantRequired;
  };
  const Case cases[] = {
      {"0.1.0-beta.4.4", true, "0.2.0", "", true, false},  // blank minimum never requires
      {"0.1.0-beta.4.4", true, "0.2.0", "  ", true, false},
      {"0.1.0-beta.4.4", true, "0.2.0", "0.1.0", true, true},
      {"0.1.0-beta.4.4", true, "0.2.0", "0.1.0-beta.4.4", true, false},
      {"0.1.0-beta.4.4", true, "0.1.0-beta.4.4", "0.2.0", false, false},  // the installed one
      {"0.1.0-beta.4.4", true, "v0.1.0-beta.4.4+build.9", "", false, false},
      {"0.2.0", true, "0.1.0", "0.3.0", false, false},  // older offer: never required
      {"0.1.0", false, "0.2.0", "0.2.0", false, false},
  };
  for (const Case& c : cases) {
    Manifest m = goodManifest();
    m.Available = c.available;
    m.LatestVersion = c.latest;
    m.MinimumVersion = c.minimum;
    CheckResult r = Evaluate(c.current, m);
    EXPECT_TRUE(r.Checked);
    EXPECT_EQ(r.CurrentVersion, c.current);
    EXPECT_EQ(r.Manifest, m);
    EXPECT_EQ(r.Available, c.wantAvailable) << c.current << " -> " << c.latest;
    EXPECT_EQ(r.Required, c.wantRequired) << c.current << " -> " << c.latest << " min " << c.minimum;
    EXPECT_FALSE(r.Dismissed);
    EXPECT_FALSE(r.Downloading);
    EXPECT_TRUE(r.Error.empty());
  }
}

}  // namespace
}  // namespace update
