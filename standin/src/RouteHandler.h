#pragma once

#include "ConfigStore.h"

#include <string>

namespace trelnode {

// Answers one management request posted to "/route.lua". `body` is the envelope
// {"data":"<inner request as a JSON string>"}; the inner request's "functionname" picks the
// action. The reply is a JSON object: "code" 0 with "data":{"msg":...} on success, "code" 1 with
// "errmsg" on failure. Never throws.
std::string handleRoute(const std::string& body, ConfigStore& config);

} // namespace trelnode
