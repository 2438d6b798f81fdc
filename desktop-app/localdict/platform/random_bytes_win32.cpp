/*
 * Fills a buffer from the generator Windows prefers, in as many calls as the size needs.
 */
#include "localdict/random_bytes.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace tolvaro::localdict {

void fill_random(unsigned char* out, std::size_t size) {
    while (size > 0) {
        // The API takes a 32-bit ULONG length, so a larger request is split.
        ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, std::numeric_limits<ULONG>::max()));
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            throw std::runtime_error("BCryptGenRandom failed");
        out += chunk;
        size -= chunk;
    }
}

}  // namespace tolvaro::localdict
