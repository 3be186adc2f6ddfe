// Every bound of the packet path, with the reason for its value. The stack
// takes input from any local program (and, through the tunnel, answers from
// anywhere), so each table, queue and buffer has a limit here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace corvane::netstack::limits {

// ---- the device

// The MTU range the stack accepts: IPv4 requires 576; an IPv4 or IPv6
// packet's length field ends at 65535, less room for the headers we add.
inline constexpr uint16_t kMinMtu = 576;
inline constexpr uint16_t kMaxMtu = 65535 - 64;
// Headroom a packet buffer has beyond the MTU (a virtio-net header, TCP
// options), so that no emission needs a second allocation.
inline constexpr size_t kPacketHeadroom = 64;
// With segmentation offload one TCP packet may carry up to 64 KiB.
inline constexpr size_t kMaxOffloadPacket = 65536;
// Packets the inbound pump reads before handing them over in one batch (one
// lock, one flush, one ACK per connection). Offload packets are up to 64 KiB
// each, so fewer of them.
inline constexpr size_t kReadBatch = 64;
inline constexpr size_t kReadBatchOffload = 16;

// ---- queues

// Packets produced for the device and not yet written: 1024 full-size
// packets are about 1.5 MB at MTU 1500, several windows' worth of ACKs and
// data; a connection that finds it full is polled again once it drains.
inline constexpr size_t kOutQueue = 1024;
// Recycled packet buffers kept for reuse (small ones, up to two queues'
// worth; 64 KiB offload buffers, a few).
inline constexpr size_t kSmallBufferPool = 2 * kOutQueue;
inline constexpr size_t kLargeBufferPool = 64;
// Datagrams from local programs waiting for the UDP socket's reader. When it
// is full the inbound pump waits (UDP is not dropped for a slow reader, the
// device's own queue absorbs the burst).
inline constexpr size_t kUdpQueue = 512;

// ---- connections

// Connections tracked at once (TIME-WAIT included). One local program could
// otherwise open SYNs until memory runs out; beyond this a SYN gets RST.
inline constexpr size_t kMaxConnections = 65536;
// Out-of-order ranges one connection holds (each one vector entry); a peer
// that sends every other segment cannot grow the list without bound.
inline constexpr size_t kMaxHeldRanges = 64;
// Buffers of a connection are given back when empty, and fragments expired,
// this often.
inline constexpr auto kTrimInterval = std::chrono::seconds(1);

// ---- IPv4 reassembly

// Datagrams being put together at once, their payload bytes together, and
// how long one may take from its first fragment (RFC 791 suggests 15 s).
// 64 x 64 KiB fits in 4 MiB; a flood of incomplete first fragments costs at
// most that much and pushes out the oldest.
inline constexpr size_t kReassemblyDatagrams = 64;
inline constexpr size_t kReassemblyBytes = 4u << 20;
inline constexpr auto kReassemblyTimeout = std::chrono::seconds(15);

// ---- parsing

// IPv6 extension headers skipped before the upper-layer header; real
// packets carry one or two, a chain longer than this is dropped.
inline constexpr int kMaxIpv6ExtensionHeaders = 8;

}  // namespace corvane::netstack::limits
