// Pieces shared by the two helper commands.
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

#include "core/error.hpp"

namespace corvane::helper {

// Raises the soft limit of open descriptors to the hard limit: a helper holds
// one or two descriptors per relayed connection or flow. Failure is logged at
// DEBUG and otherwise ignored.
void raise_open_file_limit();

// An Asio error code as an Error / as the text used in log lines.
Error code_error(const boost::system::error_code& ec);
std::string code_text(const boost::system::error_code& ec);

// Writes all of `data` to a descriptor with blocking write(2) calls; throws
// Error with the system error on failure.
void write_all(int fd, const void* data, size_t size);

}  // namespace corvane::helper
