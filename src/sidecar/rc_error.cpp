/*
 * Renders an error as its kind's prefix followed by the payload, and the stream operator prints
 * that same text.
 */
#include "sidecar/rc_error.h"

#include <ostream>

namespace quorvane::sidecar {

std::string RcError::to_string() const {
  switch (kind_) {
    case Kind::Connection:
      return fmt::format("Connection error: {}", text_);
    case Kind::Api:
      return fmt::format("API error: {}", text_);
    case Kind::Parse:
      return fmt::format("Parse error: {}", text_);
    case Kind::StaleJob:
      return fmt::format("Stale job: {}", text_);
  }
  // Reached only when kind_ holds none of the four enumerators.
  return text_;
}

std::ostream& operator<<(std::ostream& os, const RcError& e) { return os << e.to_string(); }

}  // namespace quorvane::sidecar
