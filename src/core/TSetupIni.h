#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trel {

// The settings file. Holds nothing but its path: every read looks at the file as it is now and
// every write reaches the file before it returns (atomically, through a temporary file renamed
// into place; rewritten in place and synced when its folder takes no new file). A symbolic
// link in its place stays a link and the file it leads to is written. Writes from several
// processes at once are serialized, so none is lost. Anything but a regular file reads as no
// file and refuses writes. Text is UTF-8; a leading byte-order mark and CRLF line ends are kept.
class TSetupIni
{
public:
    explicit TSetupIni(std::string path);
    ~TSetupIni();
    TSetupIni(const TSetupIni&) = delete;
    TSetupIni& operator=(const TSetupIni&) = delete;

    const std::string& path() const { return m_path; }

    std::string ReadString(std::string_view section, std::string_view key, std::string_view defaultValue) const;
    int32_t ReadInteger(std::string_view section, std::string_view key, int32_t defaultValue) const;
    bool ReadBool(std::string_view section, std::string_view key, bool defaultValue) const;

    // Throw trel::Error("Unable to write to <path>") when the file system refuses the write
    // (with ": not a regular file" after the path when something else stands in its place);
    // the file is then exactly as it was.
    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void WriteInteger(std::string_view section, std::string_view key, int32_t value);
    void WriteBool(std::string_view section, std::string_view key, bool value);

private:
    std::string m_path;
};

namespace inicodec {

// The value text of a key line as a string read returns it: surrounding blanks removed, one pair
// of enclosing quotes removed, cut to 2047 characters.
std::string decodeValue(std::string_view raw);

// Integer reading of a value: decimal with optional sign, or hexadecimal after "$" or "0x"/"0X".
// Empty text, anything else, or a number outside 32 bits gives nothing.
std::optional<int32_t> parseInteger(std::string_view text);

// The raw value text of section/key in a file's content, or nothing when absent.
std::optional<std::string> findRawValue(std::string_view content, std::string_view section, std::string_view key);

// The content with section/key set to value by the edit rules: an existing key line is
// replaced in place, a new key goes at the end of its section, a new section at the end of the
// file; everything else is kept byte for byte.
std::string setValue(std::string_view content, std::string_view section, std::string_view key, std::string_view value);

} // namespace inicodec
} // namespace trel
