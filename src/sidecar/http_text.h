#pragma once
// Text helpers of the remote-control transport. Internal to the sidecar module.

#include <string>
#include <string_view>

namespace quorvane::sidecar::http_text {

// "200 OK", "500 Internal Server Error"; "<unknown status code>" for codes
// without a standard reason phrase.
[[nodiscard]] std::string status_text(long code);

// The bytes as UTF-8, each malformed sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// ISO-8859-1 bytes re-encoded as UTF-8.
[[nodiscard]] std::string latin1_to_utf8(std::string_view bytes);

// Whether the bytes are well-formed UTF-8 throughout.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Decodes a body in the charset a Content-Type header declares (UTF-8 when it
// declares none or one this client does not know).
[[nodiscard]] std::string decode_body(std::string bytes, std::string_view content_type);

// At most max_bytes of valid UTF-8 text, never cutting a character in two.
[[nodiscard]] std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace quorvane::sidecar::http_text
