// The configuration table read from a .env file: any text either yields a
// Config or an Error, never a crash or another exception.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/error.hpp"
#include "fuzz_input.hpp"

extern char** environ;

using namespace corvane;

namespace {

// Every CORVANE_ variable goes before each run: a .env only sets what is unset.
void clear_corvane_environment() {
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "CORVANE_", 8) == 0) names.emplace_back(*e, std::strcspn(*e, "="));
    for (auto& n : names) ::unsetenv(n.c_str());
}

const std::string& env_path() {
    static const std::string path = [] {
        char tmpl[] = "/tmp/corvane-config-fuzz-XXXXXX";
        int fd = ::mkstemp(tmpl);
        if (fd < 0) std::abort();
        ::close(fd);
        return std::string(tmpl);
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    clear_corvane_environment();
    if (FILE* f = std::fopen(env_path().c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    ConfigOverrides o;
    o.env_file = env_path();
    try {
        load_config(o);
    } catch (const Error&) {
    }
    return 0;
}
