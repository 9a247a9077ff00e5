/*
 * Builds the two argument strings the server is launched with and splits such a string into words
 * on spaces and tabs, so the leading blank and the double space before webport= yield no empty
 * arguments.
 */
#include "server/CommandLines.h"

namespace trel::server {

std::string startCommandLine(int32_t webport, int32_t port, int32_t webworkcount)
{
    return " run ../app/lua/libs/start.lua  webport=" + std::to_string(webport) + " port=" + std::to_string(port)
        + " webworkcount=" + std::to_string(webworkcount) + " administrator";
}

std::string watchdogCommandLine(int32_t webport, int32_t port)
{
    return " webport=" + std::to_string(webport) + " port=" + std::to_string(port) + " administrator";
}

std::vector<std::string> splitCommandLine(std::string_view commandLine)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (at < commandLine.size()) {
        const size_t begin = commandLine.find_first_not_of(" \t", at);
        if (begin == std::string_view::npos) {
            break;
        }
        // The last word has no blank after it, so find_first_of gives npos and min clamps it: in
        // "a b", "b" begins at 2 and ends at 3.
        const size_t end = std::min(commandLine.find_first_of(" \t", begin), commandLine.size());
        words.emplace_back(commandLine.substr(begin, end - begin));
        at = end;
    }
    return words;
}

} // namespace trel::server
