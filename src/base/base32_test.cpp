/*
 * Checks the encoder on inputs whose lengths cover every remainder modulo five.
 */
#include "base/base32.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base32Test, EncodesRFC4648VectorsWithoutPadding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},           {"f", "MY"},           {"fo", "MZXQ"},           {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
      {std::string_view("\x00\xff\x10", 3), "AD7RA"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Base32Encode(in), want) << in;
  // 160 one bits split evenly into 32 groups of value 31, the alphabet's last character.
  EXPECT_EQ(Base32Encode(std::string(20, '\xff')), std::string(32, '7'));
}

}  // namespace
}  // namespace base
