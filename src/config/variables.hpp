// The variables a user sets, with their defaults and meanings: the one list
// that `corvane help`, the README and the man page are checked against
// (tests/unit/variables_test.cpp compares them), so a new setting is added
// here first and the test names every place that still lacks it.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace corvane {

struct VariableDoc {
    std::string_view name;
    std::string_view default_text;  // as the documents show it, without markup
    std::string_view meaning;
};

// Every setting of the configuration, in the order of load_config, then the
// variables read elsewhere that a user may set.
std::span<const VariableDoc> configuration_variables();

// The table as plain text for help: one "NAME  default  meaning" line each.
std::string variables_help_text();

}  // namespace corvane
