// Pieces shared by the two helper commands.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <boost/system/error_code.hpp>

#include "core/error.hpp"

namespace corvane::helper {

// The open-descriptor limit raised as core's raise_open_file_limit does: a
// helper holds one or two descriptors per relayed connection or flow.
void raise_open_file_limit();

// A set of single-threaded I/O contexts, each run by a thread of its own,
// handed out round-robin. Everything of one connection lives on one
// context, so its completions never hop between threads: with one shared
// multi-threaded context every relayed chunk crossed threads, which cost a
// factor of about seven in throughput. The contexts live until the process
// ends.
class ContextPool {
public:
    explicit ContextPool(unsigned threads = 0);
    boost::asio::io_context& next();

private:
    std::vector<boost::asio::io_context*> contexts_;
    std::atomic<size_t> next_{0};
};

// An Asio error code as an Error / as the text used in log lines.
Error code_error(const boost::system::error_code& ec);
std::string code_text(const boost::system::error_code& ec);

// Writes all of `data` to a descriptor with blocking write(2) calls; throws
// Error with the system error on failure.
void write_all(int fd, const void* data, size_t size);

}  // namespace corvane::helper
