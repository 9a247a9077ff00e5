/*
 * Looks for a system tray by asking the X server who owns the screen-0 tray selection; the atom is
 * only looked up, never created, so the check leaves no new atom behind.
 */
#include "platform/X11Tray.h"

#include "platform/X11Atom_x11.h"

namespace trel::platform {

bool x11TrayPresent(void* connection)
{
    auto* c = static_cast<xcb_connection_t*>(connection);
    if (!c) {
        return false;
    }
    const xcb_atom_t selection = x11Atom(c, "_NET_SYSTEM_TRAY_S0", true);
    if (selection == XCB_ATOM_NONE) {
        return false;
    }
    xcb_get_selection_owner_reply_t* owner
        = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    // A missing reply counts as no tray, the same as a selection that has no owner window.
    const bool present = owner && owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return present;
}

} // namespace trel::platform
