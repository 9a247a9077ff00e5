#pragma once

#include <string>

namespace trel::ui {

// Shows `text` in an error box before the manager's own application object exists, and returns
// when the user closes it or the close message (SIGTERM, SIGINT) arrives. Qt is started without
// plugin folders from the environment: the box is shown by a process that trusts nothing the
// caller's environment could point it at. When Qt cannot start (no reachable display), the
// process ends with `exitStatus` instead of Qt's abort.
void showRefusalBox(int& argc, char** argv, const std::string& text, int exitStatus);

} // namespace trel::ui
