#pragma once
// UTF-8 encoding shared by the readers of JSON text.

#include <cstdint>
#include <string>

namespace quorvane::utf8 {

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF; the
// callers have already refused lone surrogates).
void append(std::string& out, std::uint32_t cp);

}  // namespace quorvane::utf8
