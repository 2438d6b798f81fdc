#pragma once

#include <string>
#include <string_view>

namespace tolvaro::localdict {

// Lower case one code point at a time (Unicode's simple mapping), as
// PostgreSQL's lower() does in a UTF-8 database: "İ" becomes "i", and the
// length in code points never changes. Invalid UTF-8 bytes are kept.
std::string simple_lower(std::string_view text);

}  // namespace tolvaro::localdict
