// One TCP connection as a pure state machine: segments and the current time
// go in (on_segment, on_tick, the application calls), segments come out
// (poll) and events are left in flags for the owner to collect. It knows
// nothing of addresses, sockets or clocks, so that tests can drive it packet
// by packet.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "netstack/tcp/ring_buffer.hpp"
#include "netstack/wire/tcp.hpp"

namespace corvane::netstack::tcp {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using Duration = Clock::duration;
using Segment = wire::TcpHeader;  // ports are ignored here

// The smallest MSS we send with, whatever a SYN says: a peer announcing
// MSS 1 would otherwise cost one segment per byte.
inline constexpr uint16_t kMinSendMss = 64;

inline bool seq_lt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
inline bool seq_le(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }
inline bool seq_gt(uint32_t a, uint32_t b) { return seq_lt(b, a); }
inline bool seq_ge(uint32_t a, uint32_t b) { return seq_le(b, a); }

struct Settings {
    uint16_t mss = 1460;             // the largest segment we take (from the MTU)
    uint16_t default_peer_mss = 536;  // when the SYN carries no MSS option
    uint32_t rx_capacity = 262144;
    uint32_t tx_capacity = 262144;
    uint8_t wscale = 3;  // 65535 << 3 covers the receive buffer
    Duration rto_initial = std::chrono::seconds(1);
    Duration rto_min = std::chrono::milliseconds(200);
    Duration rto_max = std::chrono::seconds(30);
    int max_retransmits = 8;      // consecutive timeouts before giving up
    int max_syn_retransmits = 5;
    Duration time_wait = std::chrono::seconds(15);
    // FIN-WAIT-2 after the application closed: the peer gets this long to
    // send its FIN.
    Duration fin_wait2 = std::chrono::seconds(60);
};

enum class State { SynReceived, Established, FinWait1, FinWait2, Closing, TimeWait, CloseWait, LastAck, Closed };
const char* state_name(State s);

// Why a connection ended abnormally.
enum class Failure { None, Reset, TimedOut, Aborted };

// What a connection waits for: one thing at a time, so that its timers
// cannot contradict each other. The one deadline pending beside another is
// the tail-loss probe's, and only ever before a retransmission timeout: it
// lives inside Retransmit. (There is no delayed-ACK timer, the stack
// acknowledges once per batch of packets, and no keep-alive.)
namespace timer {
struct Idle {};
// The acknowledgement of what is in flight (the SYN-ACK, data, the FIN),
// with a tail-loss probe going out before the timeout while the round trip
// is known and the connection is not backing off.
struct Retransmit {
    Time at;
    std::optional<Time> probe_at;
};
// The peer's window is shut with data waiting and nothing in flight: probe
// it every `interval`, doubled each time. It takes over from Retransmit once
// a timeout has gone back to snd_una and the shut window lets nothing out.
struct Persist {
    Time at;
    Duration interval;
};
// The end of TIME-WAIT, or of FIN-WAIT-2 for a connection the application
// has closed. Both come once everything we sent is acknowledged: nothing
// else is left to time.
struct Close {
    Time at;
};
}  // namespace timer
using Timer = std::variant<timer::Idle, timer::Retransmit, timer::Persist, timer::Close>;

// The control segment due at the next poll, weakest first: a stronger one
// stands for a weaker (a window probe is an ACK too; after a RST nothing
// else goes). The SYN-ACK and the FIN are not here: they take sequence
// space and go out with the data, from snd_nxt.
namespace control {
struct None {};
struct Ack {};          // a bare ACK at snd_nxt
struct WindowProbe {};  // a bare ACK at snd_una - 1: the peer answers with its window
struct Rst {
    uint32_t seq;
    bool with_ack;  // not when answering an unacceptable ACK
};
}  // namespace control
using Control = std::variant<control::None, control::Ack, control::WindowProbe, control::Rst>;

// One segment to send; the payload is valid only during the emit call.
struct OutSegment {
    wire::TcpHeader header;  // ports left zero; payload unused
    std::span<const uint8_t> data1, data2;
    size_t data_len() const { return data1.size() + data2.size(); }
};

class Connection {
public:
    // A passive open: `syn` is the SYN that arrived; `iss` our initial sequence number.
    Connection(const Settings& settings, const Segment& syn, uint32_t iss, Time now);

    void on_segment(const Segment& seg, Time now);
    void on_tick(Time now);
    // When on_tick next has something to do; nothing while idle.
    std::optional<Time> deadline() const;

    // Emits what is due through emit(const OutSegment&). At most `budget`
    // segments carrying data, SYN-ACKs or window probes are produced; ACKs
    // and RSTs always go.
    // Returns true when data is left that the budget held back.
    // With `burst` > 1 a data segment may carry up to burst * MSS bytes (for
    // a device that segments them itself).
    template <typename Emit>
    bool poll(Time now, size_t budget, Emit&& emit, uint32_t burst = 1);

    // Application side.
    uint32_t readable() const { return rx_.size(); }
    uint32_t read(std::span<uint8_t> out);
    bool read_eof() const { return fin_received_ && rx_.empty(); }
    uint32_t write(std::span<const uint8_t> data);
    uint32_t write_room() const;
    bool write_closed() const { return fin_queued_ || state_ == State::Closed; }
    void shutdown_write();
    // The application is done: FIN after queued data; data arriving later
    // is answered with RST.
    void close();
    // Drops the connection with RST.
    void abort();

    State state() const { return state_; }
    Failure failure() const { return failure_; }
    bool is_established() const { return established_; }
    bool wants_output() const;
    uint16_t send_mss() const { return smss_; }
    uint32_t cwnd() const { return cwnd_; }
    uint32_t peer_window() const { return send_window(); }
    Duration rto() const { return rto_; }

    // Events since the last take: readable data / end / failure; send room
    // freed / failure; handshake completed.
    bool take_rx_event() { return std::exchange(rx_event_, false); }
    bool take_tx_event() { return std::exchange(tx_event_, false); }
    bool take_established_event() { return std::exchange(established_event_, false); }
    // True when the last segment asked for an immediate ACK (out of order data).
    bool take_ack_now() { return std::exchange(ack_now_, false); }

    // Gives buffer memory back when the buffers are empty.
    void trim() {
        rx_.release_if_empty();
        tx_.release_if_empty();
        ooo_.shrink_to_fit();
    }
    size_t memory() const { return rx_.capacity() + tx_.capacity() + ooo_.capacity() * sizeof(ooo_[0]); }

private:
    // False when the segment is to be dropped (its ACK is of nothing sent).
    bool process_ack(const Segment& seg, Time now);
    void process_data(const Segment& seg);
    void arrive_in_order();
    void update_state();
    void enter_closed(Failure f);
    void retransmit_timeout(Time now);
    uint32_t rcv_window() const { return rx_.free(); }
    uint16_t window_field() const;
    // Starts the retransmission timer over. A tail-loss probe goes out well
    // before the timeout, once per flight: not while backing off.
    void arm_rto(Time now) {
        timer::Retransmit r{now + rto_, std::nullopt};
        if (rtt_ && retries_ == 0) {
            Duration pto = 2 * rtt_->srtt + (flight() <= smss_ ? std::chrono::milliseconds(40) : Duration{});
            pto = std::max<Duration>(pto, std::chrono::milliseconds(10));
            if (pto < rto_) r.probe_at = now + pto;
        }
        timer_ = r;
    }
    void stop_rto() {
        if (std::holds_alternative<timer::Retransmit>(timer_)) timer_ = timer::Idle{};
    }
    // Asks for a control segment; one already due that stands for it stays.
    void want(Control c) {
        if (c.index() >= control_.index()) control_ = c;
    }
    // RST at snd_nxt (in SYN-RECEIVED past the SYN-ACK, even while it is
    // due again), and the end.
    void reset_and_close(Failure f) {
        want(control::Rst{state_ == State::SynReceived ? snd_max_ : snd_nxt_, true});
        enter_closed(f);
    }
    // The SYN-ACK is due: not yet sent, or to go again (snd_nxt went back to iss).
    bool synack_due() const { return state_ == State::SynReceived && snd_nxt_ == snd_una_; }
    uint32_t data_end() const { return snd_una_ + tx_.size(); }
    // Our FIN is queued and not yet sent past snd_nxt (or must go again after
    // a timeout). Once acknowledged it is done: snd_una then lies beyond it
    // and data_end() no longer marks its sequence number.
    bool fin_to_send() const { return fin_queued_ && !fin_acked_ && seq_le(snd_nxt_, data_end()); }
    // The first unacknowledged segment, to send again (fast retransmit,
    // tail-loss probe): its length, and the FIN with it when that is the
    // last thing sent.
    struct Resend {
        uint32_t len;
        bool fin;
        bool empty() const { return !len && !fin; }
    };
    Resend first_unacked() const {
        uint32_t len = std::min<uint32_t>({tx_.size(), snd_max_ - snd_una_, smss_});
        return {len, fin_queued_ && snd_una_ + len == data_end() && seq_gt(snd_max_, data_end())};
    }
    // What the peer lets us have beyond snd_una. Its window counts from the
    // acknowledgement it was advertised with (snd_wl2), so an ACK that moved
    // snd_una without a window update does not move the right edge.
    uint32_t send_window() const {
        uint32_t right = snd_wl2_ + snd_wnd_;
        return seq_gt(right, snd_una_) ? right - snd_una_ : 0;
    }
    uint32_t flight() const { return snd_nxt_ - snd_una_; }
    template <typename Emit>
    void emit_segment(Emit& emit, uint32_t seq, uint32_t len, bool fin, Time now);
    template <typename Emit>
    void emit_control(Emit& emit, uint32_t seq, uint8_t flags);

    Settings cfg_;
    State state_ = State::SynReceived;
    Failure failure_ = Failure::None;
    bool established_ = false;

    // Receive side.
    uint32_t irs_ = 0, rcv_nxt_ = 0;
    uint32_t rcv_adv_ = 0;  // right edge of the window last advertised
    uint8_t rcv_wscale_ = 0;
    RingBuffer rx_;
    std::vector<std::pair<uint32_t, uint32_t>> ooo_;  // held ranges, offsets from rcv_nxt
    bool fin_received_ = false;
    std::optional<uint32_t> peer_fin_seq_;  // a FIN seen beyond the in-order data
    bool app_closed_ = false;

    // Send side.
    uint32_t iss_ = 0, snd_una_ = 0, snd_nxt_ = 0, snd_max_ = 0;
    uint32_t snd_wnd_ = 0, snd_wl1_ = 0, snd_wl2_ = 0;
    uint8_t snd_wscale_ = 0;
    uint16_t smss_ = 536;
    RingBuffer tx_;
    bool fin_queued_ = false;
    bool fin_acked_ = false;
    bool closed_first_ = false;  // our FIN went before the peer's: TIME-WAIT is ours

    // Congestion control (Reno with NewReno recovery).
    uint32_t cwnd_ = 0, ssthresh_ = 0xffffffff;
    int dupacks_ = 0;
    std::optional<uint32_t> recover_;  // in recovery until this is acknowledged

    // Round-trip time and retransmission (RFC 6298).
    struct RttEstimate {
        Duration srtt, rttvar;
    };
    std::optional<RttEstimate> rtt_;  // from the first sample on
    Duration rto_;
    int retries_ = 0;  // consecutive timeouts
    struct Timing {
        uint32_t seq;  // the sample is taken when this is acknowledged
        Time start;
    };
    std::optional<Timing> timing_;  // the segment being timed
    int probes_unanswered_ = 0;
    Timer timer_;

    // Output wanted. A fast retransmission and a tail-loss probe are
    // separate facts: both may be due at one poll (the one held back by the
    // budget, the other from the timer since).
    Control control_;
    bool ack_now_ = false;
    bool retransmit_due_ = false;
    bool tlp_due_ = false;

    bool rx_event_ = false, tx_event_ = false, established_event_ = false;
};

template <typename Emit>
void Connection::emit_control(Emit& emit, uint32_t seq, uint8_t flags) {
    OutSegment s;
    s.header.seq = seq;
    s.header.ack = (flags & wire::tcp_flags::kAck) ? rcv_nxt_ : 0;
    s.header.flags = flags;
    s.header.window = (flags & wire::tcp_flags::kRst) ? 0 : window_field();
    if (!(flags & wire::tcp_flags::kRst)) rcv_adv_ = rcv_nxt_ + (uint32_t{s.header.window} << rcv_wscale_);
    emit(s);
}

template <typename Emit>
void Connection::emit_segment(Emit& emit, uint32_t seq, uint32_t len, bool fin, Time now) {
    OutSegment s;
    s.header.seq = seq;
    s.header.ack = rcv_nxt_;
    s.header.flags = wire::tcp_flags::kAck | (fin ? wire::tcp_flags::kFin : 0) | (len ? wire::tcp_flags::kPsh : 0);
    s.header.window = window_field();
    rcv_adv_ = rcv_nxt_ + (uint32_t{s.header.window} << rcv_wscale_);
    auto [a, b] = tx_.peek(seq - snd_una_, len);
    s.data1 = a;
    s.data2 = b;
    emit(s);
    uint32_t end = seq + len + (fin ? 1 : 0);
    if (seq_gt(end, snd_max_)) {
        if (!timing_ && seq_ge(seq, snd_max_)) timing_ = Timing{end, now};
        snd_max_ = end;
    }
    if (!std::holds_alternative<timer::Retransmit>(timer_)) arm_rto(now);
    if (std::holds_alternative<control::Ack>(control_)) control_ = control::None{};  // the segment carries it
}

template <typename Emit>
bool Connection::poll(Time now, size_t budget, Emit&& emit, uint32_t burst) {
    using namespace wire::tcp_flags;
    if (auto* rst = std::get_if<control::Rst>(&control_)) {
        auto r = *rst;
        control_ = control::None{};
        emit_control(emit, r.seq, r.with_ack ? kRst | kAck : kRst);
        return false;
    }
    if (state_ == State::Closed) return false;
    if (state_ == State::FinWait2 && app_closed_ && !std::holds_alternative<timer::Close>(timer_))
        timer_ = timer::Close{now + cfg_.fin_wait2};  // an orphan waits only so long for the peer's FIN
    if (state_ == State::SynReceived) {
        if (synack_due() && !budget) {
            // It takes a place in the output like data: a timer run over
            // many half-open connections fills the queue and no more.
            control_ = control::None{};
            return true;
        }
        if (synack_due()) {
            OutSegment s;
            s.header.seq = iss_;
            s.header.ack = rcv_nxt_;
            s.header.flags = kSyn | kAck;
            s.header.window = static_cast<uint16_t>(std::min<uint32_t>(rcv_window(), 65535));
            s.header.mss = cfg_.mss;
            if (rcv_wscale_) s.header.wscale = rcv_wscale_;
            rcv_adv_ = rcv_nxt_ + s.header.window;
            emit(s);
            snd_nxt_ = snd_max_ = iss_ + 1;
            if (!std::holds_alternative<timer::Retransmit>(timer_)) arm_rto(now);
        }
        control_ = control::None{};  // the SYN-ACK is the only acknowledgement before the handshake ends
        return false;
    }
    bool held = false;
    // A single retransmission at snd_una (fast retransmit, partial ACK).
    if (retransmit_due_) {
        retransmit_due_ = false;
        if (auto r = first_unacked(); !r.empty()) {
            if (budget) {
                emit_segment(emit, snd_una_, r.len, r.fin, now);
                --budget;
            } else {
                retransmit_due_ = held = true;
            }
        }
    }
    // New (or, after a timeout, resent) data within both windows.
    while (true) {
        uint32_t end = data_end();
        uint32_t unsent = seq_lt(snd_nxt_, end) ? end - snd_nxt_ : 0;
        bool fin_pending = fin_to_send();
        if (!unsent && !fin_pending) break;
        // Limited transmit (RFC 3042): each of the first two duplicate ACKs
        // lets one more segment out, so that a small window still yields
        // three duplicates; a tail-loss probe lets one out too.
        uint32_t extra = (!recover_ && dupacks_ > 0 && dupacks_ < 3 ? dupacks_ : 0) + (tlp_due_ ? 1 : 0);
        uint32_t wnd = std::min<uint64_t>(send_window(), uint64_t{cwnd_} + extra * smss_);
        uint32_t fl = flight();
        uint32_t usable = wnd > fl ? wnd - fl : 0;
        uint32_t len = std::min<uint32_t>({usable, unsent, smss_ * burst});
        if (len > smss_) len -= len % smss_;  // whole segments when the device splits them
        // Silly-window avoidance: no small segment while data is in flight
        // unless it ends what is queued.
        if (len < unsent && len < smss_ && fl > 0) len = 0;
        bool fin = fin_pending && snd_nxt_ + len == end;
        if (len == 0 && !(fin && unsent == 0)) break;
        if (!budget) {
            held = true;
            break;
        }
        emit_segment(emit, snd_nxt_, len, fin, now);
        --budget;
        snd_nxt_ += len + (fin ? 1 : 0);
        if (tlp_due_) {
            tlp_due_ = false;
            break;
        }
    }
    if (tlp_due_) {
        // No new data could go: the probe resends the first unacknowledged segment.
        tlp_due_ = false;
        if (auto r = first_unacked(); !r.empty() && budget) {
            emit_segment(emit, snd_una_, r.len, r.fin, now);
            --budget;
        }
    }
    // Nothing can go out while the peer's window is shut: probe it later.
    if (seq_lt(snd_nxt_, data_end()) && flight() == 0 && send_window() == 0 &&
        !std::holds_alternative<timer::Persist>(timer_))
        timer_ = timer::Persist{now + rto_, rto_};
    auto c = std::exchange(control_, control::None{});
    // A window probe's old sequence number makes the peer answer with its
    // current window.
    if (std::holds_alternative<control::WindowProbe>(c)) {
        // Timer-driven like a retransmission, so it needs a place too.
        if (budget) {
            emit_control(emit, snd_una_ - 1, kAck);
        } else {
            control_ = c;
            held = true;
        }
    } else if (std::holds_alternative<control::Ack>(c))
        emit_control(emit, snd_nxt_, kAck);
    return held;
}

}  // namespace corvane::netstack::tcp
