/*
 * Reads and writes the configuration file as a small Lua subset: one "return { ... }" of nested
 * tables whose keys are names or quoted strings and whose values are strings, numbers or booleans.
 * LuaValue keeps its fields in a vector in insertion order, so a file read and written back keeps
 * its key order. Parser walks the text with a single cursor and fails with a line-numbered
 * runtime_error. writeValue and luaQuote produce text the parser reads back unchanged in meaning.
 * Numbers stay as their source text and are never converted.
 */
#include "LuaConfig.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace trelnode {

LuaValue LuaValue::string(std::string s)
{
    LuaValue v;
    v.kind = Kind::String;
    v.text = std::move(s);
    return v;
}

LuaValue LuaValue::integer(long long n)
{
    LuaValue v;
    v.kind = Kind::Number;
    // Stored as text like parsed numbers, so writing reproduces the digits; e.g. -42 is kept as
    // "-42".
    v.text = std::to_string(n);
    return v;
}

LuaValue LuaValue::table()
{
    LuaValue v;
    v.kind = Kind::Table;
    return v;
}

// Linear search over the fields; a value that is not a table has none and yields null.
const LuaValue* LuaValue::find(const std::string& key) const
{
    if (kind != Kind::Table) {
        return nullptr;
    }
    for (const auto& f : fields) {
        if (f.key == key) {
            return &f.value;
        }
    }
    return nullptr;
}

LuaValue* LuaValue::find(const std::string& key)
{
    // The const overload does the search; the result points into this object's own non-const
    // fields.
    return const_cast<LuaValue*>(static_cast<const LuaValue*>(this)->find(key));
}

// Replacing in place keeps the key's first position, so a rewrite does not reorder the file. A key
// repeated in the text keeps its first position and takes its last value.
void LuaValue::set(const std::string& key, LuaValue value)
{
    if (LuaValue* existing = find(key)) {
        *existing = std::move(value);
    } else {
        fields.push_back({key, std::move(value)});
    }
}

// Appends an empty table when the key is absent, and turns a non-table value such as a string into
// an empty table. The returned reference points into the fields vector, so a later push_back on
// this table can invalidate it.
LuaValue& LuaValue::subtable(const std::string& key)
{
    LuaValue* existing = find(key);
    if (!existing) {
        fields.push_back({key, table()});
        return fields.back().value;
    }
    if (existing->kind != Kind::Table) {
        *existing = table();
    }
    return *existing;
}

namespace {

bool isIdentStart(char c)
{
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}

bool isIdentChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool isLuaKeyword(const std::string& s)
{
    // The 22 reserved words of Lua. A key equal to one is written in brackets, because "end = 1"
    // would not read as a field.
    static const char* const keywords[]
        = {"and", "break", "do",  "else", "elseif", "end",    "false",  "for",  "function", "goto",  "if",
           "in",  "local", "nil", "not",  "or",     "repeat", "return", "then", "true",     "until", "while"};
    for (const char* k : keywords) {
        if (s == k) {
            return true;
        }
    }
    return false;
}

class Parser
{
public:
    explicit Parser(const std::string& text)
        : m_text(text)
    {
    }

    // Accepts leading blanks and comments, the word return, one table, an optional ';', and then
    // nothing else; e.g. "return {} x" fails.
    LuaValue parseChunk()
    {
        skipSpace();
        if (identifier() != "return") {
            fail("the file must be \"return { ... }\"");
        }
        skipSpace();
        LuaValue root = parseTable();
        skipSpace();
        if (m_pos < m_text.size() && m_text[m_pos] == ';') {
            ++m_pos;
            skipSpace();
        }
        if (m_pos != m_text.size()) {
            fail("unexpected text after the table");
        }
        return root;
    }

private:
    [[noreturn]] void fail(const std::string& what) const
    {
        int line = 1;
        for (size_t i = 0; i < m_pos && i < m_text.size(); ++i) {
            line += m_text[i] == '\n';
        }
        throw std::runtime_error("line " + std::to_string(line) + ": " + what);
    }

    bool atEnd() const { return m_pos >= m_text.size(); }
    char peek(size_t ahead = 0) const { return m_pos + ahead < m_text.size() ? m_text[m_pos + ahead] : '\0'; }

    // Skips blanks, "-- line comments" and "--[[ block comments ]]".
    void skipSpace()
    {
        while (!atEnd()) {
            if (std::isspace(static_cast<unsigned char>(peek()))) {
                ++m_pos;
            } else if (peek() == '-' && peek(1) == '-') {
                m_pos += 2;
                // Only "--[[" opens a block comment, and it ends at the first "]]". A form like
                // "--[==[" is read as a line comment.
                if (peek() == '[' && peek(1) == '[') {
                    size_t end = m_text.find("]]", m_pos);
                    if (end == std::string::npos) {
                        fail("unfinished comment");
                    }
                    m_pos = end + 2;
                } else {
                    while (!atEnd() && peek() != '\n') {
                        ++m_pos;
                    }
                }
            } else {
                return;
            }
        }
    }

    // Returns empty without moving the cursor when the next character cannot start a name; callers
    // treat empty as "no name here".
    std::string identifier()
    {
        size_t start = m_pos;
        if (!isIdentStart(peek())) {
            return {};
        }
        while (isIdentChar(peek())) {
            ++m_pos;
        }
        return m_text.substr(start, m_pos - start);
    }

    void expect(char c)
    {
        // Blanks and comments may stand before every punctuation mark the grammar expects.
        skipSpace();
        if (peek() != c) {
            fail(std::string("expected '") + c + "'");
        }
        ++m_pos;
    }

    LuaValue parseTable()
    {
        expect('{');
        LuaValue table = LuaValue::table();
        for (;;) {
            skipSpace();
            if (peek() == '}') {
                ++m_pos;
                return table;
            }
            std::string key;
            // Only ["..."] or ['...'] keys are allowed in brackets; numeric keys such as [1] and
            // entries without a key are refused, so arrays cannot be read.
            if (peek() == '[') {
                ++m_pos;
                skipSpace();
                if (peek() != '"' && peek() != '\'') {
                    fail("only string keys may be written in brackets");
                }
                key = parseString();
                expect(']');
            } else {
                key = identifier();
                if (key.empty()) {
                    fail("expected a field name");
                }
            }
            expect('=');
            skipSpace();
            LuaValue value = parseValue();
            // A repeated key overwrites its earlier value through set.
            table.set(key, std::move(value));
            skipSpace();
            // Either ',' or ';' may follow a field, and one is optional before '}', so "{ a = 1,
            // }" and "{ a = 1 }" both parse.
            if (peek() == ',' || peek() == ';') {
                ++m_pos;
            } else if (peek() != '}') {
                fail("expected ',' or '}'");
            }
        }
    }

    LuaValue parseValue()
    {
        char c = peek();
        if (c == '{') {
            return parseTable();
        }
        if (c == '"' || c == '\'') {
            return LuaValue::string(parseString());
        }
        // A leading '-' or digit starts a number. "--" cannot reach here, because skipSpace
        // already consumed comments.
        if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
            return parseNumber();
        }
        std::string word = identifier();
        if (word == "true" || word == "false") {
            LuaValue v;
            v.kind = LuaValue::Kind::Boolean;
            v.boolean = word == "true";
            return v;
        }
        // nil and every other bare name are refused; only true and false are accepted.
        fail(word.empty() ? "expected a value" : "unsupported value '" + word + "'");
    }

    LuaValue parseNumber()
    {
        size_t start = m_pos;
        if (peek() == '-') {
            ++m_pos;
        }
        if (!std::isdigit(static_cast<unsigned char>(peek()))) {
            fail("expected a number");
        }
        // Takes letters, digits, dots, and a sign right after e or E, without checking the form:
        // "0x1F" and "1e-5" are both kept as written.
        while (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '.'
               || ((peek() == '-' || peek() == '+') && (m_text[m_pos - 1] == 'e' || m_text[m_pos - 1] == 'E'))) {
            ++m_pos;
        }
        LuaValue v;
        v.kind = LuaValue::Kind::Number;
        v.text = m_text.substr(start, m_pos - start);
        return v;
    }

    // Entered on the opening quote; the other quote kind may appear unescaped inside. A raw
    // newline is an error, while a backslash before a newline adds one.
    std::string parseString()
    {
        const char quote = peek();
        ++m_pos;
        std::string out;
        for (;;) {
            if (atEnd() || peek() == '\n') {
                fail("unfinished string");
            }
            char c = m_text[m_pos++];
            if (c == quote) {
                return out;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (atEnd()) {
                fail("unfinished string");
            }
            char e = m_text[m_pos++];
            switch (e) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'a':
                out += '\a';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'v':
                out += '\v';
                break;
            case '\\':
                out += '\\';
                break;
            case '"':
                out += '"';
                break;
            case '\'':
                out += '\'';
                break;
            case '\n':
                out += '\n';
                break;
            // Exactly two hex digits must follow; e.g. \x41 yields the byte 0x41.
            case 'x': {
                int value = 0;
                for (int i = 0; i < 2; ++i) {
                    char h = peek();
                    if (!std::isxdigit(static_cast<unsigned char>(h))) {
                        fail("bad \\x escape");
                    }
                    value = value * 16
                        + (std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (std::tolower(h) - 'a' + 10));
                    ++m_pos;
                }
                out += static_cast<char>(value);
                break;
            }
            default:
                // Up to three decimal digits: \65 gives byte 65, \0659 gives byte 65 followed by
                // '9', and \256 fails.
                if (std::isdigit(static_cast<unsigned char>(e))) {
                    int value = e - '0';
                    for (int i = 0; i < 2 && std::isdigit(static_cast<unsigned char>(peek())); ++i) {
                        value = value * 10 + (m_text[m_pos++] - '0');
                    }
                    if (value > 255) {
                        fail("decimal escape too large");
                    }
                    out += static_cast<char>(value);
                } else {
                    fail(std::string("unsupported escape \\") + e);
                }
            }
        }
    }

    const std::string& m_text;
    size_t m_pos = 0;
};

// Writes one field per line, indented four spaces per level, each line ending in a comma; an empty
// table is "{}". e.g. {a=1} at depth 0 becomes "{\n    a = 1,\n}".
void writeValue(std::string& out, const LuaValue& value, int depth)
{
    switch (value.kind) {
    case LuaValue::Kind::String:
        out += luaQuote(value.text);
        return;
    case LuaValue::Kind::Number:
        out += value.text;
        return;
    case LuaValue::Kind::Boolean:
        out += value.boolean ? "true" : "false";
        return;
    case LuaValue::Kind::Table:
        break;
    }
    if (value.fields.empty()) {
        out += "{}";
        return;
    }
    out += "{\n";
    const std::string indent(4 * (depth + 1), ' ');
    for (const auto& field : value.fields) {
        out += indent;
        // A key is written bare only when it is a name and not a keyword. Keys like "end", "a-b"
        // or "" go in brackets as quoted strings, which the parser accepts.
        bool bare = !field.key.empty() && isIdentStart(field.key[0]) && !isLuaKeyword(field.key);
        for (char c : field.key) {
            bare = bare && isIdentChar(c);
        }
        out += bare ? field.key : "[" + luaQuote(field.key) + "]";
        out += " = ";
        writeValue(out, field.value, depth + 1);
        out += ",\n";
    }
    out += std::string(4 * depth, ' ') + "}";
}

} // namespace

LuaValue parseLuaConfig(const std::string& text)
{
    return Parser(text).parseChunk();
}

std::string writeLuaConfig(const LuaValue& table)
{
    // The header line is a Lua line comment, so parseChunk skips it when the file is read again.
    std::string out = "-- trelnode configuration; the server rewrites this file when it is told new settings.\nreturn ";
    writeValue(out, table, 0);
    out += "\n";
    return out;
}

std::string luaQuote(const std::string& s)
{
    // Always uses double quotes. Bytes from 0x80 up pass through unchanged, so UTF-8 text stays
    // readable in the file.
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            // Three digits, so a digit that follows cannot extend the escape.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03d", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

} // namespace trelnode
