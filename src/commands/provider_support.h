#pragma once
// Which providers the installed rclone can serve: the worker lists its
// backends (config/providers), and a provider whose backend is not among
// them is offered to the user disabled instead of failing after the form.

#include <string>
#include <vector>

#include "base/result.h"

namespace quorvane::sidecar {
class RcClient;
}

namespace quorvane::commands::accounts {

// The ids of the providers the worker has no backend for, in the provider
// table's order. Fails with the worker's error when it cannot be asked.
[[nodiscard]] Result<std::vector<std::string>, std::string> unsupported_providers(
    const sidecar::RcClient& rc);

}  // namespace quorvane::commands::accounts
