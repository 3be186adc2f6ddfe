#include "config/config.hpp"

#include "core/error.hpp"

namespace corvane {
Config load_config(const ConfigOverrides&) {
    throw Error("configuration loading is not available yet");
}
}  // namespace corvane
