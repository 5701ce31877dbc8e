// RFC 4648 base32 (alphabet A-Z and 2-7), written without padding.
//
// Thread safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The bytes in standard base32 without "=" padding: 5 bytes give 8
// characters, 20 bytes 32.
std::string Base32Encode(std::string_view bytes);

}  // namespace base
