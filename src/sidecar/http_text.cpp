/*
 * Turns HTTP status codes and raw response bytes into text that is valid UTF-8. decode_body()
 * picks the way: a declared Latin-1 charset is converted byte by byte, valid UTF-8 passes
 * unchanged, and the rest goes through utf8_lossy(). Validity rests on valid_sequence(), which
 * valid_up_to() applies along the string for both the check and the repair.
 */
#include "sidecar/http_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace quorvane::sidecar::http_text {
namespace {

std::string_view reason(long code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      // An empty result marks an unlisted code, which status_text() turns into its own wording.
      return {};
  }
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when malformed.
std::size_t valid_sequence(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  // Bounds for the second byte only; some first bytes narrow them below. Later bytes may use the
  // full range 0x80 to 0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII characters.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // A smaller second byte would encode a character that fits in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    // The lower bound again rules out overlong forms, and the upper one for 0xF4 keeps the result
    // at or below U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is malformed; this test also keeps the reads below
  // in range.
  if (i + len > s.size()) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return len;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string status_text(long code) {
  const auto r = reason(code);
  if (r.empty()) return fmt::format("{} <unknown status code>", code);
  return fmt::format("{} {}", code, r);
}

namespace {

// Where the first byte that begins no valid sequence lies, from `from` on;
// the size when there is none.
std::size_t valid_up_to(std::string_view bytes, std::size_t from) {
  std::size_t i = from;
  while (i < bytes.size()) {
    // A shortcut for ASCII, which spares the call for most plain text.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = valid_sequence(bytes, i);
    if (n == 0) return i;
    i += n;
  }
  return i;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t valid_end = valid_up_to(bytes, i);
    out.append(bytes.substr(i, valid_end - i));
    i = valid_end;
    if (i == bytes.size()) break;
    // The UTF-8 form of U+FFFD, the replacement character. For the bytes E2 82 41 the first is
    // replaced, 82 is skipped with it, and "A" is kept, so one broken sequence gives one mark.
    out += "\xEF\xBF\xBD";
    ++i;
    // Skip the continuation bytes of the broken sequence as one unit.
    while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80 &&
           valid_sequence(bytes, i) == 0) {
      ++i;
    }
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      // Latin-1 values equal the Unicode code points, so two bytes are enough. 0xE9 gives 0xC0 | 3
      // = 0xC3 and then 0x80 | 0x29 = 0xA9.
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) { return valid_up_to(bytes, 0) == bytes.size(); }

std::string decode_body(std::string bytes, std::string_view content_type) {
  // Lowered because charset names and parameter names are compared without regard to case.
  const std::string ct = lower(content_type);
  const auto pos = ct.find("charset=");
  if (pos != std::string::npos) {
    // The 8 is the length of "charset=". From charset="ISO-8859-1"; x=1 the quotes are dropped
    // first and the text is then cut at the semicolon, leaving iso-8859-1.
    std::string cs = ct.substr(pos + 8);
    cs.erase(std::remove(cs.begin(), cs.end(), '"'), cs.end());
    if (auto end = cs.find_first_of("; \t"); end != std::string::npos) cs.resize(end);
    if (cs == "iso-8859-1" || cs == "latin1" || cs == "latin-1") {
      return latin1_to_utf8(bytes);
    }
  }
  // Nearly every answer is valid UTF-8 already: a listing of 100,000 files is
  // handed on as it came rather than copied.
  if (is_valid_utf8(bytes)) return bytes;
  // Charsets other than Latin-1 end up here too when their bytes are not valid UTF-8, and lose
  // what cannot be read.
  return utf8_lossy(bytes);
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // The text is longer than max_bytes, so text[cut] exists: it is the first byte left out. For "a"
  // followed by C3 A9 and a limit of 2, it is A9, so the cut moves back to 1 and only "a" remains.
  std::size_t cut = max_bytes;
  // Back up over continuation bytes to the start of the cut character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace quorvane::sidecar::http_text
