// ZIP archives over libzip: one reader and one small writer.
//
// The reader opens an archive read-only and lists its entries as stored: raw
// names (no code-page conversion), the sizes the central directory declares,
// and each entry's type from its Unix external attributes where the archive
// was made on Unix (otherwise a trailing "/" makes a folder). Entry content
// is read through a stream whose Close reports a checksum mismatch.
//
// The writer builds an archive in memory, entries in the caller's order,
// each compressed with Deflate and dated with the zero DOS time (date and
// time fields 0), optionally carrying a Unix mode.
//
// Thread safety: a ZipReader, its entry streams and a ZipWriter belong to one
// thread at a time; separate objects are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct zip;
struct zip_file;

namespace base {

enum class ZipEntryType {
  kRegular,
  kDirectory,
  kSymlink,
  kOther,  // FIFO, device, socket: anything that is none of the above
};

struct ZipEntry {
  uint64_t index = 0;
  std::string name;            // as stored, byte for byte
  uint64_t size = 0;           // declared uncompressed size
  uint64_t compressedSize = 0; // declared compressed size
  ZipEntryType type = ZipEntryType::kRegular;
  // The Unix mode (type and permission bits, st_mode form) when the entry was
  // written on Unix with one; nullopt otherwise.
  std::optional<uint32_t> unixMode;
};

// One open entry's content. Read until it gives 0; Close reports what the
// end of the stream found wrong (a CRC mismatch shows at the end). The
// content is held to the size the directory declares: inflated data never
// goes past it, so a caller can size its work by ZipEntry::size.
class ZipEntryReader {
 public:
  ZipEntryReader(ZipEntryReader&& other) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&& other) noexcept;
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;
  ~ZipEntryReader();

  // Reads up to buffer.size() bytes; 0 at the end. Fails with
  // "read <name>: <libzip reason>" (a bad CRC, corrupt data) or "read <name>:
  // content does not match its declared size of <n> bytes" (longer, without
  // handing over a byte past it, or shorter).
  Result<size_t> Read(std::span<char> buffer);
  // Closes the entry; "close <name>: <reason>" on failure. Safe to call twice.
  Status Close();

 private:
  friend class ZipReader;
  ZipEntryReader(zip_file* file, std::string name, uint64_t declared)
      : file_(file), name_(std::move(name)), declared_(declared) {}
  Error sizeMismatch() const;
  zip_file* file_ = nullptr;
  std::string name_;
  uint64_t declared_ = 0;   // the directory's uncompressed size
  uint64_t delivered_ = 0;  // bytes handed to the caller so far
};

class ZipReader {
 public:
  // Opens the archive read-only and reads its directory. Fails with the
  // reason libzip gives ("Not a zip archive", "No such file").
  static Result<ZipReader> Open(const std::filesystem::path& path);

  ZipReader(ZipReader&& other) noexcept;
  ZipReader& operator=(ZipReader&& other) noexcept;
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;
  ~ZipReader();

  // The entries in archive order.
  const std::vector<ZipEntry>& Entries() const { return entries_; }

  // Opens one entry (by its index) for reading. The reader must outlive it.
  Result<ZipEntryReader> OpenEntry(uint64_t index);

  // Reads at most maxBytes of the entry and closes it; the first failure of
  // read or close is returned.
  Result<std::string> ReadEntry(uint64_t index, size_t maxBytes);

  // Closes the archive; the destructor does it too.
  Status Close();

 private:
  explicit ZipReader(zip* archive) : archive_(archive) {}
  zip* archive_ = nullptr;
  std::vector<ZipEntry> entries_;
};

struct ZipFileOptions {
  // Unix permission bits (e.g. 0755) stored in the external attributes as a
  // regular file's mode; without them the entry carries no Unix mode.
  std::optional<uint32_t> unixMode;
};

class ZipWriter {
 public:
  ZipWriter();
  ZipWriter(ZipWriter&& other) noexcept;
  ZipWriter& operator=(ZipWriter&& other) noexcept;
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  ~ZipWriter();

  // Adds a file entry after the ones added so far. A name added twice fails
  // ("add <name>: File already exists"); so does use after Finish.
  Status Add(std::string_view name, std::string_view data, ZipFileOptions options = {});
  // Adds a folder entry; the name gets a trailing "/" when it has none.
  Status AddDirectory(std::string_view name);

  // Writes the archive and gives its bytes; the writer is spent afterwards.
  Result<std::string> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace base
