// The asynchronous runtime: one io_context run by one worker thread per
// processor. The main task runs on it; the main thread waits for it.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace corvane {

// Runs `main_task` to completion on the runtime and returns its result.
// Exceptions thrown by the task are rethrown here.
int run_main(std::function<boost::asio::awaitable<int>()> main_task, unsigned threads = 0);

}  // namespace corvane
