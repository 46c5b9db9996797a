#pragma once
// The client of rclone's remote-control API: HTTP POSTs with basic
// authentication to the worker on 127.0.0.1. Calls block the calling thread
// (run them on the runtime's blocking pool); any number may run at once on
// one shared client, over a pool of reused connections.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sidecar/rc_error.h"
#include "sidecar/rc_records.h"
#include "sidecar/worker_link.h"

namespace quorvane::sidecar {

namespace rc_client {

// The text the log lines show for a call's parameters: everything hidden for
// endpoints containing "config", top-level values of key-like names replaced
// by "<redacted>" otherwise.
[[nodiscard]] std::string redact_params(std::string_view endpoint, const nlohmann::json& params);

// rclone echoes the request under "input" in its error answers; for
// config/create that holds provider secrets. Removes it from a JSON error
// body (any other text is returned unchanged).
[[nodiscard]] std::string strip_echoed_input(std::string_view body);

}  // namespace rc_client

// The Connection error of a call made while the managed worker is stopped.
inline constexpr std::string_view kWorkerStopped = "rclone is not running";
// The start of the Connection error of a call to a worker found dead.
inline constexpr std::string_view kWorkerGone = "rclone stopped";

// The longest one listing may take: a large remote whose hashes the worker
// computes can take hours. The worker is told to keep writing an answer
// that long (manager.cpp).
inline constexpr std::chrono::hours kListingTimeout{6};

struct RcClientOptions {
  // Total time of one request, from sending to the last byte of the answer.
  std::chrono::milliseconds request_timeout{30'000};
  // Pooled connections idle longer than this are not reused.
  std::chrono::seconds idle_connection_max_age{90};
  std::size_t max_idle_connections = 16;
  // Total time of one listing request. Listings are one request, not a job
  // polled to its end: the worker keeps every finished job's output for a
  // while, and a status answer of a finished listing job is a second copy
  // of the whole listing in its memory.
  std::chrono::milliseconds listing_timeout{kListingTimeout};
  // Told of every request before it is sent, with its endpoint and
  // parameters; tests watch what a sync asks of the worker through it.
  std::function<void(std::string_view endpoint, const nlohmann::json& params)> on_request;
};

class RcClient {
 public:
  // A client bound to a fixed port and credentials, of a worker run by
  // someone else (the terminal client, tests).
  RcClient(std::uint16_t port, std::string user, std::string password,
           RcClientOptions options = {});
  // A client that follows the worker's port, generation and credentials as
  // the sidecar manager changes them. While the worker is stopped every call
  // fails with a Connection error before anything is sent.
  explicit RcClient(std::shared_ptr<WorkerLink> link, RcClientOptions options = {});
  ~RcClient();
  RcClient(const RcClient&) = delete;
  RcClient& operator=(const RcClient&) = delete;

  // "http://127.0.0.1:<port>" for the current port.
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] const std::shared_ptr<WorkerLink>& link() const { return link_; }

  // --- transport ---------------------------------------------------------

  // The answer parsed as any one JSON value.
  [[nodiscard]] Result<nlohmann::json, RcError> call(std::string_view endpoint,
                                                     const nlohmann::json& params) const;
  // The answer parsed and handed to decode; decode's error text becomes a
  // Parse error that carries the body.
  using Decode = std::function<Result<void, std::string>(const nlohmann::json&)>;
  [[nodiscard]] Result<void, RcError> call_with(std::string_view endpoint,
                                                const nlohmann::json& params,
                                                const Decode& decode) const;
  // Only the status matters.
  [[nodiscard]] Result<void, RcError> call_void(std::string_view endpoint,
                                                const nlohmann::json& params) const;

  // --- endpoints ---------------------------------------------------------

  using Config = std::optional<nlohmann::json>;

  Result<void, RcError> noop() const;
  Result<RcStats, RcError> core_stats(const std::optional<std::string>& group) const;
  Result<JobInfo, RcError> job_status(JobId job) const;
  Result<void, RcError> job_stop(JobId job) const;

  Result<std::optional<ListItem>, RcError> stat(const std::string& fs, const std::string& remote,
                                                const Config& config) const;
  // With hash_type the worker computes only that hash; without it, every hash
  // the remote supports.
  Result<std::optional<ListItem>, RcError> stat_with_hashes(
      const std::string& fs, const std::string& remote, const Config& config,
      const std::optional<std::string>& hash_type = std::nullopt) const;
  // Every file and folder below `remote`, without MIME types; with
  // `hash_type` the worker adds that one hash to every file (one request for
  // the whole tree instead of one stat per file). One request that may take
  // up to listing_timeout; the entries are decoded one by one as the answer
  // is read, never held as one document.
  Result<std::vector<ListItem>, RcError> list_recursive(
      const std::string& fs, const std::string& remote, const Config& config,
      const std::optional<std::string>& hash_type = std::nullopt) const;
  Result<std::vector<ListItem>, RcError> list_dir(const std::string& fs, const std::string& remote,
                                                  const Config& config) const;
  Result<std::vector<std::string>, RcError> fsinfo_hashes(const std::string& fs,
                                                          const Config& config) const;
  Result<std::optional<std::string>, RcError> negotiate_hash_type(const std::string& fs_a,
                                                                  const Config& config_a,
                                                                  const std::string& fs_b,
                                                                  const Config& config_b) const;
  Result<std::string, RcError> hashsum_file(const std::string& fs, const std::string& remote,
                                            const std::string& hash_type,
                                            const Config& config) const;

  Result<JobId, RcError> copy_file_async(const std::string& src_fs, const std::string& src_remote,
                                         const std::string& dst_fs, const std::string& dst_remote,
                                         const std::optional<std::string>& group,
                                         const Config& config) const;
  Result<JobId, RcError> move_file_async(const std::string& src_fs, const std::string& src_remote,
                                         const std::string& dst_fs, const std::string& dst_remote,
                                         const std::optional<std::string>& group,
                                         const Config& config) const;
  // operations/deletefile answered when the file is gone: one request instead
  // of a job and its polls. `timeout` replaces request_timeout.
  Result<void, RcError> delete_file(const std::string& fs, const std::string& remote,
                                    const Config& config, const std::optional<std::string>& group,
                                    std::chrono::milliseconds timeout) const;

  // sync/copy or sync/move (`endpoint`) of just the files named in the file
  // `files_from` (one path relative to both folders a line, taken as
  // written), from the folder `src_fs` to the folder `dst_fs`, as one job.
  // The destination is not listed first: each named file is looked up there.
  Result<JobId, RcError> sync_files_async(std::string_view endpoint, const std::string& src_fs,
                                          const std::string& dst_fs, const std::string& files_from,
                                          const std::optional<std::string>& group,
                                          const Config& config) const;
  // sync/move of everything below the folder `src_fs` into the folder
  // `dst_fs`, as one job. With no filter rclone first tries to move the
  // folder itself in one step (a rename on remotes that can), which it does
  // only when nothing is at `dst_fs`; otherwise it moves the files one by one.
  Result<JobId, RcError> move_folder_async(const std::string& src_fs, const std::string& dst_fs,
                                           const std::optional<std::string>& group,
                                           const Config& config) const;
  // How list_files_from finds the named files: by listing each folder that
  // holds one, or by looking each file up on its own (one request per file on
  // a cloud remote, but no listing of large folders around a few files).
  enum class NamedLookup : std::uint8_t { ListFolders, EachFile };
  // The files below the folder `fs` that the file `files_from` names, with
  // only the hash `hash_type` when given; one request like list_recursive.
  Result<std::vector<ListItem>, RcError> list_files_from(
      const std::string& fs, const std::string& files_from,
      const std::optional<std::string>& hash_type, const Config& config,
      NamedLookup lookup = NamedLookup::ListFolders) const;

  Result<std::vector<std::string>, RcError> list_remotes() const;
  Result<void, RcError> create_remote(const std::string& name, const std::string& type,
                                      const std::map<std::string, std::string>& parameters) const;
  Result<void, RcError> clear_fs_cache() const;
  Result<void, RcError> delete_remote(const std::string& name) const;
  Result<void, RcError> set_bwlimit(const std::string& rate) const;

 private:
  struct Transport;

  // The running worker's credentials; an error while it is stopped or once
  // it was found dead.
  Result<RcCredentials, RcError> credentials() const;
  // A failed exchange with the worker of `generation`: when nothing listens
  // on the port any more, the worker is marked dead and the error says so.
  RcError transport_failure(RcError error, std::uint64_t generation) const;
  // Elements of the array at `array_path` handed to `sink` while parsing.
  struct Streamed {
    std::span<const std::string_view> array_path;
    std::function<void(nlohmann::json& element, std::size_t index)> sink;
    // Told the size of the whole answer before its first element.
    std::function<void(std::size_t body_bytes)> on_body;
    // Tried first on a successful answer: when it takes the answer whole,
    // the parser, `sink` and the decoder are skipped.
    std::function<bool(std::string_view body)> whole;
  };
  // `timeout` replaces request_timeout for this request.
  Result<void, RcError> post_and_decode(
      std::string_view endpoint, const nlohmann::json& params, const Streamed* streamed,
      const Decode& decode, std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
  // operations/list with `params`, answered in one request.
  Result<std::vector<ListItem>, RcError> list_in_one_request(const nlohmann::json& params) const;
  Result<JobId, RcError> start_job(std::string_view endpoint, const nlohmann::json& params) const;
  Result<void, RcError> check_generation(JobId job) const;
  bool hashsumfile_supported() const;

  std::shared_ptr<WorkerLink> link_;
  RcClientOptions options_;
  std::unique_ptr<Transport> transport_;
  // Whether the worker offers operations/hashsumfile: 0 not asked yet, 1 yes, 2 no.
  mutable std::atomic<int> hashsumfile_{0};
};

}  // namespace quorvane::sidecar
