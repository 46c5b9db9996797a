/*
 * Sends JSON requests to a local worker over HTTP and sorts the outcomes into connection,
 * worker-gone, API and parse errors. A call first takes credentials from the shared link, which
 * fails when the worker is stopped or dead, then logs redacted parameters and posts through a
 * pooled libcurl handle. The link's generation is read before sending, so that a success or
 * failure is reported against the worker that was asked. A failed exchange is followed by a probe
 * of the port to tell a dead worker from a slow one. Answers are then logged, checked for status
 * and parsed, or only checked for status.
 */
#include "sidecar/rc_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "sidecar/http_text.h"
#include "sidecar/json_strict.h"
#include "telemetry/log.h"
#include "telemetry/telemetry.h"

namespace quorvane::sidecar {
namespace {

using nlohmann::json;
using telemetry::Level;

constexpr std::string_view kRcTarget = "rclone_rc";
constexpr std::size_t kLoggedBodyLimit = 1000;
constexpr std::string_view kSensitiveKeyParts[] = {"pass", "token",      "secret",
                                                   "key",  "credential", "auth"};

// Numbers label the log lines of every call of every client in the process.
std::atomic<std::uint64_t> g_request_number{0};

void ensure_curl_global_init() {
  static std::once_flag once;
  // libcurl's global setup must be done before the first easy handle exists; call_once also makes
  // clients built at the same time on other threads wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_config_endpoint(std::string_view endpoint) {
  // A plain substring test, so an endpoint with "config" anywhere in its name has its parameters
  // and answer hidden in the log.
  return endpoint.find("config") != std::string_view::npos;
}

std::string compact(const json& j) {
  // Invalid UTF-8 in a string becomes the replacement character; with the default handler dump
  // would throw instead.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool info_to_debug_log() {
  // Both switches must be on: these lines carry the full URL and, for answers, the body. The Debug
  // lines below depend on the level alone and name just the endpoint.
  return telemetry::is_debug_log_enabled() && telemetry::level_enabled(Level::Info, kRcTarget);
}
bool debug_enabled() { return telemetry::level_enabled(Level::Debug, kRcTarget); }

// Whether a connection to 127.0.0.1:port is refused: nothing listens there,
// so the worker is dead (a slow or busy worker still accepts).
bool loopback_refuses(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a socket nothing was learned about the worker, so it is not reported as refusing.
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool refused =
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

// One HTTP answer as read off the wire.
struct Answer {
  // The final HTTP status. It is valid even when body_error is set, in which case body is empty.
  long status = 0;
  std::string body;  // decoded to UTF-8
  // Set when the status arrived but the body could not be read in full.
  std::optional<std::string> body_error;
};

}  // namespace

namespace rc_client {

std::string redact_params(std::string_view endpoint, const json& params) {
  if (is_config_endpoint(endpoint)) return "<redacted: config parameters>";
  if (!params.is_object()) return compact(params);
  json copy = params;
  for (auto& [key, value] : copy.items()) {
    const std::string lowered = ascii_lower(key);
    for (std::string_view part : kSensitiveKeyParts) {
      // Matching is by substring of the lowercased key, so "Client_Secret" is caught by "secret".
      // The whole value is replaced, nested objects included; keys inside other nested values are
      // not examined.
      if (lowered.find(part) != std::string::npos) {
        value = "<redacted>";
        break;
      }
    }
  }
  return compact(copy);
}

std::string strip_echoed_input(std::string_view body) {
  // The ordered type keeps the remaining keys in the order they arrived. With exceptions off, text
  // that is not JSON yields a discarded value, which fails the object test below and is returned
  // unchanged.
  nlohmann::ordered_json parsed =
      nlohmann::ordered_json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object() || !parsed.contains("input")) return std::string(body);
  parsed.erase("input");
  return parsed.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace rc_client

// A small pool of libcurl easy handles. Each handle keeps its own live
// connection to the worker, so reusing handles reuses connections.
struct RcClient::Transport {
  explicit Transport(const RcClientOptions& opts) : options(opts) {
    ensure_curl_global_init();
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // No "100 Continue" round trip before larger bodies.
    headers = curl_slist_append(headers, "Expect:");
    if (headers == nullptr) {
      fmt::print(stderr, "Failed to build the HTTP client for rclone's remote control\n");
      std::abort();
    }
  }
  ~Transport() {
    // Only idle handles are freed here, so every post must have returned before the client is
    // destroyed.
    for (CURL* h : idle) curl_easy_cleanup(h);
    curl_slist_free_all(headers);
  }

  CURL* acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        // The handle returned last is taken first, as its connection is the most likely to be
        // still open.
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    CURL* h = curl_easy_init();
    if (h == nullptr) {
      fmt::print(stderr, "Failed to build the HTTP client for rclone's remote control\n");
      std::abort();
    }
    return h;
  }

  void release(CURL* h) {
    {
      std::lock_guard lock(mutex);
      if (idle.size() < options.max_idle_connections) {
        idle.push_back(h);
        return;
      }
    }
    // Over the limit the handle is destroyed, which also closes its connection. The limit bounds
    // the idle handles, not the number of calls in flight.
    curl_easy_cleanup(h);
  }

  // What the callbacks gather during one transfer. It lives on the stack of post, and libcurl
  // holds its address while performing.
  struct Exchange {
    std::string raw_body;
    std::string content_type;
    long interim_status = 0;
    bool headers_done = false;
  };

  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    static_cast<Exchange*>(user)->raw_body.append(data, size * n);
    // Returning any other count would make libcurl abort the transfer.
    return size * n;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(data, size * n);
    // A status line starts a new header block, so what an earlier block said is forgotten. In
    // "HTTP/1.1 200 OK" the first space is at 8 and the number read after it is 200.
    if (line.rfind("HTTP/", 0) == 0) {
      const auto sp = line.find(' ');
      ex->interim_status = sp == std::string_view::npos ? 0 : std::atol(line.data() + sp + 1);
      ex->content_type.clear();
    } else if (line == "\r\n" || line == "\n") {
      // An interim answer such as 100 also ends in a blank line; only a status of 200 or more
      // means that the real headers are complete.
      if (ex->interim_status >= 200) ex->headers_done = true;
    } else if (line.size() > 13 && ascii_lower(line.substr(0, 13)) == "content-type:") {
      // 13 is the length of "content-type:". The value is kept for decoding the body to UTF-8
      // later.
      std::string_view v = line.substr(13);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) {
        v.remove_suffix(1);
      }
      ex->content_type = std::string(v);
    }
    return size * n;
  }

  Result<Answer, RcError> post(const std::string& url, const std::string& body,
                               const RcCredentials& credentials,
                               std::chrono::milliseconds timeout) {
    CURL* h = acquire();
    Exchange ex;
    char errbuf[CURL_ERROR_SIZE] = {0};
    // reset() keeps the handle's live connections; only the options go.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so body must stay alive until perform returns.
    // The explicit size below spares it from looking for a terminating zero.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, credentials.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, credentials.pass.c_str());
    // Covers the whole transfer, including reading the body. libcurl takes 0 as no limit.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Calls run on many threads, where libcurl must not use signals for its timeouts.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The worker is on loopback: a desktop proxy setting must never see it.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(options.idle_connection_max_age.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 0L);
    // A redirect is not followed: its 3xx status comes back as it is and counts as a failure in
    // the callers.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transport::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transport::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The handle outlives errbuf, which is on this stack frame, so the pointer is cleared before
    // the handle goes back to the pool. The status is read above for a like reason: after release
    // another thread may reuse the handle.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    release(h);

    if (rc != CURLE_OK) {
      std::string text = curl_easy_strerror(rc);
      if (errbuf[0] != '\0') text = fmt::format("{}: {}", text, errbuf);
      // Failing before the final headers means there was no answer at all. Later, the status is
      // known and only the body is lost: a connection cut in the middle of a 200 answer returns
      // status 200 with body_error set.
      if (!ex.headers_done) return err(RcError::connection(std::move(text)));
      return Answer{ex.interim_status, {}, std::move(text)};
    }
    return Answer{status, http_text::decode_body(std::move(ex.raw_body), ex.content_type),
                  std::nullopt};
  }

  RcClientOptions options;
  curl_slist* headers = nullptr;
  std::mutex mutex;
  std::vector<CURL*> idle;
};

RcClient::RcClient(std::uint16_t port, std::string user, std::string password,
                   RcClientOptions options)
    : RcClient(
          std::make_shared<WorkerLink>(port, RcCredentials{std::move(user), std::move(password)}),
          options) {}

RcClient::RcClient(std::shared_ptr<WorkerLink> link, RcClientOptions options)
    : link_(std::move(link)), options_(options), transport_(std::make_unique<Transport>(options)) {}

Result<RcCredentials, RcError> RcClient::credentials() const {
  auto credentials = link_->credentials();
  // No credentials means stopped; credentials with the gone mark mean that the worker was found
  // dead. The two cases get different texts.
  if (!credentials) return err(RcError::worker_gone(std::string(kWorkerStopped)));
  if (link_->gone()) {
    return err(RcError::worker_gone(
        fmt::format("{} (nothing answers on port {})", kWorkerGone, link_->port())));
  }
  return std::move(*credentials);
}

RcError RcClient::transport_failure(RcError error, std::uint64_t generation) const {
  // A timeout or a broken transfer while the port still accepts connections stays the error it
  // was. Only a refusal leads to marking the worker, and the link's own answer afterwards decides
  // whether the error becomes worker-gone.
  if (!loopback_refuses(link_->port())) return error;
  link_->mark_gone(generation);
  if (!link_->gone()) return error;  // still coming up, or already replaced
  return RcError::worker_gone(fmt::format("{}: {}", kWorkerGone, error.text()));
}

RcClient::~RcClient() = default;

std::string RcClient::base_url() const {
  return fmt::format("http://{}:{}", "127.0.0.1", link_->port());
}

Result<void, RcError> RcClient::call_with(std::string_view endpoint, const json& params,
                                          const Decode& decode) const {
  return post_and_decode(endpoint, params, nullptr, decode);
}

Result<void, RcError> RcClient::post_and_decode(
    std::string_view endpoint, const json& params, const Streamed* streamed, const Decode& decode,
    std::optional<std::chrono::milliseconds> timeout) const {
  // Checked before anything is numbered or logged: nothing is sent.
  auto credentials = this->credentials();
  if (!credentials) return err(std::move(credentials).error());
  const std::string url = fmt::format("{}/{}", base_url(), endpoint);
  // fetch_add returns the value before the addition, so the first request is #1. Relaxed order is
  // enough, as the number only has to be unique.
  const std::uint64_t n = g_request_number.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::string logged_params = rc_client::redact_params(endpoint, params);
  if (debug_enabled()) {
    QV_DEBUG(kRcTarget, "POST #{} {} params: {}", n, endpoint, logged_params);
  }
  if (info_to_debug_log()) QV_INFO(kRcTarget, "POST #{} {} params: {}", n, url, logged_params);

  if (options_.on_request) options_.on_request(endpoint, params);
  // Read before sending: the worker may be replaced while the request runs, and the outcome must
  // be tied to the one that was asked.
  const std::uint64_t generation = link_->generation();
  auto answer = transport_->post(url, compact(params), *credentials,
                                 timeout.value_or(options_.request_timeout));
  if (!answer) return err(transport_failure(std::move(answer).error(), generation));
  // Any HTTP status proves that the worker answered, so this comes before the checks for a broken
  // body and an error status.
  link_->mark_answered(generation);
  if (answer->body_error) {
    // A body cut off may mean that the worker died while writing, so this goes through the same
    // port probe as a failed connection.
    return err(transport_failure(
        RcError::connection(fmt::format("Failed to read response body: {}", *answer->body_error)),
        generation));
  }
  const long status = answer->status;
  std::string& body = answer->body;
  const bool success = status >= 200 && status <= 299;

  if (telemetry::is_debug_log_enabled()) {
    if (telemetry::level_enabled(Level::Info, kRcTarget)) {
      std::string logged;
      if (is_config_endpoint(endpoint)) {
        logged = "<redacted: config response>";
      } else {
        // Error bodies lose their echoed request before logging, while successful ones are shown
        // as received, up to the limit.
        const std::string shown = success ? body : rc_client::strip_echoed_input(body);
        const std::string_view cut = http_text::utf8_prefix(shown, kLoggedBodyLimit);
        logged = cut.size() < shown.size() ? fmt::format("{}... (truncated)", cut) : shown;
      }
      QV_INFO(kRcTarget, "RESP #{} {} status: {} body: {}", n, url, http_text::status_text(status),
              logged);
    }
  } else if (debug_enabled()) {
    QV_DEBUG(kRcTarget, "RESP #{} {} status: {}", n, endpoint, http_text::status_text(status));
  }

  if (!success) {
    return err(RcError::api(fmt::format("HTTP {}: {}", http_text::status_text(status),
                                        rc_client::strip_echoed_input(body))));
  }
  // The order matters: when `whole` takes the body, on_body, sink and decode are not called at
  // all. Otherwise on_body hears the size before parsing hands out the first element.
  if (streamed != nullptr && streamed->whole && streamed->whole(body)) return ok();
  if (streamed != nullptr && streamed->on_body) streamed->on_body(body.size());
  auto parsed = streamed == nullptr
                    ? json_strict::parse(body)
                    : json_strict::parse_streamed(body, streamed->array_path, streamed->sink);
  if (!parsed) {
    return err(RcError::parse(
        fmt::format("Failed to parse response: {} \u2014 body: {}", parsed.error(), body)));
  }
  // An empty decode is allowed: the answer then only has to parse.
  if (decode) {
    auto decoded = decode(*parsed);
    if (!decoded) {
      return err(RcError::parse(
          fmt::format("Failed to parse response: {} \u2014 body: {}", decoded.error(), body)));
    }
  }
  return ok();
}

Result<json, RcError> RcClient::call(std::string_view endpoint, const json& params) const {
  json out;
  auto r = call_with(endpoint, params, [&out](const json& j) -> Result<void, std::string> {
    // Capturing out by reference works because the decoder runs before call_with returns. If it
    // never runs, the error is returned and out is dropped.
    out = j;
    return ok();
  });
  if (!r) return err(std::move(r).error());
  return out;
}

// Follows the same order as post_and_decode up to the answer, but never parses the body, so a
// successful answer may hold anything or nothing.
Result<void, RcError> RcClient::call_void(std::string_view endpoint, const json& params) const {
  auto credentials = this->credentials();
  if (!credentials) return err(std::move(credentials).error());
  const std::string url = fmt::format("{}/{}", base_url(), endpoint);
  const std::uint64_t n = g_request_number.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::string logged_params = rc_client::redact_params(endpoint, params);
  if (debug_enabled()) {
    QV_DEBUG(kRcTarget, "POST #{} {} (void) params: {}", n, endpoint, logged_params);
  }
  if (info_to_debug_log()) {
    QV_INFO(kRcTarget, "POST #{} {} (void) params: {}", n, url, logged_params);
  }

  if (options_.on_request) options_.on_request(endpoint, params);
  const std::uint64_t generation = link_->generation();
  auto answer = transport_->post(url, compact(params), *credentials, options_.request_timeout);
  if (!answer) return err(transport_failure(std::move(answer).error(), generation));
  link_->mark_answered(generation);
  // body_error is not consulted: a 200 whose body broke off still counts as success, since the
  // status has arrived.
  const long status = answer->status;
  const std::string status_text = http_text::status_text(status);
  if (debug_enabled())
    QV_DEBUG(kRcTarget, "RESP #{} {} (void) status: {}", n, endpoint, status_text);
  if (info_to_debug_log()) QV_INFO(kRcTarget, "RESP #{} {} (void) status: {}", n, url, status_text);

  if (status >= 200 && status <= 299) return ok();
  // A body that could not be read leaves the error with the status alone.
  return err(RcError::api(
      fmt::format("HTTP {}: {}", status_text, rc_client::strip_echoed_input(answer->body))));
}

}  // namespace quorvane::sidecar
