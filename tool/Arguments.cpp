/*
 * Sorts a command line into positional arguments and option values in one pass, driven by the
 * caller's option table. The constructor does all the sorting and throws UsageError at the first
 * mistake; value() and number() then only look up what it stored. Values stay text until number()
 * passes them to parseNumber() with the limits of that use.
 */
#include "Arguments.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace pcxtool {

Arguments::Arguments(const std::vector<std::string>& args, const std::vector<OptionDef>& options) {
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty argument and a lone "-" are positional too, so "-" can stand for a standard
        // stream.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-' || arg == "-") {
            positional_.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg[1] != '-') {
            if (arg == "-h") {
                values_["help"] = "";
                continue;
            }
            // -0: --null, for the commands that take it (elsewhere a page, as below).
            if (arg == "-0" && std::any_of(options.begin(), options.end(),
                                           [](const OptionDef& option) { return option.name == "null"; })) {
                values_["null"] = "";
                continue;
            }
            // A negative number is a positional argument (a page, say); anything else is a mistake.
            if (arg.find_first_not_of("0123456789", 1) == std::string::npos) {
                positional_.push_back(arg);
                continue;
            }
            throw UsageError("unknown option " + arg);
        }
        std::string name = arg.substr(2);
        std::optional<std::string> inlineValue;
        // Only the first '=' splits: "--name=a=b" gives the value "a=b", and "--name=" an empty
        // one.
        if (size_t eq = name.find('='); eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const OptionDef* option = nullptr;
        for (const OptionDef& defined : options)
            if (defined.name == name) option = &defined;
        if (option == nullptr) throw UsageError("unknown option --" + name);
        if (!option->takesValue) {
            if (inlineValue) throw UsageError("--" + name + " takes no value");
            // The empty text only marks the flag as present; repeating a flag changes nothing.
            values_[name] = "";
            continue;
        }
        // A value given twice would leave one of them unused without a word.
        if (values_.count(name) != 0) throw UsageError("--" + name + " is given more than once");
        if (inlineValue) {
            values_[name] = *inlineValue;
        } else {
            if (i + 1 >= args.size()) throw UsageError("--" + name + " needs a value");
            // Takes the next argument whatever it looks like, even "--" or "-5", and skips it in
            // the loop.
            values_[name] = args[++i];
        }
    }
}

std::optional<std::string> Arguments::value(const std::string& name) const {
    auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

std::optional<int64_t> Arguments::number(const std::string& name, int64_t low, int64_t high) const {
    std::optional<std::string> text = value(name);
    if (!text) return std::nullopt;
    return parseNumber(*text, "--" + name, low, high);
}

int64_t parseNumber(const std::string& text, const std::string& what, int64_t low, int64_t high) {
    char* end = nullptr;
    // strtoll sets errno only on failure, so an old ERANGE would reject a good number.
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    // For "12x", end stops at the 'x'. Empty text needs its own test, since end then points at the
    // terminator as it does after a full number.
    if (text.empty() || end == nullptr || *end != '\0' || errno == ERANGE || value < low || value > high)
        throw UsageError(what + " must be a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not '" + text + "'");
    return value;
}

}  // namespace pcxtool
