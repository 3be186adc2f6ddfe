#include "netstack/tcp/connection.hpp"

#include <algorithm>
#include <cstdio>

#include "netstack/limits.hpp"

namespace corvane::netstack::tcp {

using namespace wire::tcp_flags;

const char* state_name(State s) {
    switch (s) {
    case State::SynReceived: return "SYN-RECEIVED";
    case State::Established: return "ESTABLISHED";
    case State::FinWait1: return "FIN-WAIT-1";
    case State::FinWait2: return "FIN-WAIT-2";
    case State::Closing: return "CLOSING";
    case State::TimeWait: return "TIME-WAIT";
    case State::CloseWait: return "CLOSE-WAIT";
    case State::LastAck: return "LAST-ACK";
    case State::Closed: return "CLOSED";
    }
    return "?";
}

Connection::Connection(const Settings& settings, const Segment& syn, uint32_t iss, Time now)
    : cfg_(settings), rx_(settings.rx_capacity), tx_(settings.tx_capacity), rto_(settings.rto_initial) {
    irs_ = syn.seq;
    rcv_nxt_ = syn.seq + 1;
    iss_ = snd_una_ = snd_nxt_ = snd_max_ = iss;
    smss_ = std::min<uint16_t>(syn.mss.value_or(cfg_.default_peer_mss), cfg_.mss);
    smss_ = std::max(smss_, kMinSendMss);
    if (syn.wscale) {
        snd_wscale_ = *syn.wscale;
        rcv_wscale_ = cfg_.wscale;
    }
    // The window in a SYN is never scaled.
    snd_wnd_ = syn.window;
    snd_wl1_ = syn.seq;
    snd_wl2_ = iss + 1;
    cwnd_ = std::min<uint32_t>(10 * smss_, std::max<uint32_t>(2 * smss_, 14600));
    (void)now;
}

uint16_t Connection::window_field() const {
    // Free space only grows by reading, and shrinks exactly as rcv_nxt
    // advances, so the right edge never moves left.
    uint32_t w = rcv_window() >> rcv_wscale_;
    return static_cast<uint16_t>(std::min<uint32_t>(w, 65535));
}

uint32_t Connection::write_room() const {
    if (write_closed()) return 0;
    return tx_.free();
}

uint32_t Connection::write(std::span<const uint8_t> data) {
    if (write_closed()) return 0;
    uint32_t n = tx_.append(data);
    return n;
}

uint32_t Connection::read(std::span<uint8_t> out) {
    uint32_t before = rcv_window();
    uint32_t n = rx_.read(out);
    if (n) {
        // Announce the opened window once it has grown by a useful amount.
        uint32_t adv = seq_gt(rcv_adv_, rcv_nxt_) ? rcv_adv_ - rcv_nxt_ : 0;
        uint32_t now_free = rcv_window();
        uint32_t step = std::min<uint32_t>(cfg_.rx_capacity / 2, 2u * cfg_.mss);
        if (now_free >= adv + step || (adv < cfg_.mss && now_free >= cfg_.mss && before < now_free))
            want(control::Ack{});
    }
    return n;
}

void Connection::shutdown_write() {
    if (state_ == State::Closed || fin_queued_) return;
    fin_queued_ = true;
    if (!fin_received_) closed_first_ = true;
    update_state();
}

void Connection::close() {
    app_closed_ = true;
    if (state_ == State::Closed) return;
    if (!rx_.empty()) {
        // Unread data would be lost silently: tell the peer.
        abort();
        return;
    }
    shutdown_write();
}

void Connection::abort() {
    app_closed_ = true;
    if (state_ == State::Closed) return;
    if (state_ == State::TimeWait)
        enter_closed(Failure::Aborted);
    else
        reset_and_close(Failure::Aborted);
}

void Connection::enter_closed(Failure f) {
    if (failure_ == Failure::None) failure_ = f;
    state_ = State::Closed;
    timer_ = timer::Idle{};
    rx_event_ = tx_event_ = true;
    ooo_.clear();
    rx_.drop_uncommitted();
    if (f != Failure::None) {
        // Nothing more will be sent or read in order.
        tx_.consume(tx_.size());
    }
}

bool Connection::wants_output() const {
    if (std::holds_alternative<control::Rst>(control_)) return true;
    if (state_ == State::Closed) return false;
    if (state_ == State::SynReceived) return synack_due();
    if (!std::holds_alternative<control::None>(control_) || retransmit_due_ || tlp_due_) return true;
    uint32_t end = data_end();
    if (seq_lt(snd_nxt_, end)) {
        uint32_t wnd = std::min(send_window(), cwnd_);
        return wnd > flight();
    }
    return fin_to_send();
}

std::optional<Time> Connection::deadline() const {
    if (auto* r = std::get_if<timer::Retransmit>(&timer_)) return r->probe_at ? std::min(r->at, *r->probe_at) : r->at;
    if (auto* p = std::get_if<timer::Persist>(&timer_)) return p->at;
    if (auto* c = std::get_if<timer::Close>(&timer_)) {
        // The end of TIME-WAIT needs no precision: rounding it up to a
        // quarter second lets many connections end in one timer run.
        auto q = std::chrono::duration_cast<Duration>(std::chrono::milliseconds(250));
        auto e = c->at.time_since_epoch();
        return Time{((e + q - Duration(1)) / q) * q};
    }
    return std::nullopt;
}

void Connection::update_state() {
    if (state_ == State::Closed || !established_) return;
    State s;
    if (!fin_queued_)
        s = fin_received_ ? State::CloseWait : State::Established;
    else if (!fin_acked_)
        s = !fin_received_ ? State::FinWait1 : (closed_first_ ? State::Closing : State::LastAck);
    else if (!fin_received_)
        s = State::FinWait2;
    else
        s = closed_first_ ? State::TimeWait : State::Closed;
    if (s == State::Closed) {
        enter_closed(Failure::None);
        return;
    }
    state_ = s;
}

void Connection::on_tick(Time now) {
    if (state_ == State::Closed) return;
    if (auto* c = std::get_if<timer::Close>(&timer_)) {
        if (now >= c->at) enter_closed(Failure::None);
    } else if (auto* r = std::get_if<timer::Retransmit>(&timer_)) {
        if (now >= r->at) {
            retransmit_timeout(now);
        } else if (r->probe_at && now >= *r->probe_at) {
            r->probe_at.reset();
            if (snd_max_ != snd_una_ && state_ != State::SynReceived) tlp_due_ = true;
        }
    } else if (auto* p = std::get_if<timer::Persist>(&timer_)) {
        if (now < p->at) return;
        if (send_window() != 0 || !seq_lt(snd_nxt_, data_end())) {
            timer_ = timer::Idle{};
            return;
        }
        if (++probes_unanswered_ > cfg_.max_retransmits) {
            reset_and_close(Failure::TimedOut);
            return;
        }
        want(control::WindowProbe{});
        p->interval = std::min(p->interval * 2, cfg_.rto_max);
        p->at = now + p->interval;
    }
}

void Connection::retransmit_timeout(Time now) {
    ++retries_;
    int limit = state_ == State::SynReceived ? cfg_.max_syn_retransmits : cfg_.max_retransmits;
    if (retries_ > limit) {
        // The peer is gone. A RST costs nothing and tells it, if it is not.
        if (state_ == State::SynReceived)
            enter_closed(Failure::TimedOut);
        else
            reset_and_close(Failure::TimedOut);
        return;
    }
    rto_ = std::min(rto_ * 2, cfg_.rto_max);
    timing_.reset();  // Karn: no samples from retransmitted data
    if (state_ != State::SynReceived) {
        ssthresh_ = std::max<uint32_t>(flight() / 2, 2u * smss_);
        cwnd_ = smss_;
        recover_.reset();
        dupacks_ = 0;
    }
    snd_nxt_ = snd_una_;  // go back and resend from the first unacknowledged byte (or the SYN-ACK)
    arm_rto(now);         // with no probe: retries_ is above zero
}

void Connection::on_segment(const Segment& seg, Time now) {
    if (state_ == State::Closed) return;
    uint32_t seg_len = static_cast<uint32_t>(seg.payload.size()) + ((seg.flags & kSyn) ? 1 : 0) +
                       ((seg.flags & kFin) ? 1 : 0);

    if (state_ == State::SynReceived) {
        if (seg.flags & kRst) {
            if (seg.seq == rcv_nxt_) enter_closed(Failure::Reset);
            return;
        }
        if (seg.flags & kSyn) {
            // A retransmitted SYN: its SYN-ACK was lost.
            if (seg.seq == irs_ && !(seg.flags & kAck)) snd_nxt_ = snd_una_;
            return;
        }
        if (!(seg.flags & kAck)) return;
        if (seg.ack != iss_ + 1) {
            want(control::Rst{seg.ack, false});
            return;
        }
        if (seq_lt(seg.seq, rcv_nxt_) || seq_gt(seg.seq, rcv_nxt_ + rcv_window())) {
            want(control::Ack{});
            return;
        }
        established_ = true;
        established_event_ = true;
        state_ = State::Established;
        snd_una_ = snd_nxt_ = snd_max_ = iss_ + 1;
        snd_wnd_ = uint32_t{seg.window} << snd_wscale_;
        snd_wl1_ = seg.seq;
        snd_wl2_ = seg.ack;
        timer_ = timer::Idle{};
        retries_ = 0;
        rto_ = cfg_.rto_initial;
        // RTT of the handshake is not sampled (the SYN-ACK may have been resent).
    }

    // Sequence acceptability (RFC 793).
    uint32_t wnd = rcv_window();
    bool acceptable;
    if (seg_len == 0)
        acceptable = seg.seq == rcv_nxt_ || (wnd > 0 && seq_ge(seg.seq, rcv_nxt_) && seq_lt(seg.seq, rcv_nxt_ + wnd));
    else if (wnd == 0)
        acceptable = false;
    else {
        uint32_t last = seg.seq + seg_len - 1;
        acceptable = (seq_ge(seg.seq, rcv_nxt_) && seq_lt(seg.seq, rcv_nxt_ + wnd)) ||
                     (seq_ge(last, rcv_nxt_) && seq_lt(last, rcv_nxt_ + wnd));
    }
    if (!acceptable) {
        if (!(seg.flags & kRst)) {
            want(control::Ack{});
            // A retransmitted FIN in TIME-WAIT restarts the wait.
            if (state_ == State::TimeWait && (seg.flags & kFin)) timer_ = timer::Close{now + cfg_.time_wait};
        }
        // An unacceptable segment is dropped, its ACK field too (RFC 9293
        // 3.10.7.4): taken from far outside the window, it would move SND.WL1
        // there and no window update from the real peer would count again.
        // A bare ACK just beside the window (a keep-alive or window probe at
        // RCV.NXT - 1, an answer sent past a window we shut) still brings
        // the peer's acknowledgement.
        uint32_t right = seq_gt(rcv_adv_, rcv_nxt_) ? rcv_adv_ : rcv_nxt_;
        bool beside = seq_ge(seg.seq, rcv_nxt_ - 1) && seq_le(seg.seq, right + 1);
        if (!(seg.flags & kRst) && (seg.flags & kAck) && seg_len == 0 && beside) process_ack(seg, now);
        return;
    }
    if (seg.flags & kRst) {
        enter_closed(Failure::Reset);
        return;
    }
    if (seg.flags & kSyn) {
        // A SYN inside the window of a synchronized connection: answer with
        // an ACK and let the peer sort it out.
        want(control::Ack{});
        return;
    }
    if (!(seg.flags & kAck)) return;
    State before = state_;
    if (!process_ack(seg, now)) return;
    if (state_ == State::Closed) return;
    process_data(seg);
    update_state();
    if (state_ == State::TimeWait && before != State::TimeWait) timer_ = timer::Close{now + cfg_.time_wait};
}

bool Connection::process_ack(const Segment& seg, Time now) {
    if (seq_gt(seg.ack, snd_max_)) {
        // It acknowledges something never sent: answered with an ACK and
        // dropped whole (RFC 9293 3.10.7.4), its data and FIN with it. No
        // peer of ours sent that: its bytes would go into the application's
        // stream, its FIN would end it, where the real peer goes on.
        want(control::Ack{});
        return false;
    }
    probes_unanswered_ = 0;
    // Window update rule (RFC 9293 SND.WL1/WL2), only from an ACK at or
    // beyond snd_una: an older one carries an older window.
    if (seq_ge(seg.ack, snd_una_) &&
        (seq_lt(snd_wl1_, seg.seq) || (snd_wl1_ == seg.seq && seq_le(snd_wl2_, seg.ack)))) {
        bool was_shut = send_window() == 0;
        snd_wnd_ = uint32_t{seg.window} << snd_wscale_;
        snd_wl1_ = seg.seq;
        snd_wl2_ = seg.ack;
        if (was_shut && send_window() > 0 && std::holds_alternative<timer::Persist>(timer_)) timer_ = timer::Idle{};
    }
    if (seq_gt(seg.ack, snd_una_)) {
        uint32_t acked = seg.ack - snd_una_;
        uint32_t data = std::min(acked, tx_.size());
        tx_.consume(data);
        if (fin_queued_ && acked > data) fin_acked_ = true;
        snd_una_ = seg.ack;
        if (seq_lt(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
        if (data) tx_event_ = true;
        retries_ = 0;
        // RTT sample (RFC 6298).
        if (timing_ && seq_ge(seg.ack, timing_->seq)) {
            Duration r = now - timing_->start;
            timing_.reset();
            if (!rtt_) {
                rtt_ = RttEstimate{r, r / 2};
            } else {
                Duration err = rtt_->srtt > r ? rtt_->srtt - r : r - rtt_->srtt;
                rtt_->rttvar = (3 * rtt_->rttvar + err) / 4;
                rtt_->srtt = (7 * rtt_->srtt + r) / 8;
            }
            Duration g = std::chrono::milliseconds(1);
            rto_ = std::clamp(rtt_->srtt + std::max(g, 4 * rtt_->rttvar), cfg_.rto_min, cfg_.rto_max);
        }
        // Congestion window.
        if (recover_) {
            if (seq_ge(seg.ack, *recover_)) {
                recover_.reset();
                cwnd_ = ssthresh_;
            } else {
                // Partial ACK: the next hole is lost too.
                retransmit_due_ = true;
                cwnd_ = cwnd_ > acked ? cwnd_ - acked + smss_ : smss_;
            }
        } else if (cwnd_ < ssthresh_) {
            cwnd_ += std::min<uint32_t>(acked, smss_ * 2);
        } else {
            cwnd_ += std::max<uint32_t>(1, uint32_t(uint64_t{smss_} * smss_ / cwnd_));
        }
        cwnd_ = std::min<uint32_t>(cwnd_, 16u << 20);
        dupacks_ = 0;
        if (snd_una_ == snd_max_)
            stop_rto();
        else
            arm_rto(now);  // a new flight: a probe may go again
    } else if (seg.ack == snd_una_ && seg.payload.empty() && !(seg.flags & (kSyn | kFin)) &&
               snd_max_ != snd_una_) {
        // A duplicate ACK. Window changes are not held against it: receivers
        // that grow their buffer change the window on nearly every ACK.
        if (++dupacks_ == 3) {
            ssthresh_ = std::max<uint32_t>(flight() / 2, 2u * smss_);
            cwnd_ = ssthresh_ + 3u * smss_;
            recover_ = snd_max_;
            retransmit_due_ = true;
        } else if (dupacks_ > 3) {
            cwnd_ += smss_;
        }
    }
    return true;
}

void Connection::process_data(const Segment& seg) {
    if (seg.payload.empty() && !(seg.flags & kFin)) return;
    uint32_t seq = seg.seq;
    auto data = seg.payload;
    if (fin_received_) {
        // Anything after the peer's FIN is a retransmission.
        want(control::Ack{});
        return;
    }
    if (!data.empty() && app_closed_) {
        // Nobody will read this any more.
        reset_and_close(Failure::Aborted);
        return;
    }
    // Trim what we already have.
    if (seq_lt(seq, rcv_nxt_)) {
        uint32_t skip = rcv_nxt_ - seq;
        if (skip >= data.size()) {
            data = {};
        } else {
            data = data.subspan(skip);
        }
        seq = rcv_nxt_;
    }
    uint32_t offset = seq - rcv_nxt_;
    uint32_t room = rcv_window();
    bool fin = (seg.flags & kFin) != 0;
    if (offset + data.size() > room) {
        data = offset >= room ? std::span<const uint8_t>{} : data.first(room - offset);
        fin = false;  // the FIN lies beyond what we keep
    }
    want(control::Ack{});
    if (fin) peer_fin_seq_ = seq + static_cast<uint32_t>(data.size());
    if (!data.empty()) {
        rx_.write_at(offset, data);
        uint32_t s = offset, e = offset + static_cast<uint32_t>(data.size());
        // Merge into the held ranges (sorted, disjoint).
        auto it = std::lower_bound(ooo_.begin(), ooo_.end(), std::make_pair(s, s),
                                   [](auto& a, auto& b) { return a.second < b.first; });
        auto jt = it;
        while (jt != ooo_.end() && jt->first <= e) {
            s = std::min(s, jt->first);
            e = std::max(e, jt->second);
            ++jt;
        }
        it = ooo_.erase(it, jt);
        if (ooo_.size() < limits::kMaxHeldRanges || s == 0) ooo_.insert(it, {s, e});
        if (offset != 0) ack_now_ = true;  // a duplicate ACK for the peer's fast retransmit
    } else if (offset != 0) {
        ack_now_ = true;
    }
    arrive_in_order();
}

void Connection::arrive_in_order() {
    if (!ooo_.empty() && ooo_.front().first == 0) {
        uint32_t n = ooo_.front().second;
        ooo_.erase(ooo_.begin());
        for (auto& r : ooo_) {
            r.first -= n;
            r.second -= n;
        }
        rx_.commit(n);
        rcv_nxt_ += n;
        rx_event_ = true;
        if (!ooo_.empty()) ack_now_ = true;  // still a hole: tell the peer at once
    }
    if (peer_fin_seq_ && *peer_fin_seq_ == rcv_nxt_) {
        peer_fin_seq_.reset();
        fin_received_ = true;
        rcv_nxt_ += 1;
        rx_event_ = true;
        want(control::Ack{});
        ack_now_ = true;
    }
}

}  // namespace corvane::netstack::tcp
