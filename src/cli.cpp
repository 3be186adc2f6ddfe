#include "cli.hpp"

#include <algorithm>
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "config/helpers.hpp"
#include "config/variables.hpp"

namespace corvane {

namespace {

constexpr const char* kEnvFileHelp = "Path to .env (default: ./.env, then ~/.config/corvane/.env)";
constexpr const char* kProfileHelp = "Read /etc/corvane/NAME.env instead of a .env file; state in /run/corvane/NAME";
constexpr const char* kHelpCommandHelp = "Print this message or the help of the given subcommand(s)";

// Every option takes one value and may be given once.
template <typename F>
CLI::Option* add_value(CLI::App* cmd, const std::string& name, F store, const std::string& help,
                       const std::string& value_name) {
    return cmd->add_option_function<std::string>(name, std::move(store), help)
        ->type_name(value_name)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// --env-file PATH and --profile NAME: two ways to name the one .env file.
// A bare NAME after the command is short for --profile NAME (as with
// wg-quick's `up wg0`).
void add_env_file(CLI::App* cmd, std::optional<std::filesystem::path>& env_file,
                  std::optional<std::string>& profile, bool name_word = true) {
    auto* file = add_value(cmd, "--env-file", [&env_file](const std::string& v) { env_file = v; }, kEnvFileHelp,
                           "PATH");
    auto* named = add_value(cmd, "--profile", [&profile](const std::string& v) { profile = v; }, kProfileHelp, "NAME")
        ->excludes(file);
    if (name_word)
        cmd->add_option_function<std::string>("name", [&profile](const std::string& v) { profile = v; },
                                              "Short for --profile NAME")
            ->type_name("NAME")
            ->excludes(file)
            ->excludes(named);
}

CLI::Validator socket_addr_validator() {
    return CLI::Validator(
        [](std::string& v) -> std::string {
            return parse_socket_addr(v) ? std::string() : std::string(kBadSocketAddrReason);
        },
        "", "");
}

void add_up_args(CLI::App* cmd, UpArgs& a, bool name_word) {
    add_env_file(cmd, a.env_file, a.profile, name_word);
    add_value(cmd, "--host", [&a](const std::string& v) { a.host = v; }, "Override CORVANE_HOST",
              "USER@HOST");
    add_value(cmd, "--socks", [&a](const std::string& v) { a.socks = parse_socket_addr(v); },
              "Use an existing SOCKS5 proxy instead of spawning ssh", "IP:PORT")
        ->check(socket_addr_validator());
    add_value(cmd, "--log", [&a](const std::string& v) { a.log = v; }, "Override CORVANE_LOG",
              "LEVEL");
    cmd->footer("Settings (environment, or the .env file):\n" + variables_help_text());
}

// "corvane", "corvane helper", "corvane helper socks".
std::string path_name(const CLI::App* level) {
    std::string name = level->get_name();
    for (const CLI::App* p = level->get_parent(); p; p = p->get_parent()) name = p->get_name() + " " + name;
    return name;
}

// The help of exactly this level (CLI::App::help would delegate to a parsed
// subcommand, which is wrong for "help" and for errors).
std::string help_text(const CLI::App* level) {
    return level->get_formatter()->make_help(level, path_name(level), CLI::AppFormatMode::Normal);
}

std::string usage_text(const CLI::App* level) {
    auto f = std::dynamic_pointer_cast<CLI::Formatter>(level->get_formatter());
    return f ? f->make_usage(level, path_name(level)) : std::string();
}

// A usage error: the parser's message, the usage line of the level it
// concerns and a hint, on standard error; status 2.
ParseResult usage_error(const CLI::App* level, const std::string& message) {
    std::cerr << "error: " << message << "\n\n"
              << usage_text(level) << "\nFor more information, try '--help'.\n";
    return {std::nullopt, 2};
}

// No command at a level that needs one: that level's help on standard
// error, status 2.
ParseResult no_command(const CLI::App* level) {
    std::cerr << help_text(level);
    return {std::nullopt, 2};
}

// The deepest subcommand that was parsed, starting at `app`.
CLI::App* deepest_parsed(CLI::App* app) {
    CLI::App* level = app;
    for (;;) {
        auto subs = level->get_subcommands();
        if (subs.empty()) return level;
        level = subs.front();
    }
}

}  // namespace

ParseResult parse_command_line(const std::vector<std::string>& args) {
    CLI::App app(
        "VPN through an SSH login: a TUN device whose TCP and UDP travel over ssh to a helper that corvane "
        "uploads to the server",
        "corvane");
    app.set_version_flag("-V,--version", "corvane " CORVANE_VERSION);
    app.require_subcommand(1);
    app.set_help_all_flag("", "");

    UpArgs up_args, check_args;
    DownArgs down_args;
    StatusArgs status_args;
    SocksArgs socks_args;

    auto* up = app.add_subcommand("up", "Bring the tunnel up in the foreground");
    add_up_args(up, up_args, true);
    auto* check = app.add_subcommand(
        "ssh-check", "Start master + helper + ssh -L, verify SOCKS5 and exit (diagnostics)");
    add_up_args(check, check_args, false);
    auto* down = app.add_subcommand("down", "Stop the running instance and restore DNS from its state file");
    add_env_file(down, down_args.env_file, down_args.profile);
    down->add_flag("--all", down_args.all, "Stop every running instance (default and profiles)")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->disable_flag_override();
    down->add_flag("--restore-dns", down_args.restore_dns,
                   "Restore DNS even if the running process could not (default: always)")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->disable_flag_override();
    auto* status = app.add_subcommand("status", "Show every running instance (or the one named)");
    add_env_file(status, status_args.env_file, status_args.profile);
    status->add_flag("-v,--verbose", status_args.verbose,
                     "Per instance: state, server, mode, uptime, bytes, connections, flows, reconnects, last loss")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->disable_flag_override();
    status->add_flag("--json", status_args.json, "The same as -v, as JSON")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->disable_flag_override();
    auto* helper = app.add_subcommand("helper", "Server-side helper (runs on the SSH host)");
    helper->require_subcommand(1);
    auto* hsocks = helper->add_subcommand("socks", "SOCKS5 server on loopback (CONNECT only)");
    add_value(hsocks, "--listen", [&](const std::string& v) { socks_args.listen = *parse_socket_addr(v); },
              "Listen address; must be loopback", "IP:PORT")
        ->default_str("127.0.0.1:0")
        ->check(socket_addr_validator());
    hsocks->add_flag("--secret-on-stdin", socks_args.secret_on_stdin,
                     "Read a secret line from standard input first and require it from every client "
                     "(username/password authentication)")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->disable_flag_override();
    auto* hudp = helper->add_subcommand("udp", "UDP-over-TCP gateway on stdin/stdout");
    UdpArgs udp_args;
    add_value(hudp, "--max-flows", [&](const std::string& v) { udp_args.max_flows = std::stoul(v); },
              "At most this many UDP flows; the least recently used beyond that are closed", "N")
        ->default_str("4096")
        ->check(CLI::Range(1, 65535));
    add_value(hudp, "--streams", [&](const std::string& v) { udp_args.streams = std::stoul(v); },
              "This gateway is one of N of the same tunnel: it takes 1/N of its share of the server's ports", "N")
        ->default_str("1")
        ->check(CLI::Range(1, 255));

    // "help [COMMAND...]" at every level that has subcommands.
    std::vector<std::string> help_path, helper_help_path;
    auto* help = app.add_subcommand("help", kHelpCommandHelp);
    help->add_option("command", help_path, "The subcommand whose help to print")->type_name("COMMAND");
    auto* helper_help = helper->add_subcommand("help", kHelpCommandHelp);
    helper_help->add_option("command", helper_help_path, "The subcommand whose help to print")
        ->type_name("COMMAND");

    if (args.size() <= 1) return no_command(&app);

    std::vector<const char*> argv;
    for (auto& a : args) argv.push_back(a.c_str());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp&) {
        std::cout << help_text(deepest_parsed(&app));
        return {std::nullopt, 0};
    } catch (const CLI::CallForVersion&) {
        std::cout << "corvane " CORVANE_VERSION " (helpers: " << available_helper_archs_text() << ")\n";
        return {std::nullopt, 0};
    } catch (const CLI::RequiredError& e) {
        // A missing subcommand is reported before left-over words, so an
        // unknown command name shows up here as well.
        CLI::App* level = deepest_parsed(&app);
        auto rest = level->remaining();
        if (!rest.empty()) return usage_error(level, "unrecognized subcommand '" + rest.front() + "'");
        if (level == &app || level == helper) return no_command(level);
        return usage_error(level, e.what());
    } catch (const CLI::ArgumentMismatch& e) {
        CLI::App* level = deepest_parsed(&app);
        for (const CLI::Option* opt : level->get_options())
            if (opt->count() > 1)
                return usage_error(level, "the argument '" + opt->get_name() + "' cannot be used multiple times");
        return usage_error(level, e.what());
    } catch (const CLI::ExtrasError&) {
        // Name the left-over argument that comes first on the command line.
        auto rest = app.remaining(true);
        std::string first = rest.empty() ? std::string() : rest.front();
        for (size_t i = args.size(); i-- > 1;)
            if (std::find(rest.begin(), rest.end(), args[i]) != rest.end()) first = args[i];
        return usage_error(deepest_parsed(&app), "unexpected argument '" + first + "'");
    } catch (const CLI::ParseError& e) {
        return usage_error(deepest_parsed(&app), e.what());
    }

    auto show_help = [](CLI::App* level, const std::vector<std::string>& path) -> ParseResult {
        for (auto& name : path) {
            CLI::App* next = nullptr;
            try {
                next = level->get_subcommand(name);
            } catch (const CLI::OptionNotFound&) {
            }
            if (!next) return usage_error(level, "unrecognized subcommand '" + name + "'");
            level = next;
        }
        std::cout << help_text(level);
        return {std::nullopt, 0};
    };
    if (help->parsed()) return show_help(&app, help_path);
    if (helper_help->parsed()) return show_help(helper, helper_help_path);
    if (up->parsed()) return {UpCommand{up_args}, 0};
    if (check->parsed()) return {SshCheckCommand{check_args}, 0};
    if (down->parsed()) return {DownCommand{down_args}, 0};
    if (status->parsed()) return {StatusCommand{status_args}, 0};
    if (hsocks->parsed()) return {HelperSocksCommand{socks_args}, 0};
    if (hudp->parsed()) return {HelperUdpCommand{udp_args}, 0};
    return no_command(&app);
}

}  // namespace corvane
