#pragma once

namespace trelnode {

// The web front end: a portal ("#/index") and an instant-messaging client ("#/pc/message")
// switched by the address's hash, and the administration page.
const char* frontPage();
const char* adminPage();

} // namespace trelnode
