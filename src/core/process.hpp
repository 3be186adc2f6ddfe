// Child processes: fork and exec with an explicit argument vector, never a
// shell. Pipes are close-on-exec; an exec failure in the child comes back to
// the parent as the errno of spawn().
//
// A Child that is destroyed while its process may still run kills it
// (SIGKILL) and reaps it, so no error path leaves a process behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace corvane {

struct ExitStatus {
    int code = -1;   // exit code when the process exited
    int signal = 0;  // terminating signal, 0 when it exited
    bool success() const { return signal == 0 && code == 0; }
    // "exit status: 1", "signal: 9 (SIGKILL)"
    std::string to_string() const;
    static ExitStatus from_wait_status(int status);
};

enum class Stdio { inherit, null, pipe };

// A child that has not been started yet.
struct Command {
    std::string program;            // looked up in PATH when it has no "/"
    std::vector<std::string> args;  // arguments after argv[0]
    std::optional<std::vector<std::string>> env;  // "K=V" entries; absent: inherit
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    bool drop_supplementary_groups = false;
    Stdio in = Stdio::inherit, out = Stdio::inherit, err = Stdio::inherit;
    std::optional<std::string> cwd;
    // A process group of its own: the terminal's Ctrl-C (SIGINT to the
    // foreground group) then reaches only this process, which ends its
    // children in its own order.
    bool own_process_group = false;

    Command() = default;
    explicit Command(std::string prog, std::vector<std::string> a = {})
        : program(std::move(prog)), args(std::move(a)) {}

    // Sets one variable, starting from the current environment if no
    // explicit environment was given yet.
    void set_env(const std::string& name, const std::string& value);
    void unset_env(const std::string& name);
    // The full argv, argv[0] first.
    std::vector<std::string> argv() const;
};

class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;
    ~Child();

    // Starts the command; throws Error with the system error on failure.
    static Child spawn(const Command& cmd);

    pid_t pid() const { return pid_; }
    bool valid() const { return pid_ > 0; }
    // Pipe ends (or -1). take_* hands ownership of the descriptor to the caller.
    int stdin_fd() const { return in_; }
    int stdout_fd() const { return out_; }
    int stderr_fd() const { return err_; }
    int take_stdin();
    int take_stdout();
    int take_stderr();
    void close_stdin();

    // Non-blocking query: the status once the process has ended.
    std::optional<ExitStatus> try_wait();
    // Blocks until the process ends.
    ExitStatus wait();
    // Waits without blocking a thread (pidfd registered with the executor).
    boost::asio::awaitable<ExitStatus> async_wait();
    // Sends SIGKILL (if still running); does not reap.
    void kill();
    void signal(int sig);
    // Whether the process was already reaped.
    std::optional<ExitStatus> status() const { return status_; }
    // Forget the process without killing it (it will be reaped by nobody).
    void detach();

private:
    void close_fds();
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::optional<ExitStatus> status_;
};

// Lends the terminal (standard input) to the process group `pgid` while it
// lives, when this process holds the terminal's foreground: a child in a
// group of its own can then prompt there (ssh asking for a passphrase)
// and Ctrl-C meanwhile reaches that child. Gives the terminal back when
// dropped. Does nothing without a terminal or when in the background.
class TerminalLoan {
public:
    explicit TerminalLoan(pid_t pgid);
    ~TerminalLoan();
    TerminalLoan(const TerminalLoan&) = delete;
    TerminalLoan& operator=(const TerminalLoan&) = delete;

private:
    bool lent_ = false;
};

// What a short-lived command produced.
struct Output {
    ExitStatus status;
    std::string out;
    std::string err;
};

// Every command whose output we read prints a few lines at most; the bound
// keeps a hostile or broken peer (a server answering `uname -m` endlessly)
// from growing this process's memory without limit.
inline constexpr size_t kCapturedOutputLimit = 64 * 1024;

struct CaptureLimits {
    size_t max_bytes = kCapturedOutputLimit;  // for each of stdout and stderr
    std::optional<std::chrono::steady_clock::duration> time_limit;  // absent: none
};

// Runs a prepared command to its end (its stdio as set), reading its
// standard output and error where they are pipes and feeding `input` to its
// standard input where that is a pipe (then closing it). Throws Error "more
// than {} bytes of output" or "did not finish within {}s"; the child is
// killed and reaped then. Spawn failures are thrown as the system error.
boost::asio::awaitable<Output> collect(Command cmd, CaptureLimits limits = {}, std::string input = {});

// Runs to completion, capturing standard output and error (both set to pipe;
// standard input is null unless `input` is given, which is written to it).
// The same collector as `collect`, run on a private I/O context.
Output run_output(Command cmd, const std::string* input = nullptr, CaptureLimits limits = {});

}  // namespace corvane
