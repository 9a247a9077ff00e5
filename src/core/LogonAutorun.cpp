/*
 * Adds or removes the manager's logon start entry in the autostart folder, checking first whether
 * an entry exists so that neither step repeats work.
 */
#include "core/LogonAutorun.h"

#include "core/TrelError.h"
#include "platform/Autostart.h"

namespace trel {

void SetRegAutoStart(bool flag, const AppPaths& paths)
{
    const std::string& folder = paths.autostartFolder;
    if (flag) {
        if (!platform::autostartEntryExists(folder) && !platform::writeAutostartEntry(folder, paths.executablePath)) {
            throw Error(std::string("Failed to set data for '") + platform::AutostartEntryName + "'");
        }
        return;
    }
    if (platform::autostartEntryExists(folder)) {
        platform::removeAutostartEntry(folder);
    }
}

} // namespace trel
