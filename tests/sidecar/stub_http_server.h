/*
 * Accepts connections on one thread and serves each of them on a worker thread of its own. A
 * worker reads a request, records it, passes it to the handler and writes the reply, then repeats
 * this on the same connection. Tests read the recorded requests and the connection count from
 * outside while the threads run. Blocking waits are cut into short steps that recheck a shared
 * stop flag, which lets the destructor end and join the threads.
 */
#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for answers a real rclone cannot be
// made to give: malformed records, stalls, odd status codes. It keeps
// connections alive like rclone does, so connection reuse can be counted.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::sidecar::testing {

// The handler runs on the worker threads, possibly on several at once, so any state it shares with
// the test needs its own protection.
class StubHttpServer {
 public:
  struct Request {
    std::string method;
    // Taken as sent, including any query string.
    std::string path;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    // Numbered from 1; two requests with the same number show that the client reused its
    // connection.
    int connection = 0;  // which accepted connection carried it
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // Wait this long before answering at all.
    std::chrono::milliseconds delay{0};
    // Send the headers and only this much of the body, then stall until the
    // client gives up.
    std::optional<std::size_t> stall_after;
  };
  using Handler = std::function<Reply(const Request&)>;

  // Listens on `port`, or on one the system picks (0).
  explicit StubHttpServer(Handler handler, std::uint16_t port = 0) : handler_(std::move(handler)) {
    // The socket is already listening when the constructor returns, so a client can connect at
    // once.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    // For port 0 the system chooses the port during bind, so the real number has to be read back
    // from the socket.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~StubHttpServer() {
    // The accept thread is joined before the workers because it alone adds to workers_; after that
    // the list can be walked without a lock. A handler that is still running must return before
    // its worker can be joined.
    stop_ = true;
    accept_thread_.join();
    for (auto& t : workers_) t.join();
    ::close(listen_fd_);
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::vector<Request> requests() const {
    // Returns a copy made under the lock, so the caller can inspect it while workers add more.
    std::lock_guard lock(mutex_);
    return requests_;
  }
  [[nodiscard]] int connections() const { return connections_.load(); }

 private:
  bool wait_readable(int fd, int ms) const {
    pollfd p{fd, POLLIN, 0};
    // A closed or broken connection also counts as readable; the recv that follows then reports
    // it.
    return ::poll(&p, 1, ms) > 0;
  }

  void accept_loop() {
    while (!stop_) {
      // The timeout of 20 ms bounds how long a stop request goes unnoticed while no client
      // connects.
      if (!wait_readable(listen_fd_, 20)) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int id = ++connections_;
      workers_.emplace_back([this, fd, id] { serve(fd, id); });
    }
  }

  void serve(int fd, int id) {
    // Lives as long as the connection: bytes read beyond one request are the start of the next and
    // must be kept.
    std::string buf;
    while (!stop_) {
      // Read one request: headers, then Content-Length bytes of body.
      std::size_t header_end;
      while ((header_end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!read_more(fd, buf)) return finish(fd);
      }
      Request req;
      req.connection = id;
      std::string head = buf.substr(0, header_end);
      // Removes the headers together with the four bytes of the blank line that ends them.
      buf.erase(0, header_end + 4);
      auto line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      // "POST /core/version HTTP/1.1" gives the method "POST"; the path is what lies between the
      // first and the second space, "/core/version".
      req.method = first.substr(0, first.find(' '));
      req.path = first.substr(first.find(' ') + 1);
      req.path = req.path.substr(0, req.path.find(' '));
      std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        auto end = head.find("\r\n", pos);
        // The last header has no line break of its own, because the head was cut just before the
        // blank line.
        if (end == std::string::npos) end = head.size();
        std::string h = head.substr(pos, end - pos);
        auto colon = h.find(':');
        if (colon != std::string::npos) {
          std::string name = h.substr(0, colon);
          // Header names are case-insensitive in HTTP, so one spelling is needed for the
          // content-length lookup below.
          std::transform(name.begin(), name.end(), name.begin(),
                         [](unsigned char c) { return std::tolower(c); });
          std::string value = h.substr(colon + 1);
          // If the value is nothing but spaces the search finds no position and the whole value is
          // erased.
          value.erase(0, value.find_first_not_of(' '));
          req.headers[name] = value;
        }
        pos = end + 2;
      }
      std::size_t length = 0;
      if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
        length = std::stoul(it->second);
      }
      // Part of the body may have arrived with the headers: with a length of 10 and 4 bytes
      // buffered, reading goes on until at least 10 are there.
      while (buf.size() < length) {
        if (!read_more(fd, buf)) return finish(fd);
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      {
        // The lock is released before the handler runs, so a slow handler blocks neither other
        // connections nor requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
      }
      Reply reply = handler_(req);
      if (!sleep_unless_stopped(reply.delay)) return finish(fd);
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Whatever\r\n";
      out += "Content-Type: " + reply.content_type + "\r\n";
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
      // Content-Length already announced the full body: for "abcdef" and a limit of 2 the client
      // is promised 6 bytes and receives "ab".
      if (reply.stall_after) {
        out += reply.body.substr(0, *reply.stall_after);
        send_all(fd, out);
        // The worker does not watch the socket here; it wakes when the server is stopped or the
        // hour is over.
        sleep_unless_stopped(std::chrono::hours(1));
        return finish(fd);
      }
      out += reply.body;
      if (!send_all(fd, out)) return finish(fd);
    }
    finish(fd);
  }

  bool read_more(int fd, std::string& buf) {
    while (!stop_) {
      if (!wait_readable(fd, 20)) continue;
      char tmp[4096];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      // Zero means that the client closed the connection, a negative value an error; both end the
      // connection.
      if (n <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  }

  bool send_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return instead of a SIGPIPE that would end the test
      // process.
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Sleeps in steps of 5 ms and returns false if the server is stopping, in which case no reply
  // should be sent. A zero delay returns at once.
  bool sleep_unless_stopped(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !stop_;
  }

  void finish(int fd) { ::close(fd); }

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread accept_thread_;
  std::vector<std::thread> workers_;  // touched only by the accept thread until join
  // Mutable so that the const requests() can lock it; it guards requests_ alone.
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
};

}  // namespace quorvane::sidecar::testing
