/*
 * Fetches a URL over https with libcurl, streams the final answer's body into the caller's
 * BodySink and sorts failures into kinds that tell whether another try makes sense.
 * HttpsClient::create configures one curl handle, and each get hooks a fresh Transfer to it. There
 * on_header picks the final response out of interim and redirect answers and asks the sink whether
 * it wants the body, then on_body forwards the chunks up to the limit. get_with_retry puts a
 * RetryGate before the sink so that answers about to be retried stay hidden. The handle is reused
 * between calls, so one client must not run two gets at once.
 */
#include "commands/https_client.h"

#include <curl/curl.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <utility>

namespace quorvane::commands {
namespace {

void ensure_curl_global_init() {
  // libcurl's global setup has to be finished before the first handle is made, and not every build
  // allows it to run concurrently, hence the once flag.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Header names are case-insensitive, and HTTP/2 sends them in lower case. The casts matter
    // because tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// The statuses libcurl follows when the response carries a Location.
bool is_followed_redirect(long status) {
  // 300 and 304 are absent, so such an answer counts as final even when it carries a Location.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one attempt has seen so far; the callbacks fill it in.
struct Transfer {
  BodySink* sink = nullptr;
  std::uint64_t max_body = 0;
  std::uint64_t received = 0;
  // Status of the header block being read, which may be interim or a redirect; final_status is set
  // only together with headers_done.
  long current_status = 0;
  bool location_seen = false;
  bool saw_redirect = false;
  bool headers_done = false;
  bool accepted = false;
  long final_status = 0;
  // This flag and sink_error remember why on_body stopped, since libcurl reports both cases as the
  // same write error.
  bool too_large = false;
  std::optional<std::string> sink_error;
};

// libcurl calls this once per header line, for every response in the exchange. Returning anything
// other than n would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The data is not null-terminated, so the length has to travel with it.
  std::string_view line(data, n);
  if (starts_with_ci(line, "HTTP/")) {
    // "HTTP/1.1 200 OK", "HTTP/2 503": the status is the second word.
    const auto space = line.find(' ');
    // Stays 0 when no number can be parsed. Parsing stops at the first non-digit, so "HTTP/2
    // 503\r\n" gives 503.
    long status = 0;
    if (space != std::string_view::npos) {
      const char* first = line.data() + space + 1;
      std::from_chars(first, line.data() + line.size(), status);
    }
    t->current_status = status;
    // A new status line opens a new response; a Location left over from the previous hop must not
    // make this one look like a redirect.
    t->location_seen = false;
    return n;
  }
  // The blank line ends a header block, and only now are both the status and the presence of a
  // Location known.
  if (line == "\r\n" || line == "\n") {
    if (t->current_status >= 100 && t->current_status < 200) return n;  // interim answer
    // libcurl will go on to the next hop, so headers_done stays false and on_body discards this
    // answer's body. A 302 without a Location falls through and is final.
    if (t->location_seen && is_followed_redirect(t->current_status)) {
      t->saw_redirect = true;
      return n;
    }
    t->headers_done = true;
    t->final_status = t->current_status;
    t->accepted = t->sink->begin(t->final_status);
    return n;
  }
  if (starts_with_ci(line, "location:")) {
    // Skips the nine characters of "location:". A blank value gives libcurl nothing to follow, so
    // it does not count as a Location.
    auto value = line.substr(9);
    const bool blank = std::all_of(value.begin(), value.end(), [](char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    });
    if (!blank) t->location_seen = true;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->headers_done || !t->accepted) return n;  // dropped body: read and discard
  // Counted before the check, so the chunk that crosses the limit is not delivered at all. With a
  // limit of 1000 and 900 received, a chunk of 200 makes 1100 and stops the transfer; a body of
  // exactly 1000 passes.
  t->received += n;
  if (t->received > t->max_body) {
    t->too_large = true;
    // Accepting fewer bytes than were offered is how a write callback tells libcurl to abort.
    return 0;
  }
  if (auto written = t->sink->write(std::string_view(data, n)); !written) {
    t->sink_error = std::move(written).error();
    return 0;
  }
  return n;
}

// Keeps a peer that hangs up mid-write from raising SIGPIPE on this thread,
// whatever the process's disposition: TLS writes go through plain write(2).
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only_, &old_);
  }
  ~SigpipeBlock() {
    // If the caller had SIGPIPE blocked already, its mask and any pending signal are left alone.
    if (!sigismember(&old_, SIGPIPE)) {
      const timespec zero{0, 0};
      // A SIGPIPE raised meanwhile is still pending and would be delivered as soon as the old mask
      // returns, so it is consumed first. The zero timeout makes the call return at once when none
      // is waiting.
      while (sigtimedwait(&pipe_only_, nullptr, &zero) == SIGPIPE) {
      }
      pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_only_{};
  sigset_t old_{};
};

// Covers name lookup, the connection and the TLS handshake, certificate errors included. All of
// them become Connect, which retryable() accepts.
bool is_connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return true;
    default:
      return false;
  }
}

// The order of the tests decides the kind. Stops made by on_body come first, because the curl code
// cannot tell them apart. headers_done is tested before the timeout: running out of time in the
// middle of a 200's body gives Body, which is not retried, while the same timeout before the
// headers gives Timeout, which is.
HttpsFailure classify(CURLcode code, const Transfer& t, std::string message) {
  HttpsFailure f;
  f.message = std::move(message);
  // Set only when a final response arrived; get_with_retry relies on it to recognise a retryable
  // status whose body broke off.
  if (t.headers_done) f.status = t.final_status;
  if (t.sink_error) {
    f.kind = HttpsFailureKind::Sink;
    f.message = *t.sink_error;
  } else if (t.too_large) {
    f.kind = HttpsFailureKind::TooLarge;
    f.message = "response body exceeds the limit of " + std::to_string(t.max_body) + " bytes";
  } else if (code == CURLE_TOO_MANY_REDIRECTS) {
    f.kind = HttpsFailureKind::Redirect;
  } else if (code == CURLE_UNSUPPORTED_PROTOCOL) {
    // Off https: on a redirect it is the redirect that failed.
    f.kind = t.saw_redirect ? HttpsFailureKind::Redirect : HttpsFailureKind::Request;
  } else if (code == CURLE_URL_MALFORMAT || code == CURLE_BAD_FUNCTION_ARGUMENT ||
             code == CURLE_NOT_BUILT_IN) {
    f.kind = HttpsFailureKind::Request;
  } else if (t.headers_done) {
    f.kind = HttpsFailureKind::Body;
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    f.kind = HttpsFailureKind::Timeout;
  } else if (is_connect_failure(code)) {
    f.kind = HttpsFailureKind::Connect;
  } else {
    f.kind = HttpsFailureKind::Send;
  }
  return f;
}

}  // namespace

// Timeout, Connect and Send are assigned only before a final response was seen, so the sink has
// received nothing yet and can start afresh.
bool HttpsFailure::retryable() const {
  return kind == HttpsFailureKind::Timeout || kind == HttpsFailureKind::Connect ||
         kind == HttpsFailureKind::Send;
}

bool StringSink::begin(long /*status*/) {
  // Clearing here lets one sink be used for several requests and hold only the latest accepted
  // answer.
  body_.clear();
  return true;
}

Status StringSink::write(std::string_view chunk) {
  body_.append(chunk);
  return ok();
}

// Both RetryGate and the retry loop ask this function. They have to agree, or the sink could
// receive the body of an answer that is then requested again.
bool is_retryable_status(long status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

// Owns what the curl handle points to. libcurl keeps the addresses of the header list and the
// error buffer instead of copying them, so this object lives on the heap and stays in place when
// the client is moved.
struct HttpsClient::Handle {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};

  ~Handle() {
    // The curl handle goes first, because it still refers to the header list.
    if (curl != nullptr) curl_easy_cleanup(curl);
    if (headers != nullptr) curl_slist_free_all(headers);
  }
};

HttpsClient::HttpsClient(HttpsClientOptions options, std::unique_ptr<Handle> handle)
    : options_(std::move(options)), handle_(std::move(handle)) {}
HttpsClient::HttpsClient(HttpsClient&&) noexcept = default;
HttpsClient& HttpsClient::operator=(HttpsClient&&) noexcept = default;
HttpsClient::~HttpsClient() = default;

Result<HttpsClient> HttpsClient::create(HttpsClientOptions options) {
  ensure_curl_global_init();
  auto handle = std::make_unique<Handle>();
  handle->curl = curl_easy_init();
  if (handle->curl == nullptr) return err(std::string(curl_easy_strerror(CURLE_FAILED_INIT)));
  // libcurl adds "Accept: */*" on its own; the request carries only Host and
  // the User-Agent.
  handle->headers = curl_slist_append(nullptr, "Accept:");
  if (handle->headers == nullptr) return err(std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));

  CURL* h = handle->curl;
  const auto set = [&](auto code) { return code == CURLE_OK; };
  // The chain stops at the first option that is refused. NOSIGNAL keeps timeouts from using
  // signals, which threaded programs need. Redirects are limited to https, so a hop to http ends
  // in an unsupported-protocol error that classify turns into Redirect. Suppressing CONNECT
  // headers matters to on_header, which would otherwise take a proxy's 200 for the final answer.
  bool good =
      set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L)) &&
      set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, handle->error)) &&
      set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https")) &&
      set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https")) &&
      set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L)) &&
      set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects)) &&
      set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L)) &&
      set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L)) &&
      set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()))) &&
      set(curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str())) &&
      set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, handle->headers)) &&
      set(curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)) &&
      set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header)) &&
      set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body));
  if (good && options.ca_file) {
    const std::string ca = options.ca_file->string();
    // libcurl copies string options, so the local string may go away. Clearing the directory keeps
    // its default certificates from being accepted beside ca_file.
    good = set(curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str())) &&
           set(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
  }
  if (good && !options.use_proxy_env) good = set(curl_easy_setopt(h, CURLOPT_PROXY, ""));
  if (!good) return err("could not configure the HTTP client");
  return HttpsClient(std::move(options), std::move(handle));
}

// Every completed exchange returns its status, 404 and 503 included; an error means that the
// transfer itself did not finish. The timeout set in create covers the whole call with its
// redirects.
Result<long, HttpsFailure> HttpsClient::get(const std::string& url, BodySink& sink,
                                            std::uint64_t max_body_bytes) {
  Transfer transfer;
  transfer.sink = &sink;
  transfer.max_body = max_body_bytes;
  CURL* h = handle_->curl;
  // The buffer may still hold the text of an earlier call, and the fallback below depends on it
  // being empty when libcurl writes nothing.
  handle_->error[0] = '\0';
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (curl_easy_setopt(h, CURLOPT_URL, url.c_str()) != CURLE_OK) {
    return err(HttpsFailure{HttpsFailureKind::Request, "invalid URL", std::nullopt});
  }
  CURLcode code;
  {
    // The inner scope restores the thread's signal mask as soon as the transfer ends.
    const SigpipeBlock no_sigpipe;
    code = curl_easy_perform(h);
  }
  // The transfer struct dies with this frame: unhook it first.
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  if (code != CURLE_OK) {
    // The buffer usually has the more specific text; the generic description of the code is used
    // when it is empty.
    std::string message = handle_->error[0] != '\0' ? std::string(handle_->error)
                                                    : std::string(curl_easy_strerror(code));
    return err(classify(code, transfer, std::move(message)));
  }
  if (!transfer.headers_done) {
    // A completed exchange always has a final response; be safe anyway.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  return transfer.final_status;
}

namespace {

// Hides the answers of a first attempt that will be tried again, so the
// caller's sink only ever sees the body of the answer it gets.
class RetryGate final : public BodySink {
 public:
  RetryGate(BodySink& inner, bool last) : inner_(inner), last_(last) {}
  bool begin(long status) override {
    // On the last attempt every status passes, so a server that keeps answering 503 still gets its
    // final body through to the sink. Before that, a retryable status is refused without the inner
    // sink hearing of it.
    passed_ = last_ || !is_retryable_status(status);
    return passed_ && inner_.begin(status);
  }
  // Needs no check of its own, since on_body calls write only after begin has returned true.
  Status write(std::string_view chunk) override { return inner_.write(chunk); }

 private:
  BodySink& inner_;
  bool last_;
  bool passed_ = false;
};

}  // namespace

Result<long, HttpsFailure> get_with_retry(HttpsClient& client, const std::string& url,
                                          BodySink& sink, std::uint64_t max_body_bytes) {
  // Attempts follow one another without a pause. The loop has no condition because the last
  // attempt returns whatever it got.
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt >= kMaxAttempts;
    RetryGate gate(sink, last);
    auto outcome = client.get(url, gate, max_body_bytes);
    if (last) return outcome;
    if (outcome) {
      // A 404 is returned at once, while a 429 goes round again.
      if (!is_retryable_status(*outcome)) return outcome;
      continue;
    }
    const HttpsFailure& failure = outcome.error();
    // A retryable status whose dropped body broke off is still that status.
    const bool dropped_answer = failure.status && is_retryable_status(*failure.status);
    // A 503 whose body breaks off is classified as Body, which retryable() rejects, yet its status
    // earns another try. A 200 that breaks off is returned as the failure it is, because the sink
    // may already hold part of its body.
    if (!failure.retryable() && !dropped_answer) return outcome;
  }
}

}  // namespace quorvane::commands
