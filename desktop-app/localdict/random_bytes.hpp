#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvaro::localdict {

// Bytes from the operating system's cryptographic generator (platform layer);
// throws std::runtime_error when it cannot give them.
void fill_random(unsigned char* out, std::size_t size);

// Unpadded base64url text of `bytes`.
std::string base64url(std::string_view bytes);

// `bytes` random bytes as unpadded base64url text.
std::string random_base64url(std::size_t bytes);

}  // namespace tolvaro::localdict
