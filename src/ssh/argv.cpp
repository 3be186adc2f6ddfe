#include "ssh/argv.hpp"

#include <fmt/format.h>

#include "config/local.hpp"
#include "core/log.hpp"
#include "ssh/sh_quote.hpp"

namespace corvane::ssh {

std::vector<std::string> connection_options(const SshInvocation& c) {
    std::vector<std::string> v;
    if (c.port) {
        v.push_back("-p");
        v.push_back(std::to_string(*c.port));
    }
    if (c.identity_file) {
        v.push_back("-i");
        v.push_back(c.identity_file->string());
    }
    v.insert(v.end(), c.extra_args.begin(), c.extra_args.end());
    return v;
}

static Command make(const SshInvocation& c, std::vector<std::string> args, Stdio in, Stdio out, Stdio err) {
    Command cmd(c.program, std::move(args));
    cmd.in = in;
    cmd.out = out;
    cmd.err = err;
    // Only corvane sees the terminal's signals; it ends ssh in order.
    cmd.own_process_group = true;
    run_as_invoking_user(cmd, c.user);
    return cmd;
}

static void append(std::vector<std::string>& v, const std::vector<std::string>& more) {
    v.insert(v.end(), more.begin(), more.end());
}

Command config_query_command(const SshInvocation& c) {
    std::vector<std::string> a{"-G"};
    append(a, connection_options(c));
    a.push_back(c.host);
    return make(c, std::move(a), Stdio::inherit, Stdio::pipe, Stdio::pipe);
}

// Keepalives of the master: a silent path loss ends it after interval x
// count to interval x (count + 1) seconds. With reconnect on, the loss must
// be noticed within 20 s (4 s x 3: 12 to 16 s, plus the once-a-second child
// check); otherwise a long blip is ridden out.
constexpr int kAliveInterval = 15;
constexpr int kAliveIntervalReconnect = 4;
constexpr int kAliveCount = 3;

Command master_command(const SshInvocation& c, const path& socket) {
    const int interval = c.reconnect ? kAliveIntervalReconnect : kAliveInterval;
    std::vector<std::string> a{"-M", "-S", socket.string(), "-N", "-T",
                               "-o", "ExitOnForwardFailure=yes",
                               "-o", fmt::format("ServerAliveInterval={}", interval),
                               "-o", fmt::format("ServerAliveCountMax={}", kAliveCount)};
    append(a, c.destination_options);
    append(a, connection_options(c));
    // After the user's own arguments: ssh takes the first value of an
    // option, so an UpdateHostKeys there wins.
    if (c.ssh_dir_read_only) append(a, {"-o", "UpdateHostKeys=no"});
    if (c.connect_timeout) append(a, {"-o", fmt::format("ConnectTimeout={}", *c.connect_timeout)});
    a.push_back(c.host);
    return make(c, std::move(a), Stdio::inherit, Stdio::null, Stdio::pipe);
}

Command master_check_command(const SshInvocation& c, const path& socket) {
    return make(c, {"-S", socket.string(), "-O", "check", c.host}, Stdio::inherit, Stdio::pipe, Stdio::pipe);
}

std::string any_shell_word(std::string_view text) {
    std::string out = "exec sh -c '";
    for (char ch : text) {
        // Outside the quotes, where a backslash escapes the next character
        // alike in every one of these shells.
        if (ch == '\'') out += "'\\''";
        else if (ch == '\\') out += "'\\\\'";
        else if (ch == '!') out += "'\\!'";
        else out += ch;
    }
    out += '\'';
    return out;
}

static std::vector<std::string> remote_args(const SshInvocation& c, const path& socket, const std::string& text) {
    std::vector<std::string> a{"-S", socket.string(), "-T"};
    append(a, connection_options(c));
    a.push_back(c.host);
    a.push_back(any_shell_word(text));
    return a;
}

Command remote_command_command(const SshInvocation& c, const path& socket, const std::string& text) {
    return make(c, remote_args(c, socket, text), Stdio::null, Stdio::pipe, Stdio::pipe);
}

Command helper_upload_command(const SshInvocation& c, const path& socket, const std::string& text) {
    return make(c, remote_args(c, socket, text), Stdio::pipe, Stdio::null, Stdio::inherit);
}

Command helper_start_command(const SshInvocation& c, const path& socket, const std::string& text) {
    return make(c, remote_args(c, socket, text), Stdio::pipe, Stdio::pipe, Stdio::inherit);
}

std::string forward_spec(uint16_t local_port, uint16_t helper_port) {
    return fmt::format("127.0.0.1:{}:127.0.0.1:{}", local_port, helper_port);
}

Command forward_command(const SshInvocation& c, const path& socket, uint16_t local_port, uint16_t helper_port) {
    std::vector<std::string> a{"-S", socket.string(), "-N", "-T", "-o", "ExitOnForwardFailure=yes",
                               "-L", forward_spec(local_port, helper_port)};
    append(a, connection_options(c));
    a.push_back(c.host);
    return make(c, std::move(a), Stdio::null, Stdio::null, Stdio::inherit);
}

Command forward_cancel_command(const SshInvocation& c, const path& socket, uint16_t local_port, uint16_t helper_port) {
    return make(c, {"-S", socket.string(), "-O", "cancel", "-L", forward_spec(local_port, helper_port), c.host},
                Stdio::null, Stdio::pipe, Stdio::pipe);
}

// The helpers' environment: their log level, and NO_COLOR when the
// client's own lines are plain (their standard error is never a terminal,
// so they cannot tell for themselves).
static std::string helper_env(const std::string& log_level) {
    return fmt::format("{}{}CORVANE_LOG={}", log::colour_enabled() ? "" : "NO_COLOR=1 ",
                       log::journal_enabled() ? fmt::format("{}=1 ", log::kJournalRelayVariable) : "",
                       sh_quote(log_level));
}

// `p=PATH; <check>; exec env CORVANE_LOG=LEVEL "$p" ARGS`. The check reads
// `ls -nd`: the mode must be a regular file's with no group or other write
// bit (no ACL marker "+"), and the owner the login user's uid.
static std::string checked_exec_text(const std::string& log_level, const std::string& path, std::string_view args) {
    return fmt::format(
        "p={}; set -f; set -- $(ls -nd -- \"$p\" 2>/dev/null); "
        "case \"$1\" in -????[!w]??[!w]? | -????[!w]??[!w]?.) ;; *) false ;; esac && [ \"$3\" = \"$(id -u)\" ] || "
        "{{ printf '%s ERROR corvane::helper: refusing to run %s: not a regular file owned by %s that group and "
        "others cannot write\\n' \"$(date -u +%Y-%m-%dT%H:%M:%S.000000Z 2>/dev/null)\" \"$p\" \"$(id -un)\" >&2; "
        "exit {}; }}; "
        "exec env {} \"$p\" {}",
        sh_quote_path(path), kHelperRefusedStatus, helper_env(log_level), args);
}

std::string helper_socks_text(const std::string& log_level, const std::string& remote_helper_path) {
    return checked_exec_text(log_level, remote_helper_path, "helper socks --listen 127.0.0.1:0 --secret-on-stdin");
}

std::string udp_gateway_text(const std::string& log_level, const std::string& remote_helper_path,
                             uint32_t max_flows, uint32_t streams) {
    return checked_exec_text(log_level, remote_helper_path,
                             fmt::format("helper udp --max-flows {} --streams {}", max_flows, streams));
}

std::string helper_digest_text(const std::string& p) {
    return fmt::format("command -v gzip >/dev/null 2>&1 && echo {}; sha256sum -- {} 2>/dev/null || true", kGzipWord,
                       sh_quote_path(p));
}

std::string helper_arch_digest_text(const std::string& p) {
    return fmt::format("{}; {}", kArchText, helper_digest_text(p));
}

std::string when_current_text(const std::string& p, std::string_view digest, const std::string& start_text,
                              const std::vector<std::string_view>& archs) {
    // Asked only of a file with the digest (so that the report of a stale
    // one stays the only reader of uname's output): another architecture
    // empties the digest words, and the file reads as stale.
    std::string arch_check;
    if (!archs.empty()) {
        std::string names;
        for (std::string_view a : archs) names += fmt::format("{}{}", names.empty() ? "" : "|", sh_quote(a));
        arch_check = fmt::format("[ \"${{1:-}}\" != {} ] || case \"$(uname -m)\" in {}) ;; *) set -- ;; esac; ",
                                 sh_quote(digest), names);
    }
    // The file on standard input: sha256sum then prints no name, which it
    // would escape (a leading "\\") for names with a backslash or newline.
    return fmt::format(
        "set -f; set -- $(sha256sum 2>/dev/null <{}); {}if [ \"${{1:-}}\" != {} ]; then echo {}; {}; exit 0; fi; {}",
        sh_quote_path(p), arch_check, sh_quote(digest), kHelperStaleWord, helper_arch_digest_text(p), start_text);
}

// `writer` turns the upload's standard input into the file's bytes.
static std::string upload_text(const std::string& p, std::string_view unique, std::string_view writer) {
    return fmt::format(
        "p={}; t=\"$p.new.{}\"; mkdir -p -- \"$(dirname -- \"$p\")\" && set -C && {} > \"$t\" && chmod 700 \"$t\" && "
        "mv -f -- \"$t\" \"$p\" || {{ rm -f -- \"$t\"; exit 1; }}",
        sh_quote_path(p), unique, writer);
}

std::string helper_upload_text(const std::string& p, std::string_view unique) { return upload_text(p, unique, "cat"); }

std::string helper_gzip_upload_text(const std::string& p, std::string_view unique) {
    return upload_text(p, unique, "gzip -dc");
}

Command ssh_probe_ipv6_command(const SshInvocation& c, const SshMaster& master) {
    return make(c, remote_args(c, master.control_socket, kProbeIpv6Text), Stdio::null, Stdio::null, Stdio::null);
}

Command ssh_udp_gateway_command(const SshInvocation& c, const SshMaster& master, const std::string& remote_helper_path) {
    return make(c,
                remote_args(c, master.control_socket,
                            udp_gateway_text(c.helper_log_level, remote_helper_path, c.udp_max_flows, c.udp_streams)),
                Stdio::pipe,
                Stdio::pipe, Stdio::inherit);
}

}  // namespace corvane::ssh
