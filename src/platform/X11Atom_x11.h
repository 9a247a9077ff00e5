#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <xcb/xcb.h>

namespace trel::platform {

// The atom of `name`, XCB_ATOM_NONE when the server has none (or, with `onlyIfExists`, when it
// does not exist yet).
inline xcb_atom_t x11Atom(xcb_connection_t* c, const char* name, bool onlyIfExists = false)
{
    const xcb_intern_atom_cookie_t cookie
        = xcb_intern_atom(c, onlyIfExists ? 1 : 0, uint16_t(std::char_traits<char>::length(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
    if (!reply) {
        return XCB_ATOM_NONE;
    }
    const xcb_atom_t result = reply->atom;
    std::free(reply);
    return result;
}

} // namespace trel::platform
