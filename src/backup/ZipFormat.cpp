/*
 * Converts between MS-DOS timestamps and broken-down local time, turns code page 437 names into
 * UTF-8, checks UTF-8, and vets member names. safeRelativePath turns a stored name into a
 * folder-relative path, or into "" with a reason in `why`. memberNameProblem builds on isValidUtf8
 * and safeRelativePath to decide whether a name comes back unchanged after extraction.
 * printableName and isValidUtf8 share the utf8SequenceAt scanner. No function keeps state, so they
 * can be called in any order.
 */
#include "backup/ZipFormat.h"

#include <array>
#include <cstdio>

namespace trel::backup::zip {

DosDateTime toDosDateTime(const std::tm& local)
{
    // The date packs years since 1980 into bits 9..15, the month into 5..8 and the day into 0..4.
    // The time packs the hour into 11..15, minutes into 5..10 and seconds/2 into 0..4. For
    // example, 2024-03-05 14:30:45 gives date (44<<9)|(3<<5)|5 = 22629 and time
    // (14<<11)|(30<<5)|22 = 29654.
    int year = local.tm_year + 1900;
    DosDateTime dos;
    if (year < 1980) {
        // Before 1980 clamps to the first encodable moment, 1980-01-01 00:00:00.
        dos.date = uint16_t((0 << 9) | (1 << 5) | 1);
        dos.time = 0;
        return dos;
    }
    if (year > 2107) {
        // After 2107 clamps to the last encodable moment, 2107-12-31 23:59:58, because the seconds
        // field of 29 means 58 s.
        dos.date = uint16_t((127 << 9) | (12 << 5) | 31);
        dos.time = uint16_t((23 << 11) | (59 << 5) | 29);
        return dos;
    }
    dos.date = uint16_t(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    // A leap second of 60 would store 30, which decodes back to 60 and fails fromDosDateTime's
    // tm_sec < 60 test, so it is capped at 59.
    const int seconds = local.tm_sec > 59 ? 59 : local.tm_sec;
    dos.time = uint16_t((local.tm_hour << 11) | (local.tm_min << 5) | (seconds / 2));
    return dos;
}

bool fromDosDateTime(DosDateTime dos, std::tm& local)
{
    local = std::tm {};
    // tm_year counts from 1900 and the DOS year from 1980, hence the 80.
    local.tm_year = ((dos.date >> 9) & 0x7F) + 80;
    local.tm_mon = ((dos.date >> 5) & 0x0F) - 1;
    local.tm_mday = dos.date & 0x1F;
    local.tm_hour = (dos.time >> 11) & 0x1F;
    local.tm_min = (dos.time >> 5) & 0x3F;
    local.tm_sec = (dos.time & 0x1F) * 2;
    // Daylight saving is left for mktime to determine.
    local.tm_isdst = -1;
    // The bit fields can hold month 0 or 13..15, day 0, hour 24..31, minute 60..63 and seconds 60
    // or 62; those make this false.
    return local.tm_mon >= 0 && local.tm_mon < 12 && local.tm_mday >= 1 && local.tm_hour < 24 && local.tm_min < 60
        && local.tm_sec < 60;
}

namespace {

constexpr std::array<uint16_t, 128> Cp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

void appendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

} // namespace

std::string cp437ToUtf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        // Bytes below 0x80 stay as they are, and higher ones index the table at c - 0x80. Every
        // table entry is below 0x10000, so appendUtf8 never needs a four-byte form.
        appendUtf8(out, c < 0x80 ? c : Cp437High[c - 0x80]);
    }
    return out;
}

namespace {

// Length of the valid UTF-8 sequence at `i`, 0 when the bytes there are none.
size_t utf8SequenceAt(std::string_view text, size_t i)
{
    {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t extra;
        uint32_t cp;
        if (c < 0x80) {
            return 1;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return 0;
        }
        // The last continuation byte would be at i + extra, so that index must be inside the text.
        if (i + extra >= text.size()) {
            return 0;
        }
        for (size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) {
                return 0;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The minimum per length rejects overlong forms; for example, C0 80 decodes to 0, which is
        // below 0x80. UTF-16 surrogates and values above U+10FFFF are also refused.
        static constexpr uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return 0;
        }
        return extra + 1;
    }
}

bool isControl(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

} // namespace

bool isValidUtf8(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        const size_t length = utf8SequenceAt(text, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string printableName(std::string_view name)
{
    std::string out;
    for (size_t i = 0; i < name.size();) {
        const size_t length = utf8SequenceAt(name, i);
        // Only one byte is consumed on a bad sequence, so scanning resyncs at the next byte. For
        // example, "a\0b" becomes "a\x00b".
        if (length == 0 || (length == 1 && isControl(static_cast<unsigned char>(name[i])))) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(name[i]));
            out += escaped;
            ++i;
        } else {
            out.append(name.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string safeRelativePath(std::string_view name, std::string& why)
{
    if (name.find('\0') != std::string_view::npos) {
        why = "名称中有NUL字符";
        return {};
    }
    for (const char c : name) {
        if (isControl(static_cast<unsigned char>(c))) {
            why = "名称中有控制字符";
            return {};
        }
    }
    if (!name.empty() && (name.front() == '/' || name.front() == '\\')) {
        why = "绝对路径";
        return {};
    }
    if (name.size() >= 2 && name[1] == ':'
        && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        why = "以盘符开头";
        return {};
    }
    std::string out;
    size_t start = 0;
    bool folder = false;
    // Using <= lets a trailing separator produce a final empty part. For example, "a//./b/" yields
    // the parts a, "", ., b, "" and returns "a/b/".
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        const bool last = end == std::string_view::npos;
        if (last) {
            end = name.size();
        }
        const std::string_view part = name.substr(start, end - start);
        // ".." is refused anywhere, even where it would stay inside the target, as in "a/../b".
        if (part == "..") {
            why = "用“..”跳出目标文件夹";
            return {};
        }
        if (!part.empty() && part != ".") {
            if (!out.empty()) {
                out.push_back('/');
            }
            out.append(part);
        }
        if (last) {
            folder = part.empty() || part == ".";
            break;
        }
        start = end + 1;
    }
    // Names such as ".", "./" or "././" name the target itself. An empty name falls through to the
    // error below.
    if (out.empty() && folder && !name.empty()) {
        return "./";
    }
    if (out.empty()) {
        why = "名称为空";
        return {};
    }
    if (folder) {
        out.push_back('/');
    }
    return out;
}

std::string memberNameProblem(std::string_view name)
{
    if (!isValidUtf8(name)) {
        return "名称不是有效的UTF-8";
    }
    // safeRelativePath takes a backslash as a separator, so without this check "a\b" would pass
    // and be restored as the folder path "a/b".
    if (name.find('\\') != std::string_view::npos) {
        return "名称中有反斜杠“\\”，恢复时会被当作文件夹分隔符";
    }
    std::string why;
    const std::string path = safeRelativePath(name, why);
    if (path.empty()) {
        return why;
    }
    // A dropped component changes the text; for example, "a//b" becomes "a/b" and "." becomes
    // "./".
    if (path != name) {
        return "名称中有空的或为“.”的部分，恢复时会被改变";
    }
    return {};
}

} // namespace trel::backup::zip
