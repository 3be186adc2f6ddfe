// The asynchronous runtime: one io_context run by one worker thread per
// processor. The main task runs on it; the main thread waits for it.
#pragma once

#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace corvane {

// Runs `main_task` to completion on the runtime and returns its result.
// Exceptions thrown by the task are rethrown here.
int run_main(std::function<boost::asio::awaitable<int>()> main_task, unsigned threads = 0);

// Raises the soft limit of open descriptors to the hard limit. Each relayed
// connection holds descriptors; at the usual soft limit of 1024, a local
// user opening about a thousand half-open connections would starve the
// tunnel for everyone. Failure is logged at DEBUG under `target` and
// otherwise ignored.
void raise_open_file_limit(std::string_view target);

}  // namespace corvane
