// Reading one SOCKS5 message off a stream with a parser of socks5/wire.hpp.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "socks5/wire.hpp"

namespace corvane::socks5 {

// Reads exactly the bytes of one message: whatever the peer sent after it
// (in one flight: the next message, or the first relayed bytes) stays on the
// stream. A read failure is the system error under the context that
// `context(bytes read so far)` names, or alone when that is nullptr.
template <typename Stream, typename Parser, typename Context>
auto read_message(Stream& s, Parser parse, Context context)
    -> boost::asio::awaitable<std::remove_reference_t<decltype(*parse(ByteView{}).message)>> {
    Bytes buf;
    for (;;) {
        auto r = parse(ByteView(buf));
        if (r.complete()) co_return std::move(*r.message);
        const size_t have = buf.size();
        buf.resize(r.bytes);
        auto [ec, n] = co_await boost::asio::async_read(s, boost::asio::buffer(buf.data() + have, r.bytes - have),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) {
            const char* ctx = context(have);
            if (ctx) throw Error::from_code(ec).context(ctx);
            throw Error::from_code(ec);
        }
    }
}

// A context that names nothing: the bare system error.
inline const char* no_context(size_t) { return nullptr; }

}  // namespace corvane::socks5
