// The person on whose behalf ssh runs, resolved once by load_config
// (Config::user); what the layers above take instead of the whole Config.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace corvane {

struct InvokingUser {
    std::string name;
    std::filesystem::path home;
    uint32_t uid = 0;
    uint32_t gid = 0;
};

struct PasswdEntry {
    std::string name;
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string home;
};

}  // namespace corvane
