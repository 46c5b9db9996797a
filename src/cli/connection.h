#pragma once
// The terminal client's way to the running application's rclone worker: the
// connection details the application writes into its data folder at every
// start, and the state store of that folder.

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
}

namespace quorvane::cli {

class Console;

inline constexpr std::string_view kIpcFileName = ".quorvane-ipc.json";
inline constexpr std::string_view kNotRunningLine1 =
    "Error: Quorvane daemon doesn't appear to be running.";
inline constexpr std::string_view kNotRunningLine2 =
    "Please start the Quorvane application first so rclone RC is active.";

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

struct Connection {
  std::shared_ptr<sidecar::RcClient> rc;
  std::shared_ptr<db::DbPool> db;
};

// The client for the application's worker and the store of the data folder;
// nothing after writing why to the console's error stream. The details file
// is read before the store is opened: without it the data folder is left
// untouched. No remote-control call is made.
[[nodiscard]] std::optional<Connection> connect_to_app(const std::filesystem::path& data_dir,
                                                       const Console& console);

}  // namespace quorvane::cli
