#pragma once
// The terminal client's way to an rclone worker: the running application's,
// by the connection details it writes into its data folder at every start of
// its worker, else one of its own; and the state store of that folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvane::db {
class DbPool;
}
namespace quorvane::sidecar {
class RcClient;
class SidecarManager;
}  // namespace quorvane::sidecar

namespace quorvane::cli {

class Console;

inline constexpr std::string_view kIpcFileName = ".quorvane-ipc.json";

struct IpcDetails {
  std::uint16_t port = 0;
  std::string user;
  std::string pass;
};

// One JSON object with an integer "port" from 0 to 65535 and the texts
// "user" and "pass", in any order; other members are ignored. Refused: a
// missing or repeated member, a port written any other way (a text, a
// fraction, out of range), anything but white space after the object, text
// that is not UTF-8. The error says why (never with the password).
[[nodiscard]] Result<IpcDetails, std::string> parse_ipc_details(std::string_view text);

// Reads <data_dir>/.quorvane-ipc.json. The file holds the worker's password
// in clear, so it is only believed when it belongs to this user and no one
// else may read or change it.
[[nodiscard]] Result<IpcDetails, std::string> read_ipc_details(
    const std::filesystem::path& data_dir);

// How long the application's worker may take to answer before the client
// runs its own; a worker at idle priority on a busy machine is slow.
inline constexpr std::chrono::seconds kAppWorkerProbeTimeout{10};

struct Connection {
  // The client's own worker, when the application's did not answer; it is
  // stopped when the connection is dropped (first member: dropped last).
  std::shared_ptr<sidecar::SidecarManager> own_worker;
  std::shared_ptr<sidecar::RcClient> rc;
  std::shared_ptr<db::DbPool> db;
};

// The client for a worker and the store of the data folder; nothing after
// writing why to the console's error stream. The application's worker when
// its details file is believed and it answers; else one of the client's own
// (see own_worker.h), which leaves the application's file alone.
[[nodiscard]] std::optional<Connection> connect_to_app(const std::filesystem::path& data_dir,
                                                       const Console& console);

}  // namespace quorvane::cli
