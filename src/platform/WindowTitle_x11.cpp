/*
 * Writes and reads a window's _NET_WM_NAME property over XCB, and both first turn the property
 * name into an atom with x11Atom. The setter tags the bytes as UTF8_STRING in 8-bit units and
 * waits for the server's verdict. The reader accepts whatever type is stored.
 */
#include "platform/WindowTitle.h"

#include "platform/X11Atom_x11.h"

namespace trel::platform {

bool setX11WindowTitle(void* connection, uint32_t window, const std::string& title)
{
    auto* c = static_cast<xcb_connection_t*>(connection);
    const xcb_atom_t name = x11Atom(c, "_NET_WM_NAME");
    const xcb_atom_t utf8 = x11Atom(c, "UTF8_STRING");
    // Without either atom the property cannot be named or typed, so no request is sent.
    if (name == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE) {
        return false;
    }
    const xcb_void_cookie_t cookie = xcb_change_property_checked(
        c, XCB_PROP_MODE_REPLACE, window, name, utf8, 8, uint32_t(title.size()), title.data());
    // The checked request and xcb_request_check block until the server has handled the change, so
    // a refusal shows up here rather than later in the event loop; the error is freed at once, and
    // only whether one came back decides the result.
    xcb_generic_error_t* error = xcb_request_check(c, cookie);
    std::free(error);
    return error == nullptr;
}

bool readX11WindowTitle(void* connection, uint32_t window, std::string& title)
{
    auto* c = static_cast<xcb_connection_t*>(connection);
    const xcb_atom_t name = x11Atom(c, "_NET_WM_NAME");
    // Reads from offset 0 without deleting the property and asks for at most 4096 four-byte units
    // (16384 bytes), so a longer value comes back cut short.
    const xcb_get_property_cookie_t cookie = xcb_get_property(c, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, nullptr);
    if (!reply) {
        return false;
    }
    // A reply whose type is XCB_ATOM_NONE means the property is not set, and `title` is then left
    // as it was.
    const bool present = reply->type != XCB_ATOM_NONE;
    if (present) {
        title.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                     size_t(xcb_get_property_value_length(reply)));
    }
    std::free(reply);
    return present;
}

} // namespace trel::platform
