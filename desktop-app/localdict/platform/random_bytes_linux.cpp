/*
 * Fills a buffer through Linux's getrandom, calling it again until every byte is written.
 */
#include "localdict/random_bytes.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tolvaro::localdict {

void fill_random(unsigned char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::getrandom(out + done, size - done, 0);
        // A signal can interrupt the call before any byte arrives, so it is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace tolvaro::localdict
