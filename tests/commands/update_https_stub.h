/*
 * Runs a small TLS server inside the test process, so that a client can be tested against real
 * handshakes, broken bodies and silence. The constructor makes a certificate, writes it out for
 * clients to trust, listens on a port the kernel picks and starts a thread. That thread accepts a
 * connection, reads one request header, records it, takes an answer from the handler or the
 * script, sends it and closes. The test's thread and the server's share the script, the handler
 * and the recorded requests under one mutex. A pipe tells the thread to stop when the stub is
 * destroyed.
 */
#pragma once
// An HTTPS server on 127.0.0.1 for the update tests: a self-signed
// certificate made at start-up with OpenSSL, one connection at a time on a
// thread of its own, answers chosen per request by the test, every request
// recorded as it arrived.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvane::commands::testing {

struct StubRequest {
  std::string request_line;                                  // "GET /path?query HTTP/1.1"
  std::string target;                                        // "/path?query"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order

  // Without a '?' find gives npos and substr returns the whole target; "/x?a=1" gives "/x".
  [[nodiscard]] std::string path() const { return target.substr(0, target.find('?')); }
};

struct StubResponse {
  enum class Kind {
    Respond,  // status line, headers and body
    Hang,     // read the request, then say nothing until the client leaves
    Close,    // read the request, then close without a word
  };
  // The other members count only for Respond; Hang and Close send none of them.
  Kind kind = Kind::Respond;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Announce the whole body but stop after this many bytes and close.
  std::optional<std::size_t> cut_body_at;
};

inline StubResponse respond(int status, std::string body,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
  StubResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}
inline StubResponse redirect_to(const std::string& location, int status = 302) {
  return respond(status, "", {{"Location", location}});
}
inline StubResponse hang() {
  StubResponse r;
  r.kind = StubResponse::Kind::Hang;
  return r;
}
inline StubResponse close_without_answer() {
  StubResponse r;
  r.kind = StubResponse::Kind::Close;
  return r;
}

// A key and a self-signed certificate for 127.0.0.1 (subject and IP SAN).
struct TestCertificate {
  // A unique_ptr with a function pointer as deleter has no default constructor, so both members
  // need these initialisers.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};

  // Writes the certificate alone; the private key stays in memory.
  void write_pem(const std::filesystem::path& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write " + path.string());
    PEM_write_X509(f, cert.get());
    std::fclose(f);
  }
};

inline TestCertificate make_loopback_certificate() {
  TestCertificate c;
  c.key.reset(EVP_EC_gen("P-256"));
  c.cert.reset(X509_new());
  if (!c.key || !c.cert) throw std::runtime_error("OpenSSL could not make a test key");
  X509* x = c.cert.get();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(x, 2);
  // Certificates made in one process share their issuer name, so the serial number is what sets
  // them apart.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Valid from an hour ago until a day ahead, which leaves room for a small difference in clocks.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, c.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject, which makes it self-signed. The name is copied, so this has to follow
  // the CN entry above.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // The client connects by address, so the name check needs an IP entry and not a DNS one. CA:TRUE
  // lets the same certificate serve as the trusted authority.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("OpenSSL could not make an extension");
    X509_add_ext(x, ext, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(x, c.key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("OpenSSL could not sign the test certificate");
  }
  return c;
}

// Owns the socket, the pipe, the TLS context and the thread. What the constructor sets up before
// starting the thread is not changed while it runs; script_, handler_ and requests_ do change and
// are touched only under mutex_.
class HttpsStub {
 public:
  using Handler = std::function<StubResponse(const StubRequest&)>;

  // Writes the certificate to ca_file, which clients then trust.
  explicit HttpsStub(std::filesystem::path ca_file) : ca_file_(std::move(ca_file)) {
    cert_ = make_loopback_certificate();
    cert_.write_pem(ca_file_);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate(ctx_, cert_.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, cert_.key.get()) != 1) {
      throw std::runtime_error("OpenSSL could not set up the stub's TLS");
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and bind lets the kernel choose a free one; getsockname then writes
    // the chosen port back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("the stub could not listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    // Started last, when everything serve() reads is in place. The socket is already listening, so
    // a client that connects before the first accept waits in the backlog.
    thread_ = std::thread([this] { serve(); });
  }

  // The byte is never read, so the pipe stays readable: it first ends a hanging answer in handle()
  // and then the loop in serve(). The join comes before the descriptors and the context are
  // released, since the thread uses them until it returns.
  ~HttpsStub() {
    (void)!::write(stop_pipe_[1], "x", 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
    SSL_CTX_free(ctx_);
  }
  HttpsStub(const HttpsStub&) = delete;
  HttpsStub& operator=(const HttpsStub&) = delete;

  // Answers in this order, one per request; later requests get a 500.
  void script(std::vector<StubResponse> answers) {
    std::lock_guard lock(mutex_);
    // Replaces what was left of an earlier script. Requests already recorded stay.
    script_.assign(answers.begin(), answers.end());
    handler_ = nullptr;
  }
  // Answers every request with handler (overrides the script).
  void route(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  [[nodiscard]] std::string base_url() const {
    return "https://127.0.0.1:" + std::to_string(port_);
  }
  [[nodiscard]] const std::filesystem::path& ca_file() const { return ca_file_; }
  // Returns a copy made under the lock, so the caller can look through it while the thread goes on
  // recording.
  [[nodiscard]] std::vector<StubRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static const char* reason(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 301:
        return "Moved Permanently";
      case 302:
        return "Found";
      case 400:
        return "Bad Request";
      case 404:
        return "Not Found";
      case 408:
        return "Request Timeout";
      case 429:
        return "Too Many Requests";
      case 500:
        return "Internal Server Error";
      case 503:
        return "Service Unavailable";
      default:
        return "Status";
    }
  }

  // Waits for the client's socket or the stop signal; true when stopping.
  bool wait_readable(int fd, int timeout_ms) const {
    // Only the stop pipe decides the result: a ready fd, a time-out and a failed poll all give
    // false. If both are ready, stopping wins. A time-out of -1 waits without limit.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    ::poll(fds, 2, timeout_ms);
    return (fds[1].revents & POLLIN) != 0;
  }

  void serve() {
    // A client that hangs up mid-answer must not end the test binary.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // The mask changes for this thread alone. A write to a closed socket then fails with EPIPE,
    // which SSL_write reports as a result of zero or less.
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    for (;;) {
      if (wait_readable(listen_fd_, -1)) return;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Each blocking read or write ends after ten seconds, so a silent client cannot hold the
      // only thread, and the join in the destructor, for good.
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) handle(ssl, fd);
      // OpenSSL keeps its error queue per thread, so errors of this connection would otherwise
      // still be there for the next.
      ERR_clear_error();
      SSL_free(ssl);
      ::close(fd);
    }
  }

  void handle(SSL* ssl, int fd) {
    std::string raw;
    char buf[4096];
    // The blank line may arrive split over two reads, so the search covers all that has come in so
    // far. Reading stops there: a request body is not waited for.
    while (raw.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      raw.append(buf, static_cast<std::size_t>(n));
    }
    StubRequest req = parse(raw);
    StubResponse answer;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the answer is chosen, so requests that are then hung or closed show up as
      // well.
      requests_.push_back(req);
      if (handler_) {
        // Called with mutex_ held, so a handler must not call script(), route() or requests() on
        // this stub.
        answer = handler_(req);
      } else if (!script_.empty()) {
        answer = std::move(script_.front());
        script_.pop_front();
      } else {
        answer = respond(500, "script exhausted");
      }
    }
    if (answer.kind == StubResponse::Kind::Close) return;
    if (answer.kind == StubResponse::Kind::Hang) {
      // Until the client gives up (its socket turns readable at close), the
      // stub stops, or a minute passes.
      wait_readable(fd, 60'000);
      return;
    }
    // Content-Length comes from the full body even when cut_body_at shortens what is sent; that
    // mismatch is how a broken transfer is made.
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) +
                      "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                      "\r\nConnection: close\r\n";
    for (const auto& [k, v] : answer.headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    // substr stops at the end of the body, so a cut beyond its length sends all of it.
    out += answer.cut_body_at ? answer.body.substr(0, *answer.cut_body_at) : answer.body;
    std::size_t sent = 0;
    while (sent < out.size()) {
      const int n = SSL_write(ssl, out.data() + sent, static_cast<int>(out.size() - sent));
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
    // Sent after a cut body too, so TLS ends in order and the client can notice the loss only from
    // Content-Length.
    SSL_shutdown(ssl);
  }

  static StubRequest parse(const std::string& raw) {
    StubRequest req;
    std::size_t at = 0;
    bool first = true;
    for (;;) {
      const auto end = raw.find("\r\n", at);
      if (end == std::string::npos || end == at) break;
      const std::string line = raw.substr(at, end - at);
      at = end + 2;
      if (first) {
        req.request_line = line;
        const auto a = line.find(' ');
        const auto b = line.rfind(' ');
        // The target lies between the first and the last space. In "GET /x?a=1 HTTP/1.1" these are
        // at 3 and 10, which gives 6 characters from position 4. With fewer than two spaces it
        // stays empty.
        if (a != std::string::npos && b > a) req.target = line.substr(a + 1, b - a - 1);
        first = false;
        continue;
      }
      // Splits at the first colon, so a value such as "host:80" keeps its own. A line without one
      // becomes a name with an empty value.
      const auto colon = line.find(':');
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(line.substr(0, colon), value);
    }
    return req;
  }

  std::filesystem::path ca_file_;
  TestCertificate cert_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  // Index 0 is the end that is polled, index 1 the end the destructor writes to.
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Mutable so that requests(), which is const, can lock it.
  mutable std::mutex mutex_;
  std::deque<StubResponse> script_;
  Handler handler_;
  std::vector<StubRequest> requests_;
};

}  // namespace quorvane::commands::testing
