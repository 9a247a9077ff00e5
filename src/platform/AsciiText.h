#pragma once

#include <algorithm>
#include <string_view>

namespace trel::platform {

// Equal when compared letter by letter with ASCII a–z and A–Z taken as the same; every other byte
// (UTF-8 included) must match exactly.
inline bool equalIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    const auto fold = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [&fold](char x, char y) { return fold(x) == fold(y); });
}

} // namespace trel::platform
