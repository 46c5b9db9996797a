/*
 * Supplies the default configuration and builds page addresses, adding a slash only where one is
 * missing.
 */
#include "app/config.h"

namespace quorvane::app {

AppConfig generate_context() { return AppConfig{}; }

std::string app_url(std::string_view page) {
  std::string url(kAppOrigin);
  if (page.empty() || page.front() != '/') url += '/';
  url += page;
  return url;
}

}  // namespace quorvane::app
