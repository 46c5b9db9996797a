#pragma once
// A small HTTPS GET client over libcurl for the update service.
//
// Only https is spoken, on the first request and on every redirect; the peer
// certificate and host name are always verified (against the system store,
// or against one CA file that tests pass in). Each attempt has one deadline
// for the whole exchange, connecting to the last byte of the body. The body
// is streamed to a sink rather than collected here, so a download never has
// to fit in memory.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvane::commands {

// At most two tries of one request; the second starts at once.
inline constexpr int kMaxAttempts = 2;
// Redirects followed per attempt (each must stay on https).
inline constexpr long kMaxRedirects = 10;

struct HttpsClientOptions {
  // Per attempt, covering connect, request, headers and the whole body.
  std::chrono::milliseconds timeout{0};
  std::string user_agent;
  // Trust only this CA bundle instead of the system store (tests).
  std::optional<std::filesystem::path> ca_file;
  long max_redirects = kMaxRedirects;
  // Whether the usual *_proxy environment variables apply.
  bool use_proxy_env = true;
};

enum class HttpsFailureKind {
  Request,   // the request could not be built (bad URL, scheme other than https)
  Redirect,  // a redirect could not be followed (too many, or off https)
  Timeout,   // no response within the deadline
  Connect,   // connection or TLS handshake failed
  Send,      // the exchange broke before a response arrived
  Body,      // a response arrived, but its body could not be read
  TooLarge,  // the body is larger than the caller allows
  Sink,      // the sink refused a chunk (its own text in message)
};

struct HttpsFailure {
  HttpsFailureKind kind = HttpsFailureKind::Send;
  // The client's short description, e.g. "Timeout was reached".
  std::string message;
  // The final response's status when its headers had arrived.
  std::optional<long> status;

  // A time-out, a failed connection or a broken send is worth one more try.
  [[nodiscard]] bool retryable() const;
};

// Where a response body goes.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called once the final response's headers are in (once per attempt).
  // False drops the body: it is read and discarded.
  virtual bool begin(long status) = 0;
  // Takes the next piece of an accepted body; an error stops the transfer.
  virtual Status write(std::string_view chunk) = 0;
};

// Collects an accepted body in memory (small answers only: pair it with a cap).
class StringSink final : public BodySink {
 public:
  bool begin(long status) override;
  Status write(std::string_view chunk) override;
  [[nodiscard]] const std::string& body() const { return body_; }

 private:
  std::string body_;
};

// 408, 429 and the 5xx range: the service may answer the next try.
[[nodiscard]] bool is_retryable_status(long status);

class HttpsClient {
 public:
  // The error is libcurl's reason ("Failed to initialize", ...).
  [[nodiscard]] static Result<HttpsClient> create(HttpsClientOptions options);

  HttpsClient(HttpsClient&&) noexcept;
  HttpsClient& operator=(HttpsClient&&) noexcept;
  ~HttpsClient();

  // One GET attempt. Answers the final status whatever it is, once the body
  // has been read to its end (accepted or dropped). An accepted body longer
  // than max_body_bytes fails as TooLarge.
  [[nodiscard]] Result<long, HttpsFailure> get(const std::string& url, BodySink& sink,
                                               std::uint64_t max_body_bytes);

  [[nodiscard]] const HttpsClientOptions& options() const { return options_; }

 private:
  struct Handle;
  HttpsClient(HttpsClientOptions options, std::unique_ptr<Handle> handle);

  HttpsClientOptions options_;
  std::unique_ptr<Handle> handle_;
};

// Up to kMaxAttempts GETs. A first attempt that ends in a retryable status or
// a retryable failure is dropped (its body never reaches the sink) and the
// next starts at once; anything else, and every outcome of the last attempt,
// is the answer.
[[nodiscard]] Result<long, HttpsFailure> get_with_retry(HttpsClient& client, const std::string& url,
                                                        BodySink& sink,
                                                        std::uint64_t max_body_bytes);

}  // namespace quorvane::commands
