#pragma once

#include <string>

namespace trel::platform {

// Hands a URL to the desktop's browser (xdg-open from PATH), detached; the result is not
// examined. The helper process is reaped at once, so nothing lingers as a zombie.
void openUrl(const std::string& url);

} // namespace trel::platform
