// The virtio-net header that a TUN opened with IFF_VNET_HDR puts before
// every packet (struct virtio_net_hdr, 10 bytes, little-endian): on input it
// says whether the kernel vouches for the checksum; on output it asks the
// kernel to complete the TCP checksum and to split a large segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvane::netstack::vnet {

inline constexpr size_t kHeaderLen = 10;
inline constexpr uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr uint8_t kDataValid = 2;      // VIRTIO_NET_HDR_F_DATA_VALID
inline constexpr uint8_t kGsoTcpV4 = 1;       // VIRTIO_NET_HDR_GSO_TCPV4
inline constexpr uint8_t kGsoTcpV6 = 4;       // VIRTIO_NET_HDR_GSO_TCPV6
inline constexpr uint16_t kTcpChecksumOffset = 16;

// A received packet's transport checksum is the kernel's business (it will
// complete it, or it has checked it).
inline bool checksum_known(const uint8_t* header) { return (header[0] & (kNeedsChecksum | kDataValid)) != 0; }

inline void store_le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// The header of an outgoing TCP packet whose checksum field holds only the
// pseudo-header sum: the kernel completes it and, when the payload exceeds
// `mss`, cuts the segment into MSS-sized ones.
inline void write_tcp(uint8_t* header, bool v6, size_t ip_header_len, size_t tcp_header_len, size_t payload_len,
                      uint16_t mss) {
    std::memset(header, 0, kHeaderLen);
    header[0] = kNeedsChecksum;
    if (payload_len > mss) {
        header[1] = v6 ? kGsoTcpV6 : kGsoTcpV4;
        store_le16(header + 2, static_cast<uint16_t>(ip_header_len + tcp_header_len));  // hdr_len
        store_le16(header + 4, mss);                                                     // gso_size
    }
    store_le16(header + 6, static_cast<uint16_t>(ip_header_len));  // csum_start
    store_le16(header + 8, kTcpChecksumOffset);                     // csum_offset
}

}  // namespace corvane::netstack::vnet
