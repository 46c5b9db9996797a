#pragma once
// The front end compiled into the program: every file of the web build is one
// brotli-compressed entry of a table that the build generates
// (tools/embed_assets), keyed by its path below the build folder with a
// leading "/". The window's page is served from here.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvane::app {

// The page's one policy, sent with every HTML response. The last connect
// source is the framework's plain-HTTP IPC origin; this shell carries calls
// over WebKit script messages, which no connect rule governs, so it is kept
// only to grant what the policy has always granted.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: asset:; font-src 'self' data:; connect-src 'self' ipc: "
    "http://ipc.localhost";

inline constexpr std::string_view kEntryPage = "/index.html";

struct EmbeddedAsset {
  std::string_view path;  // "/index.html", "/assets/index-4KSaXz3N.js", ...
  std::string_view content_type;
  const unsigned char* data;  // brotli (RFC 7932) stream
  std::size_t size;
  std::size_t uncompressed_size;
};

// The generated table, sorted by path. Defined in the quorvane_web_assets
// library.
[[nodiscard]] std::span<const EmbeddedAsset> embedded_assets();

struct Asset {
  std::string path;  // the table key that answered
  std::string content_type;
  std::string bytes;      // decompressed
  bool fallback = false;  // an unknown path answered with the entry page
};

// Looks a request path up ("/assets/x.js", "/settings?tab=1", "/"). A path
// that is not in the table is answered with the entry page, so in-page paths
// land on the single page; the only errors are a damaged entry or a table
// without an entry page.
[[nodiscard]] Result<Asset> find_asset(std::string_view request_path);
[[nodiscard]] Result<Asset> find_asset(std::span<const EmbeddedAsset> table,
                                       std::string_view request_path);

// The table key a request path asks for: no query or fragment,
// percent-escapes decoded, a leading "/", and "/" meaning the entry page.
[[nodiscard]] std::string asset_key(std::string_view request_path);

// HTML responses carry kContentSecurityPolicy in a Content-Security-Policy header.
[[nodiscard]] bool wants_content_security_policy(const Asset& asset);

}  // namespace quorvane::app
