#pragma once

#include "core/AppPaths.h"

namespace trel {

// Adds (true) or removes (false) the logon start entry of the manager. Adding leaves an existing
// entry untouched, whatever it holds; removing does nothing when there is none. A refused write
// raises trel::Error("Failed to set data for 'trelgridmanage'").
void SetRegAutoStart(bool flag, const AppPaths& paths);

} // namespace trel
