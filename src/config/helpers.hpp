// The helper executables this program can deploy, one per server
// architecture: the running executable for servers like the client, and
// helper-only builds for the others, chosen by the server's `uname -m`.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The architecture this program is built for, as `uname -m` spells it.
#if defined(__x86_64__)
inline constexpr const char* client_arch = "x86_64";
#elif defined(__aarch64__)
inline constexpr const char* client_arch = "aarch64";
#elif defined(__arm__)
inline constexpr const char* client_arch = "armv7l";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr const char* client_arch = "riscv64";
#else
inline constexpr const char* client_arch = "unknown";
#endif

// A server architecture that helpers are built for: its name as Linux's
// `uname -m` prints it, and the other names that servers of the same
// instruction set report (the BSD and Debian spellings; "armv8l" is a 32-bit
// userland on a 64-bit ARM kernel, which runs armv7 code).
struct HelperArch {
    std::string_view name;
    std::array<std::string_view, 3> aliases;
};
inline constexpr std::array<HelperArch, 4> kHelperArchs{{
    {"x86_64", {"amd64"}},
    {"aarch64", {"arm64"}},
    {"armv7l", {"armv8l", "armhf"}},
    {"riscv64", {}},
}};

// The architecture for a server's `uname -m` output (surrounding white space
// ignored, exact comparison otherwise); nullptr for one helpers are never
// built for (armv6l, i686, mips, ...).
const HelperArch* helper_arch_for(std::string_view uname);

// "corvane-ARCH": the file name of the helper for ARCH in a helper directory.
std::string helper_file_name(std::string_view arch);

// Where helpers for other architectures lie beside the executable `exe`, in
// the order searched: EXE_DIR/helpers (a build tree), then
// EXE_DIR/../lib/corvane/helpers (an installation under any prefix:
// /usr/bin/corvane finds /usr/lib/corvane/helpers).
std::vector<std::filesystem::path> helper_dirs(const std::filesystem::path& exe);

// The helper file for an architecture other than client_arch, if one of
// helper_dirs(exe) holds it.
std::optional<std::filesystem::path> find_foreign_helper(std::string_view arch, const std::filesystem::path& exe);

// The path of the running executable (empty when the system cannot say).
std::filesystem::path running_executable();

// The architectures this installation has a helper for: client_arch (the
// executable itself) first, then those found beside it, in table order.
std::vector<std::string> available_helper_archs();

// available_helper_archs() joined by ", ".
std::string available_helper_archs_text();

}  // namespace corvane
