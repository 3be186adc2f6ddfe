// The configuration table read from a .env file or from a profile (NAME.env
// of the profile directory, with the state directory of its own): any text
// either yields a Config or an Error, never a crash or another exception; a
// profile that loads keeps its state in its own directory unless it names
// one.
//
// Input: one byte of mode (bit 0: read as the profile "fuzz"), then the text.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/profile.hpp"
#include "core/error.hpp"
#include "fuzz_input.hpp"
#include "fuzz_tempdir.hpp"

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

void write(const std::filesystem::path& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool as_profile = data[0] & 1;
    clear_corvane_environment();
    const fuzz::TempDir tmp;
    const auto& dir = tmp.path();
    ConfigOverrides o;
    if (as_profile) {
        ::setenv("CORVANE_PROFILE_DIR", dir.c_str(), 1);
        write(dir / "fuzz.env", data + 1, size - 1);
        o.profile = "fuzz";
    } else {
        write(dir / "env", data + 1, size - 1);
        o.env_file = (dir / "env").string();
    }
    try {
        Config c = load_config(o);
        if (as_profile && fuzz::as_text(data + 1, size - 1).find("CORVANE_STATE_DIR") == std::string_view::npos)
            FUZZ_CHECK(c.state_dir == profile_state_dir("fuzz"));
    } catch (const Error&) {
    }
    return 0;
}
