// The helper executables for each server architecture.
#include "config/helpers.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/printable.hpp"

namespace corvane {

namespace fs = std::filesystem;

const HelperArch* helper_arch_for(std::string_view uname) {
    const std::string_view word = trim(uname);
    if (word.empty()) return nullptr;
    for (const HelperArch& a : kHelperArchs) {
        if (a.name == word) return &a;
        for (std::string_view alias : a.aliases)
            if (!alias.empty() && alias == word) return &a;
    }
    return nullptr;
}

std::string helper_file_name(std::string_view arch) { return fmt::format("corvane-{}", arch); }

std::vector<fs::path> helper_dirs(const fs::path& exe) {
    const fs::path dir = exe.parent_path();
    if (dir.empty()) return {};
    return {dir / "helpers", dir.parent_path() / "lib" / "corvane" / "helpers"};
}

std::optional<fs::path> find_foreign_helper(std::string_view arch, const fs::path& exe) {
    for (const fs::path& dir : helper_dirs(exe)) {
        const fs::path file = dir / helper_file_name(arch);
        std::error_code ec;
        if (fs::is_regular_file(file, ec)) return file;
    }
    return std::nullopt;
}

fs::path running_executable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
}

std::vector<std::string> available_helper_archs() {
    std::vector<std::string> archs{client_arch};
    const fs::path exe = running_executable();
    if (exe.empty()) return archs;
    for (const HelperArch& a : kHelperArchs)
        if (a.name != client_arch && find_foreign_helper(a.name, exe)) archs.emplace_back(a.name);
    return archs;
}

std::string available_helper_archs_text() { return fmt::format("{}", fmt::join(available_helper_archs(), ", ")); }

}  // namespace corvane
