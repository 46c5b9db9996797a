#pragma once
// The records rclone's remote-control API answers with, and their strict
// decoders: a missing required key, a wrong type, a fraction where an integer
// belongs, a number out of range or a repeated key is an error naming the
// record; keys the record does not name are ignored.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace quorvane::sidecar {

// One entry of a listing, or the answer of a stat.
struct ListItem {
  std::string path;                           // "Path", relative to the fs root
  std::string name;                           // "Name"
  std::optional<std::string> id;              // "ID" (or "Id")
  std::int64_t size = 0;                      // "Size"; -1 for folders and unknown sizes
  std::string mime_type;                      // "MimeType"; empty when left out
  std::string mod_time;                       // "ModTime", as rclone wrote it
  bool is_dir = false;                        // "IsDir"
  std::map<std::string, std::string> hashes;  // "Hashes"; empty when absent

  bool operator==(const ListItem&) const = default;
};

// One file in flight inside core/stats.
struct RcTransfer {
  std::string name;
  std::int64_t size = 0;  // -1 when rclone does not know the size
  std::uint64_t bytes = 0;
  double speed = 0;
  std::uint8_t percentage = 0;

  bool operator==(const RcTransfer&) const = default;
};

// The answer of core/stats.
struct RcStats {
  double speed = 0;
  std::uint64_t bytes = 0;
  std::uint64_t errors = 0;
  std::uint64_t transfers = 0;
  // Absent while nothing is transferring.
  std::optional<std::vector<RcTransfer>> transferring;

  bool operator==(const RcStats&) const = default;
};

// The answer of job/status.
struct JobInfo {
  std::uint64_t id = 0;
  bool finished = false;
  bool success = false;
  std::string error;
  double duration = 0;
  // The stats group the job was started in ("job/<id>" when none was given).
  std::string group;

  bool operator==(const JobInfo&) const = default;
};

// A job id together with the generation of the worker that accepted it.
struct JobId {
  std::uint64_t id = 0;
  std::uint64_t generation = 0;

  bool operator==(const JobId&) const = default;
};

// The one-key answers. Each decoder reads its key and names "Resp" in its errors.
namespace resp {
using DecodeError = std::string;
[[nodiscard]] Result<std::optional<ListItem>, DecodeError> item(const nlohmann::json& j);
[[nodiscard]] Result<std::vector<ListItem>, DecodeError> list(const nlohmann::json& j);
[[nodiscard]] Result<std::vector<std::string>, DecodeError> remotes(const nlohmann::json& j);
[[nodiscard]] Result<std::string, DecodeError> hash(const nlohmann::json& j);
[[nodiscard]] Result<std::uint64_t, DecodeError> jobid(const nlohmann::json& j);
// operations/fsinfo: only "Hashes" is read; absent gives the empty list.
[[nodiscard]] Result<std::vector<std::string>, DecodeError> fsinfo_hashes(const nlohmann::json& j);
}  // namespace resp

[[nodiscard]] Result<ListItem, std::string> decode_list_item(const nlohmann::json& j);
// Names `path` (e.g. "list[3]") in its errors.
[[nodiscard]] Result<ListItem, std::string> decode_list_item_at(const nlohmann::json& j,
                                                                std::string path);
[[nodiscard]] Result<RcTransfer, std::string> decode_rc_transfer(const nlohmann::json& j);
[[nodiscard]] Result<RcStats, std::string> decode_rc_stats(const nlohmann::json& j);
[[nodiscard]] Result<JobInfo, std::string> decode_job_info(const nlohmann::json& j);

// The written-out form handed to the front end: the eight keys in order, the
// id always under "ID" (null when absent), "Hashes" always an object.
void to_json(nlohmann::ordered_json& j, const ListItem& item);

}  // namespace quorvane::sidecar
