#pragma once
// Loopback networking for tests: a free port and a plain HTTP POST.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvane::test {

struct RcReply {
  long http_status = 0;
  std::string body;
};

// A loopback TCP port that was free a moment ago (bound to port 0, then
// released), so another process may still take it first. Nothing when no
// socket could be bound.
[[nodiscard]] std::optional<std::uint16_t> pick_free_port();

// POSTs a JSON body to a URL on 127.0.0.1 with basic authentication (empty
// user: none), never through a proxy. Any HTTP answer is a value; only
// transport failures are errors.
[[nodiscard]] Result<RcReply> http_post(const std::string& url, std::string_view body,
                                        const std::string& user, const std::string& pass,
                                        std::chrono::milliseconds timeout);

}  // namespace quorvane::test
