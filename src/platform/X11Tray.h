#pragma once

namespace trel::platform {

// True when an XEmbed notification area owns the tray selection (_NET_SYSTEM_TRAY_S0) of the X11
// screen. `connection` is the application's xcb_connection_t; nullptr gives false.
bool x11TrayPresent(void* connection);

} // namespace trel::platform
