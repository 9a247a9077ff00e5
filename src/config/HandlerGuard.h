#pragma once

#include "shell/TrelApplication.h"

#include <QString>
#include <exception>

namespace trel::ui {

// Runs an event handler and shows an error it raises with the general error display, so that
// the error never unwinds through Qt's own code.
template <typename Handler>
void runGuarded(Handler&& handler)
{
    try {
        handler();
    } catch (const std::exception& e) {
        showGeneralError(QString::fromUtf8(e.what()));
    }
}

} // namespace trel::ui
