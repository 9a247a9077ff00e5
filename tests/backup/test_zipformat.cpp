/*
 * Unit tests for the ZIP format helpers: DOS date and time packing with its clamping, CP437 to
 * UTF-8 conversion, UTF-8 validation, and the check that turns a member name into a safe relative
 * path or refuses it with a reason.
 */
#include "backup/ZipFormat.h"

#include <gtest/gtest.h>

#include <set>

using namespace trel::backup::zip;

// Worked trace: tm_mon 7 is the eighth month, so the month field holds 8, and the year field holds
// 2023 - 1980 = 43. Seconds are stored halved, so 59 becomes 29 and reads back as 58.
TEST(ZipFormat, DosDateTimeRoundTripsAndClamps)
{
    std::tm t {};
    t.tm_year = 2023 - 1900;
    t.tm_mon = 7;
    t.tm_mday = 13;
    t.tm_hour = 14;
    t.tm_min = 5;
    t.tm_sec = 59;
    const DosDateTime dos = toDosDateTime(t);
    EXPECT_EQ(dos.date, ((2023 - 1980) << 9) | (8 << 5) | 13);
    EXPECT_EQ(dos.time, (14 << 11) | (5 << 5) | 29);
    std::tm back {};
    ASSERT_TRUE(fromDosDateTime(dos, back));
    EXPECT_EQ(back.tm_year, t.tm_year);
    EXPECT_EQ(back.tm_mon, t.tm_mon);
    EXPECT_EQ(back.tm_mday, 13);
    EXPECT_EQ(back.tm_hour, 14);
    EXPECT_EQ(back.tm_min, 5);
    EXPECT_EQ(back.tm_sec, 58);

    // Years outside the field's range clamp. 1970 becomes year value 0 (1980) with month and day
    // 1, and 2200 becomes 127, the largest value the 7 bits above bit 9 can hold.
    std::tm old {};
    old.tm_year = 70;
    old.tm_mday = 1;
    EXPECT_EQ(toDosDateTime(old).date, (0 << 9) | (1 << 5) | 1);
    std::tm late {};
    late.tm_year = 2200 - 1900;
    late.tm_mday = 1;
    EXPECT_EQ(toDosDateTime(late).date >> 9, 127);

    EXPECT_FALSE(fromDosDateTime({0, 0}, back)); // month 0 is no date
}

TEST(ZipFormat, Cp437MapsEveryByteToItsOwnCharacter)
{
    EXPECT_EQ(cp437ToUtf8("abc/"), "abc/");
    EXPECT_EQ(cp437ToUtf8("\x80\x81\xB3\xE1\xEA\xFF"), "Çü│ßΩ\u00A0");
    std::set<std::string> seen;
    // Every byte value must give valid UTF-8, and 256 distinct results in the set prove that no
    // two bytes map to the same character.
    for (int b = 0; b < 256; ++b) {
        const std::string one = cp437ToUtf8(std::string(1, char(b)));
        EXPECT_TRUE(isValidUtf8(one)) << b;
        seen.insert(one);
    }
    EXPECT_EQ(seen.size(), 256u);
}

TEST(ZipFormat, Utf8Validation)
{
    struct Case
    {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"plain", true},
        {"数据/文件.png", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xE6\x95", false}, // cut short
        {"\xC0\xAF", false}, // overlong "/"
        {"\xED\xA0\x80", false}, // surrogate
        {"\xFF", false},
        {"a\x80", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.text;
    }
}

TEST(ZipFormat, SafeRelativePath)
{
    struct Case
    {
        std::string name;
        std::string path; // empty: refused
    };
    // Backslashes become slashes, "." and empty segments drop out, and a trailing separator is
    // kept. Names with ".." only inside a segment pass. Parent steps, absolute or drive-letter
    // names, and an embedded NUL are refused.
    const Case cases[] = {
        {"a.txt", "a.txt"},
        {"2023/a.png", "2023/a.png"},
        {"2023\\sub\\a.png", "2023/sub/a.png"},
        {"dir/", "dir/"},
        {"dir\\", "dir/"},
        {"./a//b/./c", "a/b/c"},
        {"a..b/..c", "a..b/..c"},
        {"../evil", ""},
        {"a/../../evil", ""},
        {"a\\..\\b", ""},
        {"/etc/passwd", ""},
        {"\\server\\share", ""},
        {"C:/windows", ""},
        {"c:evil", ""},
        {"", ""},
        {"./", "./"},
        {".", "./"},
        {std::string("a\0b", 3), ""},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(safeRelativePath(c.name, why), c.path) << c.name;
        // A reason is written exactly when the name is refused, and left empty when a path comes
        // back.
        EXPECT_EQ(why.empty(), !c.path.empty()) << c.name;
    }
}
