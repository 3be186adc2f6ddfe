#include "cli.hpp"

#include <iostream>

#include <CLI/CLI.hpp>

namespace corvane {

namespace {

constexpr const char* kEnvFileHelp = "Path to .env (default: ./.env, then ~/.config/corvane/.env)";

void add_env_file(CLI::App* cmd, std::optional<std::filesystem::path>& field) {
    cmd->add_option_function<std::string>(
           "--env-file", [&field](const std::string& v) { field = v; }, kEnvFileHelp)
        ->type_name("PATH")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

CLI::Validator socket_addr_validator() {
    return CLI::Validator(
        [](std::string& v) -> std::string {
            return parse_socket_addr(v) ? std::string() : std::string(kBadSocketAddrReason);
        },
        "", "");
}

void add_up_args(CLI::App* cmd, UpArgs& a) {
    add_env_file(cmd, a.env_file);
    cmd->add_option_function<std::string>(
           "--host", [&a](const std::string& v) { a.host = v; }, "Override CORVANE_HOST")
        ->type_name("USER@HOST")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    cmd->add_option_function<std::string>(
           "--socks", [&a](const std::string& v) { a.socks = parse_socket_addr(v); },
           "Use an existing SOCKS5 proxy instead of spawning ssh")
        ->type_name("IP:PORT")
        ->check(socket_addr_validator())
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    cmd->add_option_function<std::string>(
           "--log", [&a](const std::string& v) { a.log = v; }, "Override CORVANE_LOG")
        ->type_name("LEVEL")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

}  // namespace

ParseResult parse_command_line(const std::vector<std::string>& args) {
    CLI::App app("TUN VPN client over ssh -D (SOCKS5)", "corvane");
    app.set_version_flag("-V,--version", "corvane " CORVANE_VERSION);
    app.require_subcommand(1);
    app.set_help_all_flag("", "");

    UpArgs up_args, check_args;
    DownArgs down_args;
    StatusArgs status_args;
    SocksArgs socks_args;

    auto* up = app.add_subcommand("up", "Bring the tunnel up in the foreground");
    add_up_args(up, up_args);
    auto* check = app.add_subcommand(
        "ssh-check", "Start master + helper + ssh -L, verify SOCKS5 and exit (diagnostics)");
    add_up_args(check, check_args);
    auto* down = app.add_subcommand("down", "Stop a running instance and restore DNS from the state file");
    add_env_file(down, down_args.env_file);
    down->add_flag("--restore-dns", down_args.restore_dns,
                   "Restore DNS even if the running process could not (default: always)")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    auto* status = app.add_subcommand("status", "Show the state file / running instance");
    add_env_file(status, status_args.env_file);
    auto* helper = app.add_subcommand("helper", "Server-side helper (runs on the SSH host)");
    helper->require_subcommand(1);
    auto* hsocks = helper->add_subcommand("socks", "SOCKS5 server on loopback (CONNECT only)");
    hsocks
        ->add_option_function<std::string>(
            "--listen", [&](const std::string& v) { socks_args.listen = *parse_socket_addr(v); },
            "Listen address; must be loopback")
        ->type_name("IP:PORT")
        ->default_str("127.0.0.1:0")
        ->check(socket_addr_validator())
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    auto* hudp = helper->add_subcommand("udp", "UDP-over-TCP gateway on stdin/stdout");
    auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    std::vector<std::string> help_path;
    help->add_option("command", help_path, "The subcommand whose help to print");

    // The parser wants the arguments after the program name, last first.
    std::vector<std::string> rev(args.rbegin(), args.rend() - (args.empty() ? 0 : 1));

    // No command at a level that needs one: that level's help on standard
    // error, status 2.
    auto no_command = [](CLI::App* level) {
        std::cerr << level->help();
        return ParseResult{std::nullopt, 2};
    };
    if (args.size() <= 1) return no_command(&app);

    try {
        app.parse(rev);
    } catch (const CLI::CallForHelp&) {
        CLI::App* level = &app;
        for (auto* s = app.get_subcommands().empty() ? nullptr : app.get_subcommands().front(); s;
             s = s->get_subcommands().empty() ? nullptr : s->get_subcommands().front())
            level = s;
        std::cout << level->help();
        return {std::nullopt, 0};
    } catch (const CLI::CallForVersion&) {
        std::cout << "corvane " CORVANE_VERSION "\n";
        return {std::nullopt, 0};
    } catch (const CLI::RequiredError& e) {
        if (helper->parsed() && !hsocks->parsed() && !hudp->parsed()) return no_command(helper);
        if (app.get_subcommands().empty()) return no_command(&app);
        std::cerr << "error: " << e.what() << "\n\n" << app.help();
        return {std::nullopt, 2};
    } catch (const CLI::ParseError& e) {
        CLI::App* level = &app;
        for (auto* s : {up, check, down, status, helper, hsocks, hudp})
            if (s->parsed()) level = s;
        std::cerr << "error: " << e.what() << "\n\n" << level->help();
        return {std::nullopt, 2};
    }

    if (help->parsed()) {
        CLI::App* level = &app;
        for (auto& name : help_path) {
            CLI::App* next = nullptr;
            try {
                next = level->get_subcommand(name);
            } catch (const CLI::OptionNotFound&) {
            }
            if (!next) {
                std::cerr << "error: unrecognized subcommand '" << name << "'\n";
                return {std::nullopt, 2};
            }
            level = next;
        }
        std::cout << level->help();
        return {std::nullopt, 0};
    }
    if (up->parsed()) return {UpCommand{up_args}, 0};
    if (check->parsed()) return {SshCheckCommand{check_args}, 0};
    if (down->parsed()) return {DownCommand{down_args}, 0};
    if (status->parsed()) return {StatusCommand{status_args}, 0};
    if (hsocks->parsed()) return {HelperSocksCommand{socks_args}, 0};
    if (hudp->parsed()) return {HelperUdpCommand{}, 0};
    return no_command(&app);
}

}  // namespace corvane
