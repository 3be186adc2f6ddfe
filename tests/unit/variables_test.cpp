// The variable table in the code is the one source: the README's
// configuration table and the man page's ENVIRONMENT section must list
// exactly its variables, with the same defaults. A row added to the code
// (or to a document) without the others fails here, naming what is missing.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "config/config.hpp"
#include "config/variables.hpp"

using namespace corvane;

namespace {

using Defaults = std::map<std::string, std::string>;  // variable -> default text

std::string read_source(const std::string& rel) {
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/" + rel);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Defaults from_table() {
    Defaults d;
    for (const auto& v : configuration_variables()) d[std::string(v.name)] = std::string(v.default_text);
    return d;
}

std::string strip(std::string s, const std::string& chars) {
    std::string out;
    for (char c : s)
        if (chars.find(c) == std::string::npos) out += c;
    return out;
}

// README rows: | `NAME` | default | meaning |, default without backticks.
Defaults from_readme(const std::string& text) {
    Defaults d;
    std::regex row(R"(^\| `((?:CORVANE_|NO_COLOR)[A-Z0-9_]*)` \| ([^|]*) \|)");
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, row)) {
            std::string def = strip(m[2].str(), "`");
            while (!def.empty() && def.back() == ' ') def.pop_back();
            d[m[1].str()] = def;
        }
    }
    return d;
}

// Man page ENVIRONMENT entries: ".B NAME", then text with "Default: X."
// (troff's "\-" read as "-").
Defaults from_man(const std::string& text) {
    Defaults d;
    size_t start = text.find(".SH ENVIRONMENT"), end = text.find("\n.SH ", start + 1) + 1;
    std::string section = std::regex_replace(text.substr(start, end - start), std::regex(R"(\\-)"), "-");
    std::regex entry(R"(\.TP\n\.B ([A-Z0-9_]+)\n[^]*?Default: ([^\n]*)\.\n)");
    for (std::sregex_iterator it(section.begin(), section.end(), entry), e; it != e; ++it)
        d[(*it)[1].str()] = (*it)[2].str();
    return d;
}

void expect_same(const Defaults& table, const Defaults& doc, const std::string& where) {
    for (const auto& [name, def] : table) {
        auto it = doc.find(name);
        if (it == doc.end()) ADD_FAILURE() << where << " lacks " << name;
        else EXPECT_EQ(it->second, def) << where << ": default of " << name;
    }
    for (const auto& [name, def] : doc)
        if (!table.count(name)) ADD_FAILURE() << where << " lists " << name << ", which src/config/variables.cpp lacks";
}

}  // namespace

TEST(Variables, ReadmeAndManPageAgreeWithTheTable) {
    const Defaults table = from_table();
    ASSERT_GT(table.size(), 20u);
    expect_same(table, from_readme(read_source("README.md")), "README.md");
    expect_same(table, from_man(read_source("man/corvane.1.in")), "man/corvane.1.in");
}


// Every variable that load_config reads has its row, so a new setting
// cannot reach the code without reaching the documents.
TEST(Variables, EverySettingThatLoadConfigReadsIsInTheTable) {
    const Defaults table = from_table();
    for (std::string_view name : kConfigVariables)
        EXPECT_TRUE(table.count(std::string(name))) << name << " has no row in src/config/variables.cpp";
}
