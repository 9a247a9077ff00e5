#pragma once

#include <stdexcept>
#include <string>

namespace trel {

// An error whose text is meant for the user (UTF-8). Event handlers let it escape to the
// application's general error display.
class Error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

} // namespace trel
