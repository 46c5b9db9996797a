#pragma once
// The page's own origin: the embedded assets served under quorvane://localhost.

typedef struct _WebKitWebContext WebKitWebContext;

namespace quorvane::app {

// The web context every window uses, with the asset scheme registered as a
// secure, CORS-enabled scheme. Created on first use; main thread only.
[[nodiscard]] WebKitWebContext* app_web_context();

}  // namespace quorvane::app
