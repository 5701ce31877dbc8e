#include "base/crypto.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <set>

#include "base/text.h"

namespace base {
namespace {

struct Vector {
  std::string input;
  std::string_view hex;
};

const std::vector<Vector>& vectors() {
  static const std::vector<Vector> vectors = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return vectors;
}

TEST(CryptoTest, SHA256KnownVectors) {
  for (const auto& v : vectors()) {
    std::string raw = SHA256(v.input);
    EXPECT_EQ(raw.size(), 32u);
    EXPECT_EQ(HexLower(raw), v.hex);
    EXPECT_EQ(SHA256Hex(v.input), v.hex);
  }
}

TEST(CryptoTest, HasherInPiecesMatchesOneShotAndRestarts) {
  for (const auto& v : vectors()) {
    SHA256Hasher hasher;
    std::string_view rest = v.input;
    for (size_t piece = 1; !rest.empty(); piece = piece * 3 + 1) {
      size_t n = std::min(piece, rest.size());
      hasher.Update(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    EXPECT_EQ(hasher.FinishHex(), v.hex);
    // After finishing it starts from empty.
    EXPECT_EQ(hasher.FinishHex(), vectors()[0].hex);
  }
  SHA256Hasher a;
  a.Update("ab");
  SHA256Hasher b = std::move(a);
  b.Update("c");
  EXPECT_EQ(b.FinishHex(), vectors()[1].hex);
}

TEST(CryptoTest, FileDigest) {
  char tmpl[] = "/tmp/tavik-crypto-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    std::ofstream out(tmpl, std::ios::binary);
    out << vectors()[3].input;  // spans several read buffers
  }
  auto hex = SHA256FileHex(tmpl);
  ASSERT_TRUE(hex.has_value()) << hex.error().Text();
  EXPECT_EQ(*hex, vectors()[3].hex);
  ::unlink(tmpl);

  auto missing = SHA256FileHex(tmpl);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), std::string("open ") + tmpl + ": No such file or directory");
  auto folder = SHA256FileHex("/tmp");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().Text(), "read /tmp: Is a directory");
}

TEST(CryptoTest, RandomBytes) {
  auto none = RandomBytes(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto r = RandomBytes(32);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 32u);
    seen.insert(*r);
  }
  EXPECT_EQ(seen.size(), 8u);
  // Not all one byte value (a zero-filled buffer would pass the size check).
  auto big = RandomBytes(4096);
  ASSERT_TRUE(big.has_value());
  EXPECT_GT(std::set<char>(big->begin(), big->end()).size(), 200u);
}

TEST(CryptoTest, ConstantTimeEqual) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"secret-token", "secret-token", true},
      {"secret-token", "secret-tokem", false},
      {"Secret-token", "secret-token", false},
      {"secret", "secret-token", false},
      {"secret-token", "secret", false},
      {"", "x", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.want) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace base
