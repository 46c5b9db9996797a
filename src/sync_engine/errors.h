#pragma once
// The sync engine's errors. Each display text (to_string) is what callers
// log, put into event payloads and show to the user. The archive's error,
// TrashError, belongs to the safety module.

#include <fmt/format.h>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace quorvane::sync_engine {

class SyncError {
 public:
  enum class Kind { NotFound, Diff, Journal, Rclone, Config, Paused, AlreadySyncing, JobTimeout };

  SyncError() = default;

  // "Not found: {}"
  [[nodiscard]] static SyncError not_found(std::string text) {
    return {Kind::NotFound, std::move(text)};
  }
  // "Diff error: {}" around a DiffError's display text.
  [[nodiscard]] static SyncError diff(std::string text) { return {Kind::Diff, std::move(text)}; }
  // "Journal error: {}" around a store error's display text.
  [[nodiscard]] static SyncError journal(std::string text) {
    return {Kind::Journal, std::move(text)};
  }
  // "rclone error: {}"
  [[nodiscard]] static SyncError rclone(std::string text) {
    return {Kind::Rclone, std::move(text)};
  }
  // "Config error: {}"
  [[nodiscard]] static SyncError config(std::string text) {
    return {Kind::Config, std::move(text)};
  }
  // "Sync is paused"
  [[nodiscard]] static SyncError paused() { return {Kind::Paused, {}}; }
  // "Sync pair {} is already syncing"
  [[nodiscard]] static SyncError already_syncing(std::string pair_id) {
    return {Kind::AlreadySyncing, std::move(pair_id)};
  }
  // "Job timed out after {}s"
  [[nodiscard]] static SyncError job_timeout(std::uint64_t seconds);

  [[nodiscard]] Kind kind() const { return kind_; }
  // The payload: a text, the pair id, or empty for Paused and JobTimeout.
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] std::uint64_t seconds() const { return seconds_; }
  [[nodiscard]] std::string to_string() const;

  bool operator==(const SyncError&) const = default;

 private:
  SyncError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_ = Kind::NotFound;
  std::string text_;
  std::uint64_t seconds_ = 0;
};

// The differ's error, wrapped into SyncError::Diff by the preview.
class DiffError {
 public:
  enum class Kind { Rclone, Io, Hash, Database };

  DiffError() = default;

  // "rclone error: {}"
  [[nodiscard]] static DiffError rclone(std::string text) {
    return {Kind::Rclone, std::move(text)};
  }
  // "IO error: {}" with "<path>: <description> (os error N)".
  [[nodiscard]] static DiffError io(int os_errno, std::string_view path);
  // "IO error: {}" with a ready text.
  [[nodiscard]] static DiffError io_text(std::string text) { return {Kind::Io, std::move(text)}; }
  // "Hash error: {}"
  [[nodiscard]] static DiffError hash(std::string text) { return {Kind::Hash, std::move(text)}; }
  // "Database error: {}"
  [[nodiscard]] static DiffError database(std::string text) {
    return {Kind::Database, std::move(text)};
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] int os_errno() const { return os_errno_; }
  [[nodiscard]] std::string to_string() const;

  bool operator==(const DiffError&) const = default;

 private:
  DiffError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_ = Kind::Rclone;
  std::string text_;
  int os_errno_ = 0;
};

std::ostream& operator<<(std::ostream& os, const SyncError& e);
std::ostream& operator<<(std::ostream& os, const DiffError& e);

}  // namespace quorvane::sync_engine

template <>
struct fmt::formatter<quorvane::sync_engine::SyncError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quorvane::sync_engine::SyncError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<quorvane::sync_engine::DiffError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quorvane::sync_engine::DiffError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
