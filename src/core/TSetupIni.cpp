/*
 * Reads and edits an INI-style settings file as text. The content is split into classified lines
 * whose views point into it, and the first section and first key of a name are found ignoring
 * ASCII case. A write rebuilds the whole text with one key set, keeping every other line, each
 * line end and the byte order mark. TSetupIni reads the file afresh on each call and returns the
 * default on any failure. Each write goes through platform::updateSharedFile with setValue as its
 * transform and throws trel::Error when that fails.
 */
#include "core/TSetupIni.h"

#include "core/TrelError.h"
#include "platform/AtomicFile.h"

#include <vector>

namespace trel {
namespace inicodec {
namespace {

// A leading UTF-8 byte order mark is skipped for lookups and written back when present.
constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";
// Values are cut to this many code points when read.
constexpr size_t MaxValueCharacters = 2047;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view trimBlanks(std::string_view text)
{
    // Carriage returns count as blanks, so a stray one at either edge never reaches a name or
    // value.
    while (!text.empty() && (isBlank(text.front()) || text.front() == '\r')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (isBlank(text.back()) || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

char asciiLower(char c)
{
    // Only A-Z are folded, so UTF-8 bytes compare exactly.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

// Other is a non-blank line with no leading '[' or ';' and no '='; it is kept but never matched.
enum class LineKind { Blank, Section, Comment, Key, Other };

// One line of the file: its text without the line end, and the line end itself.
struct Line
{
    // Views into the content passed to splitLines; a Line is valid only while that content lives.
    std::string_view text;
    std::string_view end;
    LineKind kind = LineKind::Other;
    std::string_view name; // section or key name
    std::string_view rawValue; // for keys: everything after the first '='
};

Line classify(std::string_view text, std::string_view end)
{
    Line line;
    line.text = text;
    line.end = end;
    const std::string_view trimmed = trimBlanks(text);
    if (trimmed.empty()) {
        line.kind = LineKind::Blank;
    } else if (trimmed.front() == '[') {
        line.kind = LineKind::Section;
        // Example: "[ PortSetup ] x" names PortSetup; with no ']' the rest of the line is the
        // name.
        std::string_view inner = trimmed.substr(1);
        const auto close = inner.find(']');
        line.name = trimBlanks(close == std::string_view::npos ? inner : inner.substr(0, close));
    } else if (trimmed.front() == ';') {
        line.kind = LineKind::Comment;
    } else if (const auto equals = trimmed.find('='); equals != std::string_view::npos) {
        line.kind = LineKind::Key;
        line.name = trimBlanks(trimmed.substr(0, equals));
        // Example: "  port = 10505" gives name "port" and rawValue " 10505", whose blanks
        // decodeValue trims.
        line.rawValue = trimmed.substr(equals + 1);
    }
    return line;
}

// Example: "a=1\r\nb=2" gives ("a=1", "\r\n") and ("b=2", ""). A text ending in a line break adds
// no empty last line, and empty content gives no lines.
std::vector<Line> splitLines(std::string_view content)
{
    std::vector<Line> lines;
    size_t start = 0;
    while (start < content.size()) {
        const auto newline = content.find('\n', start);
        if (newline == std::string_view::npos) {
            lines.push_back(classify(content.substr(start), {}));
            break;
        }
        size_t textEnd = newline;
        // A carriage return is part of the line end only directly before a line feed, so rewriting
        // keeps CRLF files CRLF.
        if (textEnd > start && content[textEnd - 1] == '\r') {
            --textEnd;
        }
        lines.push_back(
            classify(content.substr(start, textEnd - start), content.substr(textEnd, newline + 1 - textEnd)));
        start = newline + 1;
    }
    return lines;
}

std::string_view withoutByteOrderMark(std::string_view content)
{
    if (content.substr(0, ByteOrderMark.size()) == ByteOrderMark) {
        content.remove_prefix(ByteOrderMark.size());
    }
    return content;
}

// Index range [first, last) of the lines of the first section called `section`; first is the
// header's index. Returns false when the section is absent.
bool findSection(const std::vector<Line>& lines, std::string_view section, size_t& header, size_t& end)
{
    // Only the first section of the name counts; a later duplicate is neither read nor written.
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].kind == LineKind::Section && sameName(lines[i].name, section)) {
            header = i;
            end = i + 1;
            while (end < lines.size() && lines[end].kind != LineKind::Section) {
                ++end;
            }
            return true;
        }
    }
    return false;
}

std::optional<size_t> findKey(const std::vector<Line>& lines, size_t header, size_t end, std::string_view key)
{
    // Searches only inside the section, so a key above the first header is never found.
    for (size_t i = header + 1; i < end; ++i) {
        if (lines[i].kind == LineKind::Key && sameName(lines[i].name, key)) {
            return i;
        }
    }
    return std::nullopt;
}

// Characters counted as code points, so a cut never splits a UTF-8 sequence.
std::string cutToCharacters(std::string_view text, size_t maxCharacters)
{
    size_t characters = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Bytes of the form 10xxxxxx continue a sequence and are not counted. Example with limit
        // 2: "aéb" (61 C3 A9 62) counts a and C3, stops at b and returns "aé".
        if ((byte & 0xC0) != 0x80) {
            if (characters == maxCharacters) {
                return std::string(text.substr(0, i));
            }
            ++characters;
        }
    }
    return std::string(text);
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

std::string decodeValue(std::string_view raw)
{
    std::string_view value = trimBlanks(raw);
    // One pair of matching quotes is removed after trimming: 'x' gives x, while a mismatched pair
    // such as "x' or a lone quote stays.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return cutToCharacters(value, MaxValueCharacters);
}

std::optional<int32_t> parseInteger(std::string_view text)
{
    bool negative = false;
    // Accepts an optional sign, then "$" or "0x" for hexadecimal; blanks and any other character
    // reject the text. Examples: "$FF" gives 255, "-0x10" gives -16, "1.5" and "+" give nullopt.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (!text.empty() && text.front() == '$') {
        base = 16;
        text.remove_prefix(1);
    } else if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // The negative limit is one larger so that "-2147483648" fits, while "2147483648" is rejected;
    // the check after every digit keeps magnitude far below the int64 range.
    const int64_t limit = negative ? 2147483648LL : 2147483647LL;
    int64_t magnitude = 0;
    for (const char c : text) {
        const int digit = base == 16 ? hexDigit(c) : ((c >= '0' && c <= '9') ? c - '0' : -1);
        if (digit < 0) {
            return std::nullopt;
        }
        magnitude = magnitude * base + digit;
        if (magnitude > limit) {
            return std::nullopt;
        }
    }
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

std::optional<std::string> findRawValue(std::string_view content, std::string_view section, std::string_view key)
{
    // The raw text after '=' is returned undecoded; an absent section or key gives nullopt.
    const auto lines = splitLines(withoutByteOrderMark(content));
    size_t header = 0;
    size_t end = 0;
    if (!findSection(lines, section, header, end)) {
        return std::nullopt;
    }
    const auto index = findKey(lines, header, end, key);
    if (!index) {
        return std::nullopt;
    }
    return std::string(lines[*index].rawValue);
}

std::string setValue(std::string_view content, std::string_view section, std::string_view key, std::string_view value)
{
    // A value cannot span lines in this format: line breaks in it would forge other keys.
    std::string safeValue;
    for (const char c : value) {
        if (c != '\r' && c != '\n') {
            safeValue.push_back(c);
        }
    }

    const bool hasMark = content.substr(0, ByteOrderMark.size()) == ByteOrderMark;
    const std::string_view body = withoutByteOrderMark(content);
    const auto lines = splitLines(body);
    // New lines copy the end of the first line that has one, or "\n" when none does.
    std::string_view eol = "\n";
    for (const auto& line : lines) {
        if (!line.end.empty()) {
            eol = line.end;
            break;
        }
    }

    std::string out;
    out.reserve(content.size() + section.size() + key.size() + safeValue.size() + 8);
    if (hasMark) {
        out.append(ByteOrderMark);
    }
    auto appendLine = [&](const Line& line) {
        out.append(line.text);
        out.append(line.end);
    };

    size_t header = 0;
    size_t end = 0;
    if (!findSection(lines, section, header, end)) {
        for (const auto& line : lines) {
            appendLine(line);
        }
        // A missing section is appended at the end, after an unterminated last line is given its
        // break.
        if (!lines.empty() && lines.back().end.empty()) {
            out.append(eol);
        }
        out.append("[").append(section).append("]").append(eol);
        out.append(key).append("=").append(safeValue).append(eol);
        return out;
    }

    const auto existing = findKey(lines, header, end, key);
    size_t insertAfter = header;
    if (!existing) {
        // Example: in "[A]", "x=1", "", "[B]" the new key goes after "x=1", before the blank line;
        // a section with only blank lines gets it right after its header.
        for (size_t i = header + 1; i < end; ++i) {
            if (lines[i].kind != LineKind::Blank) {
                insertAfter = i;
            }
        }
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        if (existing && i == *existing) {
            // The matched line is rebuilt from its existing name, so the file's spelling of the
            // key stays while blanks around '=' are dropped; a last line without a break gets
            // none.
            out.append(lines[i].name)
                .append("=")
                .append(safeValue)
                .append(lines[i].end.empty() ? std::string_view {} : lines[i].end);
            continue;
        }
        appendLine(lines[i]);
        if (!existing && i == insertAfter) {
            // The anchor can be the file's last line without a break; one is added so the new key
            // starts its own line.
            if (lines[i].end.empty()) {
                out.append(eol);
            }
            out.append(key).append("=").append(safeValue).append(eol);
        }
    }
    return out;
}

} // namespace inicodec

TSetupIni::TSetupIni(std::string path)
    : m_path(std::move(path))
{
}

TSetupIni::~TSetupIni() = default;

std::string TSetupIni::ReadString(std::string_view section, std::string_view key, std::string_view defaultValue) const
{
    std::string content;
    // Any read failure gives the default; nothing is cached between calls.
    if (platform::readSharedFile(m_path, content) != platform::SharedFileStatus::Ok) {
        return std::string(defaultValue);
    }
    const auto raw = inicodec::findRawValue(content, section, key);
    return raw ? inicodec::decodeValue(*raw) : std::string(defaultValue);
}

int32_t TSetupIni::ReadInteger(std::string_view section, std::string_view key, int32_t defaultValue) const
{
    // An absent or non-integer value, such as "abc" or "", gives defaultValue.
    return inicodec::parseInteger(ReadString(section, key, "")).value_or(defaultValue);
}

bool TSetupIni::ReadBool(std::string_view section, std::string_view key, bool defaultValue) const
{
    // Any non-zero integer is true, e.g. "2"; a word such as "yes" falls back to defaultValue.
    return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

void TSetupIni::WriteString(std::string_view section, std::string_view key, std::string_view value)
{
    // A new file can hold a database password: only its owner reads it, or in a shared folder
    // the group that shares the installation. A file that cannot be read is not rewritten (that
    // would lose its settings).
    const auto status = platform::updateSharedFile(
        m_path, 0660, [&](const std::string& current) { return inicodec::setValue(current, section, key, value); });
    // A path that exists but is not a regular file gets its own message.
    if (status == platform::SharedFileStatus::NotRegular) {
        throw Error("Unable to write to " + m_path + ": not a regular file");
    }
    if (status != platform::SharedFileStatus::Ok) {
        throw Error("Unable to write to " + m_path);
    }
}

void TSetupIni::WriteInteger(std::string_view section, std::string_view key, int32_t value)
{
    // Decimal text, which parseInteger reads back unchanged.
    WriteString(section, key, std::to_string(value));
}

void TSetupIni::WriteBool(std::string_view section, std::string_view key, bool value)
{
    WriteString(section, key, value ? "1" : "0");
}

} // namespace trel
