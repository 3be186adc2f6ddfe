#include "tunnel/transport.hpp"

#include <signal.h>

#include "core/log.hpp"

namespace corvane {

std::optional<Ipv6Decision> fixed_ipv6(Ipv6Mode mode) {
    switch (mode) {
        case Ipv6Mode::on: return Ipv6Decision::on;
        case Ipv6Mode::off: return Ipv6Decision::off;
        case Ipv6Mode::block: return Ipv6Decision::block;
        case Ipv6Mode::auto_: break;
    }
    return std::nullopt;
}

Ipv6Decision no_server_ipv6() {
    log::info(log::kMain, "server has no global IPv6; blocking IPv6");
    return Ipv6Decision::block;
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "signal";
    }
}

void Stop::request(int sig) {
    int none = 0;
    sig_->compare_exchange_strong(none, sig);
    token.cancel();
}

void Stop::check() const {
    if (int sig = signal()) throw Error::format("interrupted by {} during bring-up", signal_name(sig));
}

}  // namespace corvane
