// The logon start entry, read back the way a desktop reads an autostart file.
#include "TestSupport.h"
#include "core/AppPaths.h"
#include "core/LogonAutorun.h"
#include "core/TrelError.h"
#include "platform/Autostart.h"

#include <gtest/gtest.h>
#include <optional>
#include <string_view>
#include <vector>

using trel::test::fileExists;
using trel::test::readFile;
using trel::test::TempDir;

namespace {

// A reader of the Desktop Entry format written from its rules, independent of the writer:
// 1. the file is lines of "[Group]", comments, blanks and "Key=Value", with no control
//    characters in a value;
// 2. a string value decodes \s \n \t \r and \\;
// 3. Exec= splits into arguments at spaces; an argument with a reserved character must be
//    enclosed in double quotes, inside which only \" \` \$ and \\ are escapes;
// 4. in every argument %% is a literal %, and any other % starts a field code.
// Returns the arguments of Exec=, or nothing when any rule is broken.
std::optional<std::vector<std::string>> execArguments(const std::string& file)
{
    std::optional<std::string> value;
    size_t start = 0;
    while (start < file.size()) {
        const size_t end = file.find('\n', start);
        if (end == std::string::npos) {
            return std::nullopt; // every line ends with a line break
        }
        const std::string line = file.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#' || line[0] == '[') {
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            return std::nullopt;
        }
        for (const char c : line) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                return std::nullopt;
            }
        }
        if (line.substr(0, equals) == "Exec") {
            if (value) {
                return std::nullopt; // one Exec key
            }
            value = line.substr(equals + 1);
        }
    }
    if (!value) {
        return std::nullopt;
    }

    std::string unescaped;
    for (size_t i = 0; i < value->size(); ++i) {
        if ((*value)[i] != '\\') {
            unescaped.push_back((*value)[i]);
            continue;
        }
        if (++i == value->size()) {
            return std::nullopt;
        }
        switch ((*value)[i]) {
        case 's':
            unescaped.push_back(' ');
            break;
        case 'n':
            unescaped.push_back('\n');
            break;
        case 't':
            unescaped.push_back('\t');
            break;
        case 'r':
            unescaped.push_back('\r');
            break;
        case '\\':
            unescaped.push_back('\\');
            break;
        default:
            return std::nullopt;
        }
    }

    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::vector<std::string> arguments;
    size_t i = 0;
    while (i < unescaped.size()) {
        if (unescaped[i] == ' ') {
            ++i;
            continue;
        }
        std::string argument;
        if (unescaped[i] == '"') {
            ++i;
            for (;;) {
                if (i == unescaped.size()) {
                    return std::nullopt; // unclosed quote
                }
                const char c = unescaped[i++];
                if (c == '"') {
                    break;
                }
                if (c == '\\') {
                    if (i == unescaped.size()
                        || std::string_view("\"`$\\").find(unescaped[i]) == std::string_view::npos) {
                        return std::nullopt;
                    }
                    argument.push_back(unescaped[i++]);
                    continue;
                }
                if (c == '`' || c == '$') {
                    return std::nullopt; // must be escaped inside quotes
                }
                argument.push_back(c);
            }
            if (i < unescaped.size() && unescaped[i] != ' ') {
                return std::nullopt;
            }
        } else {
            while (i < unescaped.size() && unescaped[i] != ' ') {
                if (reserved.find(unescaped[i]) != std::string_view::npos) {
                    return std::nullopt; // reserved character outside quotes
                }
                argument.push_back(unescaped[i++]);
            }
        }
        std::string expanded;
        for (size_t k = 0; k < argument.size(); ++k) {
            if (argument[k] == '%') {
                if (k + 1 == argument.size() || argument[k + 1] != '%') {
                    return std::nullopt; // a field code: the path would be changed by the launcher
                }
                ++k;
            }
            expanded.push_back(argument[k]);
        }
        arguments.push_back(expanded);
    }
    return arguments;
}

} // namespace

TEST(AutostartEntry, ExecGivesBackThePathByTheDesktopEntryRules)
{
    const std::string paths[] = {
        "/opt/trel/bin/trelgridmanage",
        "/opt/100%/bin/trelgridmanage",
        "/opt/%f %%u/trelgridmanage",
        "/opt/my apps/bin/trelgridmanage",
        "/opt/it's \"quoted\"/trelgridmanage",
        "/opt/$HOME/`id`/trelgridmanage",
        "/opt/back\\slash\\n/trelgridmanage",
        "/opt/a=b;c&d|e>f<g~h*i?j#k(l)/trelgridmanage",
        "/opt/岚拓网格/bin/trelgridmanage",
    };
    for (const auto& path : paths) {
        TempDir dir;
        ASSERT_TRUE(trel::platform::writeAutostartEntry(dir.path(), path)) << path;
        const std::string file = readFile(trel::platform::autostartEntryPath(dir.path()));
        const auto arguments = execArguments(file);
        ASSERT_TRUE(arguments.has_value()) << path << "\n" << file;
        EXPECT_EQ(*arguments, std::vector<std::string> {path}) << file;
    }
}

TEST(AutostartEntry, PathThatCannotBeWrittenIsRefusedWithTheAutostartError)
{
    const std::string paths[] = {
        "/opt/new\nline/trelgridmanage",
        "/opt/tab\there/trelgridmanage",
        "/opt/cr\r/trelgridmanage",
        "/opt/del\x7f/trelgridmanage",
        "/opt/latin1-\xe9t\xe9/trelgridmanage",
        "/opt/cut-\xe5\xb2/trelgridmanage",
    };
    for (const auto& path : paths) {
        TempDir dir;
        auto appPaths = trel::AppPaths::forExecutable(path, dir.path());
        appPaths.autostartFolder = dir.path();
        try {
            trel::SetRegAutoStart(true, appPaths);
            ADD_FAILURE() << "accepted: " << path;
        } catch (const trel::Error& e) {
            EXPECT_STREQ(e.what(), "Failed to set data for 'trelgridmanage'");
        }
        EXPECT_FALSE(fileExists(trel::platform::autostartEntryPath(dir.path()))) << path;
    }
}
