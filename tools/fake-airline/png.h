// The PNG pictures the service draws itself: map tiles and the pilot's
// avatar. A small encoder (8-bit RGB or RGBA, no interlacing, zlib-compressed
// image data) and the tile painter.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fakeairline {

// An 8-bit picture, rows top to bottom, channels 3 (RGB) or 4 (RGBA).
struct Picture {
  int width = 0;
  int height = 0;
  int channels = 3;
  std::vector<uint8_t> pixels;  // width * height * channels bytes

  Picture(int w, int h, int c) : width(w), height(h), channels(c), pixels(static_cast<size_t>(w) * h * c) {}
  uint8_t* At(int x, int y) { return &pixels[(static_cast<size_t>(y) * width + x) * channels]; }
};

// The PNG file of the picture. Pictures of another channel count, or with a
// pixel buffer of the wrong size, give an empty text.
std::string EncodePNG(const Picture& picture);

// True when layer is "streets", "labels" or "imagery" and z, x and y lie
// within its zoom range and the 2^z by 2^z grid.
bool ValidTile(std::string_view layer, int z, int x, int y);

// A 256 by 256 tile of the layer: streets and imagery opaque, labels on a
// transparent ground. Each tile looks a little different, so a page that
// shows the wrong tile can be told apart.
std::string DrawTile(std::string_view layer, int z, int x, int y);

// The pilot's avatar, 96 by 96: a disc in a colour taken from seed.
std::string DrawAvatar(std::string_view seed);

}  // namespace fakeairline
