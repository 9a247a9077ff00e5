/*
 * Checks that systemErrorText gives each listed file and program error a Chinese text of its own,
 * and gives any other error number the C library's strerror text with trailing full stops and
 * blanks cut off.
 */
#include "platform/Executable.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <set>

namespace {

// At least one Han character and no Latin letter: a text written for the user, not the C
// library's English one.
bool isChineseText(const std::string& text)
{
    bool han = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Any ASCII Latin letter fails the text at once, so a library message with Chinese added
        // would still be rejected.
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')) {
            return false;
        }
        // A lead byte 1110xxxx starts a three-byte sequence when two more bytes follow. For E4 B8
        // 80 the parts are 0x4000 | 0xE00 | 0 = 0x4E00, the first code point counted as Han.
        if ((byte & 0xF0) == 0xE0 && i + 2 < text.size()) { // three-byte UTF-8 sequence
            const unsigned codePoint = (byte & 0x0Fu) << 12 | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6
                | (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
            han = han || (codePoint >= 0x4E00 && codePoint <= 0x9FFF);
            i += 2;
        }
    }
    return han;
}

} // namespace

TEST(SystemErrorText, FileAndProgramErrorsInChineseOthersAsTheLibrarySaysThem)
{
    const int chinese[] = {ENOENT,
                           EACCES,
                           EPERM,
                           ENOSPC,
                           EDQUOT,
                           EROFS,
                           EEXIST,
                           ENOTDIR,
                           EISDIR,
                           ELOOP,
                           ENAMETOOLONG,
                           EIO,
                           EBUSY,
                           ETXTBSY};
    std::set<std::string> distinct;
    for (const int error : chinese) {
        const std::string text = trel::platform::systemErrorText(error);
        EXPECT_TRUE(isChineseText(text)) << error << ": " << text;
        distinct.insert(text);
    }
    // Equal sizes show that no two listed errors share a text.
    EXPECT_EQ(distinct.size(), std::size(chinese)) << "each error has a text of its own";

    // The rest: the library's text, without its trailing full stop or blanks.
    for (const int error : {ECONNREFUSED, EINVAL, EAGAIN, 123456}) {
        std::string library = std::strerror(error);
        while (!library.empty() && (library.back() == '.' || library.back() == ' ')) {
            library.pop_back();
        }
        EXPECT_EQ(trel::platform::systemErrorText(error), library) << error;
    }
}
