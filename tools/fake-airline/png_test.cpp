#include "fake-airline/png.h"

#include <png.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace fakeairline {
namespace {

// CRC-32 as the PNG standard defines it, written here from that definition
// so that the chunks are checked against something the encoder does not use.
uint32_t crc32Reference(std::string_view bytes) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint32_t bigEndian(std::string_view s, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

struct Chunk {
  std::string type;
  std::string data;
};

// The chunks of a PNG file; fails the test on a bad signature, a chunk that
// runs past the end or a CRC that does not match.
std::vector<Chunk> chunksOf(const std::string& png) {
  std::vector<Chunk> out;
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  size_t at = 8;
  while (at + 12 <= png.size()) {
    const uint32_t length = bigEndian(png, at);
    if (at + 12 + length > png.size()) {
      ADD_FAILURE() << "chunk runs past the end";
      return out;
    }
    Chunk c{png.substr(at + 4, 4), png.substr(at + 8, length)};
    EXPECT_EQ(bigEndian(png, at + 8 + length),
              crc32Reference(std::string_view(png).substr(at + 4, 4 + length)))
        << "CRC of " << c.type;
    out.push_back(std::move(c));
    at += 12 + length;
  }
  EXPECT_EQ(at, png.size()) << "bytes after the last chunk";
  return out;
}

TEST(TilePNG, EveryLayerIsAValidPNGOfItsKind) {
  struct Case {
    const char* layer;
    int z, x, y;
    int colourType;  // 2 RGB, 6 RGBA
  };
  for (const Case& c :
       {Case{"streets", 1, 0, 1, 2}, Case{"labels", 11, 2047, 0, 6}, Case{"imagery", 12, 4095, 4095, 2}}) {
    const std::string png = DrawTile(c.layer, c.z, c.x, c.y);
    const auto chunks = chunksOf(png);
    ASSERT_GE(chunks.size(), 3u) << c.layer;
    ASSERT_EQ(chunks.front().type, "IHDR");
    ASSERT_EQ(chunks.front().data.size(), 13u);
    const std::string& ihdr = chunks.front().data;
    EXPECT_EQ(bigEndian(ihdr, 0), 256u);
    EXPECT_EQ(bigEndian(ihdr, 4), 256u);
    EXPECT_EQ(ihdr[8], 8);  // bit depth
    EXPECT_EQ(ihdr[9], c.colourType);
    EXPECT_EQ(ihdr.substr(10), std::string(3, '\0'));  // deflate, adaptive filter, no interlace
    EXPECT_EQ(chunks.back().type, "IEND");
    EXPECT_TRUE(chunks.back().data.empty());

    // The image data inflates to one filter byte and a row of pixels per row.
    std::string idat;
    for (const Chunk& k : chunks) {
      if (k.type == "IDAT") idat += k.data;
    }
    const int channels = c.colourType == 6 ? 4 : 3;
    std::string raw(256 * (1 + 256 * channels), '\0');
    uLongf size = static_cast<uLongf>(raw.size());
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &size,
                         reinterpret_cast<const Bytef*>(idat.data()), static_cast<uLong>(idat.size())),
              Z_OK);
    EXPECT_EQ(size, raw.size());
    for (int row = 0; row < 256; ++row)
      EXPECT_LE(raw[row * (1 + 256 * channels)], 4) << "filter of row " << row;

    // And a real decoder reads it.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_memory(&image, png.data(), png.size()), 0) << image.message;
    EXPECT_EQ(image.width, 256u);
    EXPECT_EQ(image.height, 256u);
    image.format = PNG_FORMAT_RGBA;
    std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
    EXPECT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr), 0) << image.message;
  }
}

TEST(TilePNG, TilesDifferAndRepeat) {
  EXPECT_EQ(DrawTile("streets", 5, 10, 12), DrawTile("streets", 5, 10, 12));
  EXPECT_NE(DrawTile("streets", 5, 10, 12), DrawTile("streets", 5, 11, 12));
  EXPECT_NE(DrawTile("imagery", 5, 10, 12), DrawTile("imagery", 6, 10, 12));
}

TEST(TilePNG, ValidTileFollowsEachLayersZoomRangeAndGrid) {
  struct Case {
    const char* layer;
    int z, x, y;
    bool valid;
  };
  const Case cases[] = {
      {"labels", 1, 0, 0, true},    {"labels", 1, 1, 1, true},         {"labels", 0, 0, 0, false},
      {"labels", 12, 0, 0, false},  {"streets", 11, 2047, 2047, true}, {"streets", 11, 2048, 0, false},
      {"imagery", 1, 0, 0, false},  {"imagery", 12, 4095, 4095, true}, {"imagery", 12, 0, 4096, false},
      {"streets", 3, -1, 0, false}, {"Labels", 2, 0, 0, false},        {"satellite", 2, 0, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidTile(c.layer, c.z, c.x, c.y), c.valid)
        << c.layer << " " << c.z << "/" << c.x << "/" << c.y;
  }
}

TEST(EncodePNG, RefusesPicturesItCannotWrite) {
  Picture grey(4, 4, 3);
  grey.channels = 1;
  EXPECT_EQ(EncodePNG(grey), "");
  Picture shortBuffer(4, 4, 3);
  shortBuffer.pixels.pop_back();
  EXPECT_EQ(EncodePNG(shortBuffer), "");
  EXPECT_FALSE(EncodePNG(Picture(1, 1, 4)).empty());
}

}  // namespace
}  // namespace fakeairline
