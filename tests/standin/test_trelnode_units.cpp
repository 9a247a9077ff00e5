// The configuration file's reader and writer and the command-line reader, without a server.

#include "Arguments.h"
#include "DbClients.h"
#include "LuaConfig.h"

#include <gtest/gtest.h>

using namespace trelnode;

TEST(LuaConfig, StringsSurviveARoundTrip)
{
    // Each case is stored as database.password, written out and read back. The cases cover empty
    // text, non-ASCII bytes, quotes, a Windows path, control characters, an embedded NUL (its
    // length of 8 is given so the literal does not stop at the NUL), and a "]]" that would close a
    // long-bracket string.
    const std::string cases[] = {
        "",
        "plain",
        "岚拓网格服务器",
        "quote \" and backslash \\ and 'single'",
        "C:\\srv\\data\\treldb.sqlite3",
        "line\nbreak\r\ttab",
        std::string("nul\0byte", 8),
        "\x01"
        "1", // an escaped control byte followed by a digit
        "]] -- not a comment",
    };
    for (const std::string& s : cases) {
        LuaValue root = LuaValue::table();
        root.subtable("database").set("password", LuaValue::string(s));
        // The written text is streamed into each failure message so a broken escape can be seen.
        const std::string text = writeLuaConfig(root);
        const LuaValue back = parseLuaConfig(text);
        const LuaValue* db = back.find("database");
        ASSERT_NE(db, nullptr) << text;
        const LuaValue* password = db->find("password");
        ASSERT_NE(password, nullptr) << text;
        EXPECT_EQ(password->text, s) << text;
    }
}

TEST(LuaConfig, ReadsHandWrittenLuaAndKeepsFieldsInOrder)
{
    // Exercises line and block comments, decimal (\65) and hex (\x42) escapes in a single-quoted
    // string, both "," and ";" separators, a trailing comma, a bracketed string key and nested
    // tables.
    const LuaValue root = parseLuaConfig("-- settings\n"
                                         "--[[ block\n comment ]]\n"
                                         "return {\n"
                                         "  serverip = 'a\\65\\x42', webport = 10506; ratio = -1.5e3,\n"
                                         "  [\"odd key\"] = true, nested = { deeper = { x = false } },\n"
                                         "}\n");
    // The nested table counts as one field, so there are five top-level fields, kept in source
    // order.
    ASSERT_EQ(root.fields.size(), 5u);
    EXPECT_EQ(root.fields[0].key, "serverip");
    EXPECT_EQ(root.fields[0].value.text, "aAB");
    EXPECT_EQ(root.fields[1].value.text, "10506");
    // Numbers keep their source spelling: -1.5e3 is not rewritten as -1500.
    EXPECT_EQ(root.fields[2].value.text, "-1.5e3");
    EXPECT_EQ(root.fields[3].key, "odd key");
    EXPECT_TRUE(root.fields[3].value.boolean);
    const LuaValue* x = root.find("nested")->find("deeper")->find("x");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->kind, LuaValue::Kind::Boolean);
    EXPECT_FALSE(x->boolean);

    // Written back and read again, nothing changes.
    const LuaValue again = parseLuaConfig(writeLuaConfig(root));
    // Compares the writer's output for both trees, so a second round trip must give the same text.
    EXPECT_EQ(writeLuaConfig(again), writeLuaConfig(root));
}

TEST(LuaConfig, RefusesTextOutsideTheSubsetNamingTheLine)
{
    // Refused: empty text, no return, a trailing token, a missing value, fields without a
    // separator, a newline inside a quoted string, a call, a numeric key, an unknown escape and an
    // unclosed table.
    const char* cases[] = {
        "",
        "{ a = 1 }",
        "return { a = 1 } extra",
        "return { a = }",
        "return { a = 1\n b = 2 }",
        "return { a = \"open\n\" }",
        "return { a = os.getenv('X') }",
        "return { [1] = 2 }",
        "return { a = \"\\q\" }",
        "return { a = 1",
    };
    for (const char* text : cases) {
        try {
            parseLuaConfig(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::runtime_error& e) {
            // rfind with position 0 only matches at the start, so every message must begin with
            // "line ".
            EXPECT_EQ(std::string(e.what()).rfind("line ", 0), 0u) << e.what();
        }
    }
}

TEST(Arguments, ReadsBothCommandLines)
{
    const Arguments start = parseArguments(
        {"run", "../app/lua/libs/start.lua", "webport=10506", "port=10505", "webworkcount=1000", "administrator"});
    EXPECT_EQ(start.script, "../app/lua/libs/start.lua");
    EXPECT_EQ(start.webport, 10506);
    EXPECT_EQ(start.port, 10505);
    EXPECT_EQ(start.webworkcount, 1000);
    EXPECT_TRUE(start.administrator);

    // Without "run" no script is set, but the keys are read the same way.
    const Arguments watchdog = parseArguments({"webport=20001", "port=20002", "administrator"});
    EXPECT_TRUE(watchdog.script.empty());
    EXPECT_EQ(watchdog.webport, 20001);
    EXPECT_EQ(watchdog.port, 20002);

    const Arguments none = parseArguments({});
    // With no arguments the ports fall back to 10506 and 10505.
    EXPECT_EQ(none.webport, 10506);
    EXPECT_EQ(none.port, 10505);
}

TEST(Arguments, RefusesWhatItDoesNotKnow)
{
    // Refused: an unknown flag, "run" without a script, "run" after a key, an empty value, a
    // non-number, port 0, a port above 65535, trailing characters, a negative count and a keyword
    // in the wrong case.
    const std::vector<std::vector<std::string>> cases = {
        {"--help"},
        {"run"},
        {"webport=10506", "run", "x.lua"},
        {"webport="},
        {"webport=abc"},
        {"webport=0"},
        {"port=65536"},
        {"port=10505x"},
        {"webworkcount=-1"},
        {"Administrator"},
    };
    for (const auto& args : cases) {
        EXPECT_THROW(parseArguments(args), ArgumentError) << args[0];
    }
}

TEST(DbClients, PlainIdentifiers)
{
    EXPECT_TRUE(isPlainIdentifier("treldb"));
    EXPECT_TRUE(isPlainIdentifier("_T1"));
    // 63 characters is the longest accepted name, and 64 is refused below.
    EXPECT_TRUE(isPlainIdentifier(std::string(63, 'a')));
    // Refused: empty, too long, a leading digit, a hyphen, a space, non-ASCII characters, quote
    // and semicolon injection, and a backtick.
    for (const std::string& bad : {std::string(),
                                   std::string(64, 'a'),
                                   std::string("1db"),
                                   std::string("a-b"),
                                   std::string("a b"),
                                   std::string("数据库"),
                                   std::string("x\"; DROP DATABASE postgres; --"),
                                   std::string("a`b")}) {
        EXPECT_FALSE(isPlainIdentifier(bad)) << bad;
    }
}
