#include "fake-airline/png.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "fake-airline/airline_data.h"

namespace fakeairline {

namespace {

void appendBigEndian(std::string& out, uint32_t v) {
  out += static_cast<char>((v >> 24) & 0xFF);
  out += static_cast<char>((v >> 16) & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

// Length, type, data and the CRC over type and data.
void appendChunk(std::string& out, const char type[4], std::string_view data) {
  appendBigEndian(out, static_cast<uint32_t>(data.size()));
  const size_t typeAt = out.size();
  out.append(type, 4);
  out.append(data);
  const auto* p = reinterpret_cast<const Bytef*>(out.data() + typeAt);
  appendBigEndian(out, static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(4 + data.size()))));
}

struct Colour {
  uint8_t r, g, b, a;
};

void fill(Picture& p, Colour c) {
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      uint8_t* px = p.At(x, y);
      px[0] = c.r;
      px[1] = c.g;
      px[2] = c.b;
      if (p.channels == 4) px[3] = c.a;
    }
  }
}

void plot(Picture& p, int x, int y, Colour c) {
  if (x < 0 || y < 0 || x >= p.width || y >= p.height) return;
  uint8_t* px = p.At(x, y);
  px[0] = c.r;
  px[1] = c.g;
  px[2] = c.b;
  if (p.channels == 4) px[3] = c.a;
}

// A line of the given width between two points.
void line(Picture& p, double x0, double y0, double x1, double y1, double width, Colour c) {
  const double length = std::hypot(x1 - x0, y1 - y0);
  const int steps = std::max(1, static_cast<int>(length * 2));
  const int r = static_cast<int>(std::ceil(width / 2));
  for (int i = 0; i <= steps; ++i) {
    const double t = static_cast<double>(i) / steps;
    const double x = x0 + (x1 - x0) * t;
    const double y = y0 + (y1 - y0) * t;
    for (int dy = -r; dy <= r; ++dy) {
      for (int dx = -r; dx <= r; ++dx) {
        if (dx * dx + dy * dy <= r * r) plot(p, static_cast<int>(x) + dx, static_cast<int>(y) + dy, c);
      }
    }
  }
}

}  // namespace

std::string EncodePNG(const Picture& picture) {
  if ((picture.channels != 3 && picture.channels != 4) || picture.width <= 0 || picture.height <= 0 ||
      picture.pixels.size() != static_cast<size_t>(picture.width) * picture.height * picture.channels) {
    return {};
  }
  std::string out("\x89PNG\r\n\x1a\n", 8);

  std::string ihdr;
  appendBigEndian(ihdr, static_cast<uint32_t>(picture.width));
  appendBigEndian(ihdr, static_cast<uint32_t>(picture.height));
  ihdr += static_cast<char>(8);                              // bit depth
  ihdr += static_cast<char>(picture.channels == 4 ? 6 : 2);  // colour type: RGBA or RGB
  ihdr += '\0';                                              // deflate
  ihdr += '\0';                                              // adaptive filtering
  ihdr += '\0';                                              // no interlace
  appendChunk(out, "IHDR", ihdr);

  // Every row starts with its filter type; "none" keeps the encoder simple
  // and the tiles compress well anyway (large flat areas).
  const size_t rowBytes = static_cast<size_t>(picture.width) * picture.channels;
  std::string raw;
  raw.reserve((rowBytes + 1) * picture.height);
  for (int y = 0; y < picture.height; ++y) {
    raw += '\0';
    raw.append(reinterpret_cast<const char*>(&picture.pixels[y * rowBytes]), rowBytes);
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string compressed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &size,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 6) != Z_OK) {
    return {};
  }
  compressed.resize(size);
  appendChunk(out, "IDAT", compressed);
  appendChunk(out, "IEND", "");
  return out;
}

bool ValidTile(std::string_view layer, int z, int x, int y) {
  int minZoom = 0;
  int maxZoom = 0;
  if (layer == "streets" || layer == "labels") {
    minZoom = 1;
    maxZoom = 11;
  } else if (layer == "imagery") {
    minZoom = 2;
    maxZoom = 12;
  } else {
    return false;
  }
  if (z < minZoom || z > maxZoom) return false;
  const int64_t n = int64_t{1} << z;
  return x >= 0 && y >= 0 && x < n && y < n;
}

std::string DrawTile(std::string_view layer, int z, int x, int y) {
  constexpr int kSize = 256;
  const std::string key =
      std::string(layer) + "/" + std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y);
  const uint64_t h = StableHash(key);
  if (layer == "labels") {
    Picture p(kSize, kSize, 4);
    fill(p, {0, 0, 0, 0});
    // A few place markers with a label bar beside each.
    const int markers = 1 + static_cast<int>(h % 3);
    for (int i = 0; i < markers; ++i) {
      const int mx = 24 + static_cast<int>(StableHash(key, 10 + i) % 180);
      const int my = 24 + static_cast<int>(StableHash(key, 20 + i) % 200);
      line(p, mx - 4, my, mx + 4, my, 3, {40, 40, 48, 255});
      line(p, mx, my - 4, mx, my + 4, 3, {40, 40, 48, 255});
      line(p, mx + 10, my, mx + 10 + 24 + static_cast<double>(StableHash(key, 30 + i) % 24), my, 5,
           {30, 30, 36, 220});
    }
    return EncodePNG(p);
  }
  Picture p(kSize, kSize, 3);
  if (layer == "imagery") {
    // Fields and water in blocks, colours from the tile's own hash.
    for (int by = 0; by < kSize; by += 32) {
      for (int bx = 0; bx < kSize; bx += 32) {
        const uint64_t b = StableHash(key, static_cast<uint64_t>(by * kSize + bx));
        const bool water = b % 7 == 0;
        const uint8_t shade = static_cast<uint8_t>(b >> 8);
        const Colour c =
            water ? Colour{40, 70, static_cast<uint8_t>(110 + shade % 40), 255}
                  : Colour{static_cast<uint8_t>(70 + shade % 40), static_cast<uint8_t>(95 + shade % 50),
                           static_cast<uint8_t>(50 + shade % 25), 255};
        for (int yy = by; yy < by + 32; ++yy) {
          for (int xx = bx; xx < bx + 32; ++xx) plot(p, xx, yy, c);
        }
      }
    }
    return EncodePNG(p);
  }
  // Streets: a light ground, a faint grid and a few roads.
  fill(p, {242, 239, 233, 255});
  for (int i = 0; i < kSize; i += 64) {
    line(p, i, 0, i, kSize - 1, 1, {228, 224, 216, 255});
    line(p, 0, i, kSize - 1, i, 1, {228, 224, 216, 255});
  }
  const int roads = 2 + static_cast<int>(h % 3);
  for (int i = 0; i < roads; ++i) {
    const double x0 = static_cast<double>(StableHash(key, 40 + i) % kSize);
    const double x1 = static_cast<double>(StableHash(key, 50 + i) % kSize);
    line(p, x0, 0, x1, kSize - 1, i == 0 ? 5 : 3,
         i == 0 ? Colour{250, 205, 120, 255} : Colour{255, 255, 255, 255});
  }
  return EncodePNG(p);
}

std::string DrawAvatar(std::string_view seed) {
  constexpr int kSize = 96;
  const uint64_t h = StableHash(seed);
  Picture p(kSize, kSize, 4);
  fill(p, {0, 0, 0, 0});
  const Colour c{static_cast<uint8_t>(60 + h % 120), static_cast<uint8_t>(60 + (h >> 8) % 120),
                 static_cast<uint8_t>(90 + (h >> 16) % 120), 255};
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const double dx = x + 0.5 - kSize / 2.0;
      const double dy = y + 0.5 - kSize / 2.0;
      if (dx * dx + dy * dy <= (kSize / 2.0 - 1) * (kSize / 2.0 - 1)) plot(p, x, y, c);
    }
  }
  return EncodePNG(p);
}

}  // namespace fakeairline
