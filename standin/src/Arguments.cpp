/*
 * Turns the manager's command-line words into an Arguments record. An optional leading "run
 * <script>" pair comes first, then key=value options read as bounded whole numbers, plus the bare
 * "administrator" flag. Any other word, or a bad number, throws ArgumentError quoting the whole
 * argument.
 */
#include "Arguments.h"

#include <charconv>

namespace trelnode {

namespace {

int number(const std::string& arg, size_t valueStart, int min, int max)
{
    const char* begin = arg.data() + valueStart;
    const char* end = arg.data() + arg.size();
    int value = 0;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    // Rejects an empty value ("port="), trailing text ("port=80x"), a '+' sign, int overflow and
    // out-of-range numbers. from_chars does accept '-', so "port=-5" parses to -5 and then fails
    // the minimum of 1.
    if (begin == end || ec != std::errc() || ptr != end || value < min || value > max) {
        throw ArgumentError("bad value in \"" + arg + "\": expected a whole number from " + std::to_string(min) + " to "
                            + std::to_string(max));
    }
    return value;
}

bool startsWith(const std::string& s, const char* prefix)
{
    return s.rfind(prefix, 0) == 0;
}

} // namespace

Arguments parseArguments(const std::vector<std::string>& args)
{
    Arguments result;
    size_t i = 0;
    if (!args.empty() && args[0] == "run") {
        if (args.size() < 2 || args[1].empty()) {
            throw ArgumentError("\"run\" must be followed by the start script");
        }
        result.script = args[1];
        i = 2;
    }
    // A repeated option simply overwrites the earlier value. A "run" anywhere but first falls
    // through to the unknown-argument error.
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "administrator") {
            result.administrator = true;
        } else if (startsWith(arg, "webport=")) {
            // The offset is the prefix length: "webport=" has 8 characters, so "webport=8080"
            // yields 8080. "webport=..." never starts with "port=", so the two checks cannot
            // shadow each other.
            result.webport = number(arg, 8, 1, 65535);
        } else if (startsWith(arg, "port=")) {
            result.port = number(arg, 5, 1, 65535);
        } else if (startsWith(arg, "webworkcount=")) {
            result.webworkcount = number(arg, 13, 1, 1000000);
        } else {
            throw ArgumentError("unknown argument \"" + arg + "\"");
        }
    }
    return result;
}

} // namespace trelnode
