// A byte-level ZIP writer for tests: it writes exactly what it is told,
// including what libzip refuses to make (two entries of one name, a declared
// size or CRC that lies, symlink and FIFO attributes). Entries are stored
// uncompressed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace support {

struct RawZipEntry {
  std::string name;
  std::string data;
  // Unix st_mode (type and permission bits) put in the external attributes
  // with the Unix "made by" system; nullopt writes an MS-DOS entry without.
  std::optional<uint32_t> unixMode = std::nullopt;
  std::optional<uint32_t> declaredSize = std::nullopt;  // both sizes, when set; else the data's length
  std::optional<uint32_t> crc = std::nullopt;           // else the data's real CRC-32
};

// The whole archive as bytes.
std::string BuildRawZip(const std::vector<RawZipEntry>& entries);

// Rewrites the uncompressed size that the local and the central header of
// the entry called name declare, leaving its compressed bytes and CRC alone:
// an archive whose Deflate content inflates to more (or less) than it says.
// False when no such entry is found.
bool SetDeclaredSize(std::string& zip, const std::string& name, uint32_t size);

// CRC-32 (the ZIP polynomial) of data.
uint32_t Crc32(const std::string& data);

}  // namespace support
