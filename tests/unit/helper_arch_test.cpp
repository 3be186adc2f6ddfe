// Which local helper a server gets: its `uname -m` mapped to an architecture,
// the helper files of other architectures found beside the executable (a
// build tree or an installation), the configured helper winning, and the
// refusal that names the architectures there are helpers for.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.hpp"
#include "config/helpers.hpp"
#include "core/error.hpp"
#include "host_test_support.hpp"
#include "ssh/deploy.hpp"
#include "tunnel/settings.hpp"

using namespace corvane;
namespace fs = std::filesystem;

TEST(HelperArch, ServerNamesMapToTheArchitecturesWeBuild) {
    struct {
        const char* uname;
        const char* arch;  // nullptr: no helper is ever built for it
    } cases[] = {
        {"x86_64", "x86_64"},   {"amd64", "x86_64"},     {"aarch64", "aarch64"}, {"arm64", "aarch64"},
        {"armv7l", "armv7l"},   {"armv8l", "armv7l"},    {"armhf", "armv7l"},    {"riscv64", "riscv64"},
        {"aarch64\n", "aarch64"}, {" armv7l\r\n", "armv7l"},
        // 32-bit x86, ARMv6 (Raspberry Pi 1 and Zero), big-endian ARM and
        // other spellings are not ours; nor is anything but one exact word.
        {"i686", nullptr},      {"armv6l", nullptr},     {"aarch64_be", nullptr}, {"mips64", nullptr},
        {"AARCH64", nullptr},   {"aarch64 x", nullptr},  {"", nullptr},          {"\n", nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.uname << '"');
        const HelperArch* got = helper_arch_for(c.uname);
        if (!c.arch) {
            EXPECT_EQ(got, nullptr) << got->name;
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(got->name, c.arch);
        }
    }
    // Every architecture of the table maps to itself.
    for (const HelperArch& a : kHelperArchs) EXPECT_EQ(helper_arch_for(a.name), &a);
}

TEST(HelperArch, ForeignHelpersBesideABuildTreeOrAnInstallation) {
    testing_support::TempDir tmp;
    // An installation: PREFIX/bin/corvane finds PREFIX/lib/corvane/helpers.
    fs::create_directories(tmp / "usr/bin");
    fs::create_directories(tmp / "usr/lib/corvane/helpers");
    testing_support::write_file(tmp / "usr/lib/corvane/helpers/corvane-aarch64", "a");
    const fs::path installed = tmp / "usr/bin/corvane";
    EXPECT_EQ(find_foreign_helper("aarch64", installed), tmp / "usr/lib/corvane/helpers/corvane-aarch64");
    EXPECT_EQ(find_foreign_helper("armv7l", installed), std::nullopt);
    // A build tree: BUILD/corvane finds BUILD/helpers first.
    fs::create_directories(tmp / "usr/bin/helpers");
    testing_support::write_file(tmp / "usr/bin/helpers/corvane-aarch64", "b");
    EXPECT_EQ(find_foreign_helper("aarch64", installed), tmp / "usr/bin/helpers/corvane-aarch64");
    // A directory of that name is not a helper.
    fs::create_directories(tmp / "usr/lib/corvane/helpers/corvane-riscv64");
    EXPECT_EQ(find_foreign_helper("riscv64", installed), std::nullopt);
    // A bare name has no directory to look in.
    EXPECT_TRUE(helper_dirs("corvane").empty());
}

TEST(HelperChoice, ConfiguredHelperWinsElseTheServersArchitectureChooses) {
    testing_support::TempDir tmp;
    testing_support::write_file(tmp / "mine", "a helper of my own");
    Config config;
    const ssh::LocalHelper native = ssh::first_local_helper(helper_paths(config));
    EXPECT_EQ(native.file, running_executable());
    EXPECT_EQ(native.digest.size(), 64u);

    // A server like the client: the same file, not hashed again.
    for (const char* name : {"x86_64", "amd64\n"}) {
        if (std::string(client_arch) != "x86_64") break;
        ssh::LocalHelper same = ssh::local_helper_for_server(helper_paths(config), name, native);
        EXPECT_EQ(same.file, native.file);
        EXPECT_EQ(same.digest, native.digest);
    }
    // An architecture without a helper: the message names what there is.
    try {
        ssh::local_helper_for_server(helper_paths(config), "mips64", native);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.one_line(), fmt::format("helper architecture mismatch: server mips64, client {}; helpers here are "
                                            "for {}; build the helper for the server or set CORVANE_HELPER_BIN",
                                            client_arch, available_helper_archs_text()));
    }
    // What the server printed is shown quoted unless it is a plain word.
    try {
        ssh::local_helper_for_server(helper_paths(config), "\x1b[2Jx", native);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_NE(e.one_line().find("server \"\\u{1b}[2Jx\", client"), std::string::npos) << e.one_line();
        EXPECT_EQ(e.one_line().find('\x1b'), std::string::npos) << e.one_line();
    }

    // CORVANE_HELPER_BIN: used for every server, its architecture not guessed.
    config.helper_bin = tmp / "mine";
    const ssh::LocalHelper first = ssh::first_local_helper(helper_paths(config));
    EXPECT_EQ(first.file, tmp / "mine");
    EXPECT_EQ(first.digest, ssh::file_sha256_hex(tmp / "mine"));
    for (const char* name : {"mips64", "aarch64", "x86_64"}) {
        ssh::LocalHelper got = ssh::local_helper_for_server(helper_paths(config), name, first);
        EXPECT_EQ(got.file, tmp / "mine") << name;
    }
}

TEST(HelperChoice, TheBuiltHelperOfAnotherArchitecture) {
    // Runs where the build made helpers for other architectures (the cross
    // compilers were installed); they lie beside this test's executable.
    Config config;
    const ssh::LocalHelper native = ssh::first_local_helper(helper_paths(config));
    int found = 0;
    for (const HelperArch& a : kHelperArchs) {
        if (a.name == client_arch) continue;
        auto file = find_foreign_helper(a.name, running_executable());
        if (!file) continue;
        ++found;
        ssh::LocalHelper got =
            ssh::local_helper_for_server(helper_paths(config), a.aliases[0].empty() ? a.name : a.aliases[0],
                                         native);
        EXPECT_EQ(got.file, *file);
        EXPECT_EQ(got.digest, ssh::file_sha256_hex(*file));
        EXPECT_NE(got.digest, native.digest);
    }
    if (found == 0) GTEST_SKIP() << "no helpers for other architectures in this build";
}

TEST(HelperChoice, TheDigestTheServerReported) {
    const std::string hex(64, 'a');
    struct {
        const char* output;
        std::string digest;
    } cases[] = {
        {"", ""},
        {"gzip\n", ""},                              // no file there
        {"gzip\naaaa  /home/u/h\n", "aaaa"},
        {"bbbb  /home/u/h\n", "bbbb"},               // no gzip on the server
    };
    for (auto& c : cases) {
        ssh::ArchDigest found{"aarch64", c.output};
        EXPECT_EQ(ssh::reported_digest(found), c.digest) << c.output;
    }
}
