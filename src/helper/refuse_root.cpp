/*
 * Throws for a root process; run_socks calls it before reading the secret or opening its listener.
 */
#include <unistd.h>

#include "core/error.hpp"
#include "helper/commands.hpp"

namespace corvane::helper {

void refuse_root() {
    // The effective uid decides, so a set-uid-root start is refused too.
    if (::geteuid() == 0)
        throw Error(
            "refusing to run the helper as root: it runs on the server as the ssh login user (corvane uploads and "
            "starts it there); run it as an ordinary account");
}

}  // namespace corvane::helper
