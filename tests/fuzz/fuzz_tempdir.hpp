// A temporary directory for one input, removed with everything in it when
// the input is done: no target leaves files behind (libFuzzer ends its
// process without running exit handlers).
#pragma once

#include <cstdlib>
#include <filesystem>

namespace corvane::fuzz {

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/corvane-fuzz-XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace corvane::fuzz
