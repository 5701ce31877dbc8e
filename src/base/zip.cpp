#include "base/zip.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <zip.h>

namespace base {
namespace {

std::string archiveErrorText(zip_t* archive) { return zip_strerror(archive); }

std::string errorCodeText(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

// The type from the Unix mode when the archive says it was made on Unix
// with one; otherwise from the name (folders end in "/").
ZipEntryType typeOf(const std::string& name, std::optional<uint32_t> unixMode) {
  if (unixMode && (*unixMode & S_IFMT) != 0) {
    switch (*unixMode & S_IFMT) {
      case S_IFREG: return ZipEntryType::kRegular;
      case S_IFDIR: return ZipEntryType::kDirectory;
      case S_IFLNK: return ZipEntryType::kSymlink;
      default: return ZipEntryType::kOther;
    }
  }
  if (!name.empty() && name.back() == '/') return ZipEntryType::kDirectory;
  return ZipEntryType::kRegular;
}

}  // namespace

// ---- entry stream ----

ZipEntryReader::ZipEntryReader(ZipEntryReader&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      name_(std::move(other.name_)),
      declared_(other.declared_),
      delivered_(other.delivered_) {}

ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&& other) noexcept {
  if (this != &other) {
    (void)Close();
    file_ = std::exchange(other.file_, nullptr);
    name_ = std::move(other.name_);
    declared_ = other.declared_;
    delivered_ = other.delivered_;
  }
  return *this;
}

Error ZipEntryReader::sizeMismatch() const {
  return Error::New(fmt::format("read {}: content does not match its declared size of {} bytes", name_, declared_));
}

ZipEntryReader::~ZipEntryReader() { (void)Close(); }

Result<size_t> ZipEntryReader::Read(std::span<char> buffer) {
  if (file_ == nullptr) return Failf("read {}: entry is closed", name_);
  if (buffer.empty()) return size_t{0};
  // libzip inflates to the end of the Deflate stream whatever the directory
  // says, so an entry declared small could fill the disk: one byte more than
  // declared is asked for at most, and its arrival fails the read.
  const uint64_t left = declared_ - delivered_;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), left + 1));
  zip_int64_t n = zip_fread(file_, buffer.data(), want);
  if (n < 0) return Failf("read {}: {}", name_, zip_file_strerror(file_));
  const auto got = static_cast<uint64_t>(n);
  if (got > left) return Fail(sizeMismatch());
  if (got == 0 && left > 0) return Fail(sizeMismatch());
  delivered_ += got;
  return static_cast<size_t>(got);
}

Status ZipEntryReader::Close() {
  if (file_ == nullptr) return Ok();
  int code = zip_fclose(std::exchange(file_, nullptr));
  if (code != 0) return Failf("close {}: {}", name_, errorCodeText(code));
  return Ok();
}

// ---- reader ----

Result<ZipReader> ZipReader::Open(const std::filesystem::path& path) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) return Fail(errorCodeText(code));
  ZipReader reader(archive);

  zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0) return Fail(archiveErrorText(archive));
  // The count comes from the file's own directory, which libzip has already
  // read in full, so it is bounded by what is really there.
  reader.entries_.reserve(static_cast<size_t>(count));
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, i, ZIP_FL_ENC_RAW, &st) != 0) return Fail(archiveErrorText(archive));
    ZipEntry entry;
    entry.index = i;
    if (st.valid & ZIP_STAT_NAME) entry.name = st.name;
    if (st.valid & ZIP_STAT_SIZE) entry.size = st.size;
    if (st.valid & ZIP_STAT_COMP_SIZE) entry.compressedSize = st.comp_size;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, i, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX && (attributes >> 16) != 0) {
      entry.unixMode = attributes >> 16;
    }
    entry.type = typeOf(entry.name, entry.unixMode);
    reader.entries_.push_back(std::move(entry));
  }
  return reader;
}

ZipReader::ZipReader(ZipReader&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)), entries_(std::move(other.entries_)) {}

ZipReader& ZipReader::operator=(ZipReader&& other) noexcept {
  if (this != &other) {
    (void)Close();
    archive_ = std::exchange(other.archive_, nullptr);
    entries_ = std::move(other.entries_);
  }
  return *this;
}

ZipReader::~ZipReader() { (void)Close(); }

Result<ZipEntryReader> ZipReader::OpenEntry(uint64_t index) {
  if (archive_ == nullptr) return Fail("open entry: archive is closed");
  if (index >= entries_.size()) return Failf("open entry {}: no such entry", index);
  const std::string& name = entries_[index].name;
  zip_file_t* file = zip_fopen_index(archive_, index, 0);
  if (file == nullptr) return Failf("open {}: {}", name, archiveErrorText(archive_));
  return ZipEntryReader(file, name, entries_[index].size);
}

Result<std::string> ZipReader::ReadEntry(uint64_t index, size_t maxBytes) {
  TAVIK_ASSIGN_OR_RETURN(ZipEntryReader entry, OpenEntry(index));
  std::string out;
  char buffer[16384];
  while (out.size() < maxBytes) {
    size_t want = std::min(sizeof buffer, maxBytes - out.size());
    auto n = entry.Read(std::span<char>(buffer, want));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buffer, *n);
  }
  TAVIK_RETURN_IF_ERROR(entry.Close());
  return out;
}

Status ZipReader::Close() {
  if (archive_ == nullptr) return Ok();
  // Read-only: nothing is written, so discarding cannot lose data.
  zip_discard(std::exchange(archive_, nullptr));
  return Ok();
}

// ---- writer ----

struct ZipWriter::State {
  zip_source_t* source = nullptr;  // the in-memory archive, kept past zip_close
  zip_t* archive = nullptr;
  std::string openError;  // why the writer could not start, reported on use
};

ZipWriter::ZipWriter() : state_(std::make_unique<State>()) {
  zip_error_t err;
  zip_error_init(&err);
  state_->source = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (state_->source == nullptr) {
    state_->openError = zip_error_strerror(&err);
    zip_error_fini(&err);
    return;
  }
  zip_source_keep(state_->source);
  state_->archive = zip_open_from_source(state_->source, ZIP_TRUNCATE, &err);
  if (state_->archive == nullptr) {
    state_->openError = zip_error_strerror(&err);
    zip_source_free(std::exchange(state_->source, nullptr));
  }
  zip_error_fini(&err);
}

ZipWriter::ZipWriter(ZipWriter&& other) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&& other) noexcept = default;

ZipWriter::~ZipWriter() {
  if (!state_) return;
  if (state_->archive != nullptr) zip_discard(state_->archive);
  if (state_->source != nullptr) zip_source_free(state_->source);
}

namespace {

uint32_t load16(const std::string& s, size_t at) {
  return static_cast<unsigned char>(s[at]) | (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8);
}

uint32_t load32(const std::string& s, size_t at) { return load16(s, at) | (load16(s, at + 2) << 16); }

// libzip turns the DOS time 0 into a calendar time and back, which lands on
// 1979-11-30 (stored as 1980-11-30); the entries are meant to carry no time at all, so the date and
// time fields of every local and central header are cleared in the finished
// bytes. False when the layout is not the plain one this writer makes.
bool zeroEntryTimes(std::string& zip) {
  constexpr size_t kEndSize = 22;
  if (zip.size() < kEndSize) return false;
  size_t end = zip.size() - kEndSize;  // no archive comment is written
  if (load32(zip, end) != 0x06054b50) return false;
  uint32_t count = load16(zip, end + 10);
  size_t at = load32(zip, end + 16);
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 46 > zip.size() || load32(zip, at) != 0x02014b50) return false;
    size_t local = load32(zip, at + 42);
    if (local + 30 > zip.size() || load32(zip, local) != 0x04034b50) return false;
    std::memset(zip.data() + at + 12, 0, 4);
    std::memset(zip.data() + local + 10, 0, 4);
    at += 46 + load16(zip, at + 28) + load16(zip, at + 30) + load16(zip, at + 32);
  }
  return true;
}

Status finishEntry(zip_t* archive, zip_int64_t index, std::string_view name,
                   std::optional<uint32_t> unixMode) {
  auto fail = [&]() { return Failf("add {}: {}", name, zip_strerror(archive)); };
  if (zip_set_file_compression(archive, index, ZIP_CM_DEFLATE, 0) != 0) return fail();
  // libzip would mark every entry as a Unix file of mode 0666; without a
  // mode asked for, the entry says nothing about one.
  zip_uint8_t opsys = unixMode ? ZIP_OPSYS_UNIX : ZIP_OPSYS_DOS;
  if (zip_file_set_external_attributes(archive, index, 0, opsys, unixMode ? *unixMode << 16 : 0) != 0) {
    return fail();
  }
  return Ok();
}

}  // namespace

Status ZipWriter::Add(std::string_view name, std::string_view data, ZipFileOptions options) {
  if (!state_ || state_->archive == nullptr) {
    return Failf("add {}: {}", name, state_ && !state_->openError.empty() ? state_->openError
                                                                           : "archive is finished");
  }
  zip_t* archive = state_->archive;
  // libzip reads the data when the archive is written; it owns this copy.
  // An empty entry gets no buffer at all: libzip never frees one of length 0.
  void* copy = nullptr;
  if (!data.empty()) {
    copy = std::malloc(data.size());
    if (copy == nullptr) return Failf("add {}: out of memory", name);
    std::memcpy(copy, data.data(), data.size());
  }
  zip_source_t* source = zip_source_buffer(archive, copy, data.size(), copy != nullptr ? 1 : 0);
  if (source == nullptr) {
    std::free(copy);
    return Failf("add {}: {}", name, zip_strerror(archive));
  }
  std::string nameText(name);
  zip_int64_t index = zip_file_add(archive, nameText.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    return Failf("add {}: {}", name, zip_strerror(archive));
  }
  std::optional<uint32_t> mode;
  if (options.unixMode) mode = S_IFREG | (*options.unixMode & 07777);
  return finishEntry(archive, index, name, mode);
}

Status ZipWriter::AddDirectory(std::string_view name) {
  if (!state_ || state_->archive == nullptr) return Failf("add {}: archive is finished", name);
  std::string nameText(name);
  if (nameText.empty() || nameText.back() != '/') nameText += '/';
  zip_int64_t index = zip_dir_add(state_->archive, nameText.c_str(), ZIP_FL_ENC_UTF_8);
  if (index < 0) return Failf("add {}: {}", nameText, zip_strerror(state_->archive));
  return Ok();
}

Result<std::string> ZipWriter::Finish() {
  if (!state_ || state_->archive == nullptr) {
    return Fail(state_ && !state_->openError.empty() ? state_->openError : "archive is finished");
  }
  zip_t* archive = std::exchange(state_->archive, nullptr);
  if (zip_get_num_entries(archive, 0) == 0) {
    // libzip writes nothing for an archive without entries; the empty ZIP is
    // its end record alone.
    zip_discard(archive);
    return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  }
  if (zip_close(archive) != 0) {
    std::string text = zip_strerror(archive);
    zip_discard(archive);
    return Failf("write archive: {}", text);
  }
  zip_source_t* source = state_->source;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(source, &st) != 0) {
    return Failf("write archive: {}", zip_error_strerror(zip_source_error(source)));
  }
  std::string out;
  if (st.valid & ZIP_STAT_SIZE) out.resize(st.size);
  if (out.empty()) return out;
  if (zip_source_open(source) != 0) {
    return Failf("write archive: {}", zip_error_strerror(zip_source_error(source)));
  }
  size_t done = 0;
  while (done < out.size()) {
    zip_int64_t n = zip_source_read(source, out.data() + done, out.size() - done);
    if (n < 0) {
      std::string text = zip_error_strerror(zip_source_error(source));
      zip_source_close(source);
      return Failf("write archive: {}", text);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  zip_source_close(source);
  out.resize(done);
  if (!zeroEntryTimes(out)) return Fail("write archive: unexpected archive layout");
  return out;
}

}  // namespace base
