#pragma once

#include <string>
#include <vector>

// The server's configuration file app/lua/trelconfig.lua is a Lua chunk that returns one table:
//
//     return {
//         serverip = "192.168.1.5",
//         webport = 10506,
//         database = { type = "psql", port = 5432 },
//     }
//
// This module reads and writes the subset of Lua that such a file needs: a table constructor of
// named fields whose values are strings, numbers, booleans or nested tables, and comments.
// Field order is kept, so rewriting a file changes only the fields that were set.
namespace trelnode {

struct LuaField;

struct LuaValue
{
    enum class Kind { String, Number, Boolean, Table };

    Kind kind = Kind::String;
    std::string text; // String: the decoded bytes; Number: the literal as written
    bool boolean = false;
    std::vector<LuaField> fields; // Table

    static LuaValue string(std::string s);
    static LuaValue integer(long long n);
    static LuaValue table();

    // Table access; find() returns nullptr when the key is absent or this is not a table.
    const LuaValue* find(const std::string& key) const;
    LuaValue* find(const std::string& key);
    // Replaces the field's value, or appends the field when absent.
    void set(const std::string& key, LuaValue value);
    // The named field as a table, created (or replaced when it is no table) as needed.
    LuaValue& subtable(const std::string& key);
};

struct LuaField
{
    std::string key;
    LuaValue value;
};

// Parses "return { ... }". Throws std::runtime_error naming the line on any text outside the subset.
LuaValue parseLuaConfig(const std::string& text);

// The whole file text for a table, ending in a newline.
std::string writeLuaConfig(const LuaValue& table);

// A Lua string literal in double quotes; control bytes are written as decimal escapes, other
// bytes (UTF-8 text) as they are.
std::string luaQuote(const std::string& s);

} // namespace trelnode
