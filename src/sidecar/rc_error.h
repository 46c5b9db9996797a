#pragma once
// The error of every remote-control call.

#include <fmt/format.h>

#include <iosfwd>
#include <string>
#include <string_view>

namespace quorvane::sidecar {

class RcError {
 public:
  enum class Kind {
    // Sending failed, no answer within the time-out, or the body could not be read.
    Connection,
    // rclone answered with a status outside 200-299.
    Api,
    // A 2xx body is not the JSON the caller expects.
    Parse,
    // A job id from a worker that has since been replaced: rclone numbers jobs
    // from 1 in every process, so the id would name someone else's job.
    StaleJob,
  };

  RcError() = default;
  RcError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  [[nodiscard]] static RcError connection(std::string text) {
    return {Kind::Connection, std::move(text)};
  }
  // A Connection error that also says the worker is dead (nothing listens on
  // its port, or it is stopped): trying again cannot help until it is
  // started anew.
  [[nodiscard]] static RcError worker_gone(std::string text) {
    RcError e(Kind::Connection, std::move(text));
    e.worker_gone_ = true;
    return e;
  }
  [[nodiscard]] static RcError api(std::string text) { return {Kind::Api, std::move(text)}; }
  [[nodiscard]] static RcError parse(std::string text) { return {Kind::Parse, std::move(text)}; }
  [[nodiscard]] static RcError stale_job(std::string text) {
    return {Kind::StaleJob, std::move(text)};
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_worker_gone() const { return worker_gone_; }
  // The payload without the kind's prefix.
  [[nodiscard]] const std::string& text() const { return text_; }
  // "Connection error: ...", "API error: ...", "Parse error: ...", "Stale job: ...".
  [[nodiscard]] std::string to_string() const;

  bool operator==(const RcError&) const = default;

 private:
  Kind kind_ = Kind::Connection;
  std::string text_;
  bool worker_gone_ = false;
};

std::ostream& operator<<(std::ostream& os, const RcError& e);

}  // namespace quorvane::sidecar

template <>
struct fmt::formatter<quorvane::sidecar::RcError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quorvane::sidecar::RcError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
