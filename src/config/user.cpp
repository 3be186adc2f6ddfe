// The invoking user: who started the program, also when it runs as root
// through sudo or pkexec, and the password database it is looked up in.
#include <unistd.h>

#include <cstdlib>

#include <chrono>

#include "config/config.hpp"
#include "config/parse.hpp"
#include "core/error.hpp"
#include "core/file.hpp"
#include "core/process.hpp"

namespace corvane {

namespace {

// Calls `take` with each line of `text`, without its line feed (or CR LF).
template <typename Take>
void for_each_line(std::string_view text, Take take) {
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(start, nl - start);
        start = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        take(line);
    }
}

}  // namespace

std::vector<PasswdEntry> parse_passwd(const std::string& text) {
    std::vector<PasswdEntry> out;
    for_each_line(text, [&](std::string_view line) {
        std::vector<std::string_view> fields;
        size_t f = 0;
        for (;;) {
            size_t colon = line.find(':', f);
            fields.push_back(line.substr(f, colon == std::string_view::npos ? std::string_view::npos : colon - f));
            if (colon == std::string_view::npos) break;
            f = colon + 1;
        }
        if (fields.size() < 6) return;
        auto uid = parse_u32(fields[2]);
        auto gid = parse_u32(fields[3]);
        if (!uid || !gid) return;
        out.push_back({std::string(fields[0]), *uid, *gid, std::string(fields[5])});
    });
    return out;
}

std::vector<PasswdEntry> read_passwd() {
    std::string text;
    try {
        text = read_file("/etc/passwd");
    } catch (...) {
        return {};
    }
    if (!valid_utf8(text)) return {};
    return parse_passwd(text);
}

namespace {

// Accounts from LDAP or SSSD are not in /etc/passwd, and this static binary
// has no name-service modules: ask `getent`, within a time limit since a
// directory server may hang.
constexpr std::chrono::seconds kGetentTimeLimit{10};

std::optional<PasswdEntry> getent_passwd(const std::string& key) {
    try {
        Output o = run_output(Command("getent", {"passwd", key}), nullptr,
                              CaptureLimits{kCapturedOutputLimit, kGetentTimeLimit});
        if (!o.status.success() || !valid_utf8(o.out)) return std::nullopt;
        auto entries = parse_passwd(o.out);
        if (!entries.empty()) return entries.front();
    } catch (...) {
        // No getent, or it failed: the account stays unknown.
    }
    return std::nullopt;
}

}  // namespace

namespace {

InvokingUser find_invoking_user(bool honour_run_as) {
    uid_t euid = geteuid();
    if (euid != 0) {
        InvokingUser u;
        auto user = env_utf8("USER");
        u.name = user ? *user : std::to_string(euid);
        const char* home = std::getenv("HOME");
        u.home = home ? home : "/";
        u.uid = euid;
        u.gid = getegid();
        return u;
    }

    // The password file is read at most once per call, and only when needed.
    std::optional<std::vector<PasswdEntry>> db;
    auto entries = [&]() -> const std::vector<PasswdEntry>& {
        if (!db) db = read_passwd();
        return *db;
    };
    auto from = [](const PasswdEntry& e) { return InvokingUser{e.name, e.home, e.uid, e.gid}; };

    if (auto run_as = env_utf8("CORVANE_RUN_AS"); honour_run_as && run_as && !run_as->empty())
        for (auto& e : entries())
            if (e.name == *run_as) return from(e);

    if (const char* p = std::getenv("PKEXEC_UID"))
        if (auto uid = parse_u32(p)) {
            for (auto& e : entries())
                if (e.uid == *uid) return from(e);
            if (auto e = getent_passwd(std::to_string(*uid))) return from(*e);
            throw Error::format("invoking user with uid {} (PKEXEC_UID) is unknown: not in /etc/passwd or the "
                                "name service",
                                *uid);
        }

    const char* su = std::getenv("SUDO_UID");
    const char* sg = std::getenv("SUDO_GID");
    auto sudo_user = env_utf8("SUDO_USER");
    if (su && sg && sudo_user) {
        auto uid = parse_u32(su);
        auto gid = parse_u32(sg);
        if (uid && gid && *uid != 0) {
            for (auto& e : entries())
                if (e.name == *sudo_user) return InvokingUser{e.name, e.home, *uid, *gid};
            if (auto e = getent_passwd(*sudo_user); e && e->name == *sudo_user)
                return InvokingUser{e->name, e->home, *uid, *gid};
            throw Error::format("invoking user {} (SUDO_UID {}) is unknown: not in /etc/passwd or the name service",
                                *sudo_user, *uid);
        }
    }
    return InvokingUser{"root", "/root", 0, 0};
}

}  // namespace

InvokingUser invoking_user() { return find_invoking_user(true); }

InvokingUser calling_user() { return find_invoking_user(false); }

std::optional<GroupEntry> find_group(const std::string& name) {
    auto from_text = [&](const std::string& text) -> std::optional<GroupEntry> {
        for (const GroupEntry& g : parse_group(text))
            if (g.name == name) return g;
        return std::nullopt;
    };
    try {
        std::string text = read_file("/etc/group");
        if (valid_utf8(text))
            if (auto g = from_text(text)) return g;
    } catch (...) {
        // Unreadable: the name service may still know the group.
    }
    try {
        Output o = run_output(Command("getent", {"group", name}), nullptr,
                              CaptureLimits{kCapturedOutputLimit, kGetentTimeLimit});
        if (o.status.success() && valid_utf8(o.out)) return from_text(o.out);
    } catch (...) {
    }
    return std::nullopt;
}

std::vector<GroupEntry> parse_group(const std::string& text) {
    std::vector<GroupEntry> out;
    for_each_line(text, [&](std::string_view line) {
        // name:password:gid:member,member
        size_t a = line.find(':'), b = a == std::string_view::npos ? a : line.find(':', a + 1);
        size_t c = b == std::string_view::npos ? b : line.find(':', b + 1);
        if (c == std::string_view::npos) return;
        auto gid = parse_u32(line.substr(b + 1, c - b - 1));
        if (!gid) return;
        GroupEntry g{std::string(line.substr(0, a)), *gid, {}};
        std::string_view members = line.substr(c + 1);
        while (!members.empty()) {
            size_t comma = members.find(',');
            std::string_view m = members.substr(0, comma);
            if (!m.empty()) g.members.emplace_back(m);
            if (comma == std::string_view::npos) break;
            members.remove_prefix(comma + 1);
        }
        out.push_back(std::move(g));
    });
    return out;
}

std::string expand_tilde(const std::string& value, const InvokingUser& user) {
    if (value == "~") return user.home.string();
    if (value.starts_with("~/")) return (user.home / value.substr(2)).string();
    return value;
}

}  // namespace corvane
