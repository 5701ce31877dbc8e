// The front-end files carried inside the program, generated at build time
// from frontend/dist (names "frontend/dist/<path>").
#pragma once

#include <cstddef>

namespace localui::detail {

struct EmbeddedFile {
  const char* name;
  const unsigned char* data;
  size_t size;
};

// kEmbeddedFileCount entries, then one entry of nulls.
extern const EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;

}  // namespace localui::detail
