/*
 * Answers WebKit's requests for the app's own URI scheme from the program's assets.
 * app_web_context registers serve as the handler on WebKit's default context, and WebKit then
 * calls serve for each request. serve checks the address, looks up the asset and finishes the
 * request with a response or, through fail, with an error. Each path through serve has to finish
 * the request once, or the page would keep waiting for it.
 */
#include "app/scheme.h"

#include <webkit2/webkit2.h>

#include <string>

#include "app/assets.h"
#include "app/config.h"
#include "telemetry/log.h"

namespace quorvane::app {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::app::scheme";
constexpr int kStatusOk = 200;

void fail(WebKitURISchemeRequest* request, const std::string& message) {
  // WebKit does not take ownership of the error, so it is freed here after the call.
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer /*data*/) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The flag leaves percent escapes in the path as they are, so find_asset receives "/a%20b" and
  // not "/a b".
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, nullptr);
  // A port of -1 means the address named none, so the right host followed by ":8080" is refused as
  // well.
  const bool own_host = parsed != nullptr && g_uri_get_host(parsed) != nullptr &&
                        std::string_view(g_uri_get_host(parsed)) == kAppHost &&
                        g_uri_get_port(parsed) == -1;
  // Copied into a string because the path belongs to parsed, which is released on the next line.
  std::string path = parsed != nullptr ? g_uri_get_path(parsed) : "";
  if (parsed != nullptr) g_uri_unref(parsed);
  if (!own_host) {
    QV_WARN(kTarget, "Refused asset request for {}", uri);
    fail(request, "not found");
    return;
  }

  auto asset = find_asset(path);
  if (!asset) {
    QV_ERROR(kTarget, "Asset {} cannot be served: {}", path, asset.error());
    fail(request, asset.error());
    return;
  }

  // Setting headers replaces a separately set content type, so the type
  // travels in the same header set.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  if (wants_content_security_policy(*asset)) {
    const std::string csp(kContentSecurityPolicy);
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  }
  soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                              std::string(kAppOrigin).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");

  // Read before the bytes are moved out below; afterwards the asset no longer holds them.
  const auto size = static_cast<gint64>(asset->bytes.size());
  // WebKit reads the stream after this function has returned, so the data moves to the heap
  // without a second copy of its bytes. The GBytes owns that string and deletes it when its last
  // reference goes, which is why the local reference can be dropped once the stream exists.
  auto* bytes_copy = new std::string(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      bytes_copy->data(), bytes_copy->size(),
      [](gpointer p) { delete static_cast<std::string*>(p); }, bytes_copy);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);

  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, kStatusOk, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

WebKitWebContext* app_web_context() {
  // The static initializer runs once, so the scheme is registered a single time and later calls
  // just return the same context.
  static WebKitWebContext* context = [] {
    WebKitWebContext* ctx = webkit_web_context_get_default();
    const std::string scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    return ctx;
  }();
  return context;
}

}  // namespace quorvane::app
