// SHA-256, random bytes and constant-time comparison (OpenSSL underneath).
//
// Thread safety: free functions are safe from any thread; one SHA256Hasher is
// used by one thread at a time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The 32 raw bytes of the SHA-256 digest of data.
std::string SHA256(std::string_view data);
// The digest as 64 lower-case hexadecimal characters.
std::string SHA256Hex(std::string_view data);

// A SHA-256 digest over data that arrives in pieces (a download, a file).
class SHA256Hasher {
 public:
  SHA256Hasher();
  ~SHA256Hasher();
  SHA256Hasher(SHA256Hasher&&) noexcept;
  SHA256Hasher& operator=(SHA256Hasher&&) noexcept;

  void Update(std::string_view data);
  // The digest of everything given so far as 64 lower-case hexadecimal
  // characters; the hasher then starts again from empty. Gives "" when the
  // library failed (which matches no real digest).
  std::string FinishHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The hex digest of the file's content; fails with "open <path>: <reason>" or
// "read <path>: <reason>".
Result<std::string> SHA256FileHex(const std::filesystem::path& path);

// n bytes from the cryptographic random source; fails when the source does.
Result<std::string> RandomBytes(size_t n);

// True when a and b hold the same bytes. Texts of different lengths compare
// false at once; texts of equal length take the same time whatever bytes
// differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace base
