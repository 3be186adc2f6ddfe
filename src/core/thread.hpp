// Running an io_context on threads of its own.
//
// This is the one way to start such threads: the packet path's context, the
// helper's per-connection contexts and the runtime's pool all come from
// here. The contexts live until the process ends: their threads are
// detached and may still be running when the process exits, and destroying
// a context under them crashes, so they are never destroyed.
#pragma once

#include <boost/asio/io_context.hpp>

namespace corvane {

// A new io_context run by `threads` threads of its own (at least one), each
// holding work so that run() does not return when the context is idle.
// `threads` is also the context's concurrency hint: 1 lets Asio skip its
// locking. The context's descriptors are made here, before it is returned.
// When they or a thread cannot be made, the context is stopped (the threads
// already started return) and the failure is thrown.
boost::asio::io_context& start_context_threads(unsigned threads = 1);

}  // namespace corvane
