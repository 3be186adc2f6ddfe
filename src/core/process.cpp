#include "core/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/error.hpp"
#include "core/stderr_relay.hpp"
#include "core/timeout.hpp"

extern char** environ;

namespace corvane {

namespace asio = boost::asio;

std::string ExitStatus::to_string() const {
    if (signal != 0) {
        const char* name = sigabbrev_np(signal);
        if (name) return fmt::format("signal: {} (SIG{})", signal, name);
        return fmt::format("signal: {}", signal);
    }
    return fmt::format("exit status: {}", code);
}

ExitStatus ExitStatus::from_wait_status(int st) {
    ExitStatus s;
    if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
    else if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
    return s;
}

static std::vector<std::string> current_env() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
}

void Command::set_env(const std::string& name, const std::string& value) {
    if (!env) env = current_env();
    unset_env(name);
    env->push_back(name + "=" + value);
}

void Command::unset_env(const std::string& name) {
    if (!env) env = current_env();
    std::erase_if(*env, [&](const std::string& e) {
        return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
    });
}

std::vector<std::string> Command::argv() const {
    std::vector<std::string> v{program};
    v.insert(v.end(), args.begin(), args.end());
    return v;
}

// The file to execute: `program` itself when it holds a "/", else the first
// executable match in PATH.
static std::string resolve_program(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        // (An empty entry is the current directory.)
        std::string cand = end == start ? std::string(".") : p.substr(start, end - start);
        cand += '/';
        cand += program;
        if (access(cand.c_str(), X_OK) == 0) return cand;
        start = end + 1;
    }
    return program;  // execve reports ENOENT
}

namespace {

// The identity of a thread's network namespace.
struct NetnsId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const NetnsId&) const = default;
};
std::optional<NetnsId> netns_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return NetnsId{st.st_dev, st.st_ino};
}

// Runs fork() on one thread that lives as long as the process and runs
// `in_child` in the child. Linux sends a child its parent-death signal when
// the *thread* that forked it ends, not the process; forking from a worker
// thread that might end would kill children early. Callers are serialised;
// the calling thread waits until the fork is done.
//
// A network namespace belongs to a thread: the forking thread first joins
// the caller's, so that the child runs where the caller would have run it
// (tests and tools that enter a namespace on one thread rely on that).
pid_t fork_from_lasting_thread(const std::function<void()>& in_child) {
    struct Forker {
        std::mutex call;  // one caller at a time
        std::mutex mu;
        std::condition_variable cv;
        const std::function<void()>* job = nullptr;
        std::string caller_netns;
        bool done = false;
        pid_t pid = -1;
        int err = 0;
    };
    auto start = [] {
        auto* f = new Forker;  // never destroyed: the thread runs until exit
        std::thread([f] {
            // Signals go to the other threads; the child resets its mask.
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            std::unique_lock lock(f->mu);
            for (;;) {
                f->cv.wait(lock, [f] { return f->job != nullptr; });
                pid_t pid = -1;
                int err = 0;
                auto want = netns_of(f->caller_netns);
                if (want && want != netns_of("/proc/thread-self/ns/net")) {
                    int fd = ::open(f->caller_netns.c_str(), O_RDONLY | O_CLOEXEC);
                    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) err = errno;
                    if (fd >= 0) ::close(fd);
                }
                if (err == 0) {
                    pid = ::fork();
                    if (pid == 0) {
                        (*f->job)();
                        _exit(127);
                    }
                    err = errno;
                }
                f->err = err;
                f->pid = pid;
                f->job = nullptr;
                f->done = true;
                f->cv.notify_all();
            }
        }).detach();
        return f;
    };
    // A process made by a bare fork() (not through here) has no forking
    // thread of its own, only a copy of this memory: it starts a new one.
    static std::mutex start_mu;
    static Forker* forker = nullptr;
    static pid_t owner = 0;
    {
        std::lock_guard lock(start_mu);
        if (!forker || owner != ::getpid()) {
            forker = start();  // an inherited one is left as it is: its thread is gone
            owner = ::getpid();
        }
    }
    std::lock_guard call(forker->call);
    std::unique_lock lock(forker->mu);
    forker->done = false;
    forker->caller_netns = fmt::format("/proc/self/task/{}/ns/net", static_cast<long>(::gettid()));
    forker->job = &in_child;
    forker->cv.notify_all();
    forker->cv.wait(lock, [f = forker] { return f->done; });
    errno = forker->err;
    return forker->pid;
}

}  // namespace

Child::Child(Child&& o) noexcept { *this = std::move(o); }

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        this->~Child();
        pid_ = std::exchange(o.pid_, -1);
        pidfd_ = std::exchange(o.pidfd_, -1);
        in_ = std::exchange(o.in_, -1);
        out_ = std::exchange(o.out_, -1);
        err_ = std::exchange(o.err_, -1);
        status_ = std::exchange(o.status_, std::nullopt);
    }
    return *this;
}

Child::~Child() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
    close_fds();
    pid_ = -1;
}

void Child::close_fds() {
    for (int* fd : {&in_, &out_, &err_, &pidfd_})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

void Child::detach() {
    close_fds();
    pid_ = -1;
    status_.reset();
}

int Child::take_stdin() { return std::exchange(in_, -1); }
int Child::take_stdout() { return std::exchange(out_, -1); }
int Child::take_stderr() { return std::exchange(err_, -1); }
void Child::close_stdin() {
    if (in_ >= 0) ::close(std::exchange(in_, -1));
}

Child Child::spawn(const Command& cmd) {
    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls are made.
    std::string file = resolve_program(cmd.program);
    std::vector<std::string> argv_s = cmd.argv();
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = cmd.env ? *cmd.env : current_env();
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1}, report[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {pin, pout, perr, report})
            for (int i = 0; i < 2; ++i)
                if (p[i] >= 0) ::close(p[i]);
    };
    auto make = [&](Stdio s, int* p) {
        if (s == Stdio::pipe && pipe2(p, O_CLOEXEC) < 0) {
            int e = errno;
            close_all();
            throw Error::from_errno(e);
        }
    };
    make(cmd.in, pin);
    make(cmd.out, pout);
    make(cmd.err, perr);
    if (pipe2(report, O_CLOEXEC) < 0) {
        int e = errno;
        close_all();
        throw Error::from_errno(e);
    }
    const char* cwd = cmd.cwd ? cmd.cwd->c_str() : nullptr;

    const pid_t parent = ::getpid();
    const int relay_fd = child_stderr_fd();
    auto in_child = [&] {
        auto fail = [&](int e) {
            (void)!::write(report[1], &e, sizeof e);
            _exit(127);
        };
        auto setup = [&](Stdio s, int* p, int target, bool read_end) {
            if (s == Stdio::pipe) {
                if (dup2(read_end ? p[0] : p[1], target) < 0) fail(errno);
            } else if (s == Stdio::null) {
                int fd = ::open("/dev/null", O_RDWR);
                if (fd < 0 || dup2(fd, target) < 0) fail(errno);
                if (fd != target) ::close(fd);
            } else if (target == 2 && relay_fd >= 0) {
                // Inherited standard error goes through the relay (core/stderr_relay).
                if (dup2(relay_fd, 2) < 0) fail(errno);
            }
        };
        setup(cmd.in, pin, 0, true);
        setup(cmd.out, pout, 1, false);
        setup(cmd.err, perr, 2, false);
        // Signals ignored or blocked here must not stay so in the child.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::signal(s, SIG_DFL);
        if (cmd.own_process_group && setpgid(0, 0) < 0) fail(errno);
        if (cmd.gid && setgid(*cmd.gid) < 0) fail(errno);
        if (cmd.drop_supplementary_groups && setgroups(0, nullptr) < 0 && errno != EPERM) fail(errno);
        if (cmd.uid && setuid(*cmd.uid) < 0) fail(errno);
        // No child outlives this process, also when it is killed: set after
        // the identity change, which clears it. A parent that died before
        // this line is seen as a changed parent pid.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) fail(errno);
        if (::getppid() != parent) _exit(127);
        if (cwd && chdir(cwd) < 0) fail(errno);
        execve(file.c_str(), argv.data(), envp.data());
        fail(errno);
    };
    pid_t pid = fork_from_lasting_thread(in_child);
    if (pid < 0) {
        int e = errno;
        close_all();
        throw Error::from_errno(e);
    }

    ::close(report[1]);
    report[1] = -1;
    int child_errno = 0;
    ssize_t n;
    while ((n = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    Child c;
    c.pid_ = pid;
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        c.pid_ = -1;
        close_all();
        throw Error::from_errno(child_errno);
    }
    ::close(report[0]);
    report[0] = -1;
    if (pin[0] >= 0) ::close(pin[0]);
    if (pout[1] >= 0) ::close(pout[1]);
    if (perr[1] >= 0) ::close(perr[1]);
    c.in_ = pin[1];
    c.out_ = pout[0];
    c.err_ = perr[0];
    c.pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    return c;
}

std::optional<ExitStatus> Child::try_wait() {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    int st;
    pid_t r;
    while ((r = waitpid(pid_, &st, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == pid_) status_ = ExitStatus::from_wait_status(st);
    else if (r < 0 && errno == ECHILD) status_ = ExitStatus{};  // reaped elsewhere
    return status_;
}

ExitStatus Child::wait() {
    if (status_) return *status_;
    if (pid_ <= 0) return ExitStatus{};
    int st;
    pid_t r;
    while ((r = waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
    }
    status_ = r == pid_ ? ExitStatus::from_wait_status(st) : ExitStatus{};
    return *status_;
}

asio::awaitable<ExitStatus> Child::async_wait() {
    if (auto s = try_wait()) co_return *s;
    if (pidfd_ < 0) {
        // No pidfd (old kernel): poll.
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (;;) {
            if (auto s = try_wait()) co_return *s;
            t.expires_after(std::chrono::milliseconds(50));
            co_await t.async_wait(asio::use_awaitable);
        }
    }
    asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, ::dup(pidfd_));
    for (;;) {
        co_await sd.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
        if (auto s = try_wait()) co_return *s;
    }
}

void Child::kill() { signal(SIGKILL); }

void Child::signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

namespace {

// Reads `fd` to its end into `dst`; more than `max` bytes fail the whole
// collection (the `&&` of the readers then cancels the others).
asio::awaitable<void> read_bounded(int fd, std::string& dst, size_t max) {
    if (fd < 0) co_return;
    asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, fd);
    char buf[16384];
    for (;;) {
        auto [ec, n] = co_await sd.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (dst.size() + n > max) throw Error::format("more than {} bytes of output", max);
        dst.append(buf, n);
        if (ec) co_return;
    }
}

// Writes all of `data` and closes the pipe; a program that does not read its
// input is not an error.
asio::awaitable<void> feed(int fd, const std::string& data) {
    if (fd < 0) co_return;
    asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, fd);
    auto [ec, n] = co_await asio::async_write(sd, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)n;
}

asio::awaitable<Output> collect_unlimited_time(Child& child, size_t max_bytes, const std::string& input) {
    using namespace asio::experimental::awaitable_operators;
    Output o;
    co_await (read_bounded(child.take_stdout(), o.out, max_bytes) &&
              read_bounded(child.take_stderr(), o.err, max_bytes) && feed(child.take_stdin(), input));
    o.status = co_await child.async_wait();
    co_return o;
}

}  // namespace

asio::awaitable<Output> collect(Command cmd, CaptureLimits limits, std::string input) {
    // Dropping `child` on any failure below kills and reaps it.
    Child child = Child::spawn(cmd);
    if (!limits.time_limit) co_return co_await collect_unlimited_time(child, limits.max_bytes, input);
    auto o = co_await with_timeout(collect_unlimited_time(child, limits.max_bytes, input), *limits.time_limit);
    if (!o) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*limits.time_limit).count();
        if (ms % 1000 == 0) throw Error::format("did not finish within {}s", ms / 1000);
        throw Error::format("did not finish within {}ms", ms);
    }
    co_return std::move(*o);
}

Output run_output(Command cmd, const std::string* input, CaptureLimits limits) {
    cmd.out = Stdio::pipe;
    cmd.err = Stdio::pipe;
    cmd.in = input ? Stdio::pipe : Stdio::null;
    asio::io_context ctx(1);
    std::optional<Output> result;
    std::exception_ptr failure;
    asio::co_spawn(ctx, collect(std::move(cmd), limits, input ? *input : std::string()),
                   [&](std::exception_ptr e, Output o) {
                       failure = e;
                       if (!e) result = std::move(o);
                   });
    ctx.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

TerminalLoan::TerminalLoan(pid_t pgid) {
    if (pgid <= 0 || !::isatty(STDIN_FILENO) || ::tcgetpgrp(STDIN_FILENO) != ::getpgrp()) return;
    lent_ = ::tcsetpgrp(STDIN_FILENO, pgid) == 0;
}

TerminalLoan::~TerminalLoan() {
    if (!lent_) return;
    // From the background, taking the terminal back raises SIGTTOU unless
    // it is blocked.
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &old);
    (void)::tcsetpgrp(STDIN_FILENO, ::getpgrp());
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace corvane
