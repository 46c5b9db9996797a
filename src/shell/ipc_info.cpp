/*
 * Writes the connection details as compact JSON and puts them in the given folder.
 */
#include "shell/ipc_info.h"

#include <nlohmann/json.hpp>

#include "base/private_files.h"

namespace quorvane::shell {

std::string ipc_info_json(const IpcInfo& info) {
  // ordered_json keeps insertion order; plain json would sort to pass, port, user.
  nlohmann::ordered_json j;
  j["port"] = info.port;
  j["user"] = info.user;
  j["pass"] = info.pass;
  return j.dump();
}

Status write_ipc_info(const std::filesystem::path& dir, const IpcInfo& info) {
  return private_files::replace_file(dir / std::string(kIpcFileName), ipc_info_json(info));
}

}  // namespace quorvane::shell
