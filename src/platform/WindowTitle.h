#pragma once

#include <cstdint>
#include <string>

namespace trel::platform {

// Sets the title an X11 window shows in its frame, the task bar and the window switcher
// (_NET_WM_NAME, UTF-8) to exactly `title`. `connection` is the application's xcb_connection_t.
// Returns false when the server refused the change.
bool setX11WindowTitle(void* connection, uint32_t window, const std::string& title);

// The window's _NET_WM_NAME as the X server holds it; nothing when it is not set.
bool readX11WindowTitle(void* connection, uint32_t window, std::string& title);

} // namespace trel::platform
