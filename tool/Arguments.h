// Command-line parsing: positional arguments and --options, in any order.
#ifndef PCXTOOL_ARGUMENTS_H
#define PCXTOOL_ARGUMENTS_H

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "RequestError.h"

namespace pcxtool {

// A mistake in the command line, or a request the conversion cannot carry
// out as asked; reported with a pointer to --help.
using UsageError = pcxhost::RequestError;

struct OptionDef {
    std::string name;  // without the leading dashes
    bool takesValue;
};

class Arguments {
   public:
    // Accepts --name VALUE and --name=VALUE; "--" ends the options.
    Arguments(const std::vector<std::string>& args, const std::vector<OptionDef>& options);

    const std::vector<std::string>& positional() const { return positional_; }
    bool has(const std::string& name) const { return values_.count(name) != 0; }
    std::optional<std::string> value(const std::string& name) const;
    // The option's value as a whole number within [low, high].
    std::optional<int64_t> number(const std::string& name, int64_t low, int64_t high) const;

   private:
    std::vector<std::string> positional_;
    std::map<std::string, std::string> values_;
};

// A whole number within [low, high], or a UsageError naming what it is for.
int64_t parseNumber(const std::string& text, const std::string& what, int64_t low, int64_t high);

}  // namespace pcxtool

#endif  // PCXTOOL_ARGUMENTS_H
