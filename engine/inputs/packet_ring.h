// A receive ring shared with the kernel (a packet socket's memory-mapped
// ring): the kernel writes each UDP datagram for one port straight into the
// ring as it arrives, and the reader walks whole blocks of them without a
// system call per datagram. Needs the privilege to open packet sockets;
// without it open() fails and the caller receives through its UDP socket.
#ifndef CORVANO_PACKET_RING_H
#define CORVANO_PACKET_RING_H

#include <stddef.h>
#include <stdint.h>

class packet_ring_t {
 public:
  packet_ring_t() = default;
  ~packet_ring_t();
  packet_ring_t(const packet_ring_t&) = delete;
  packet_ring_t& operator=(const packet_ring_t&) = delete;

  // Receives IPv4 UDP datagrams to `port` on every interface: to `group`
  // (host order) when it is a multicast group, which some socket of the host
  // must have joined, else to any unicast address of the host. 0 on
  // success, -1 with errno (EPERM without the privilege).
  int open(uint16_t port, uint32_t group);
  void close();
  bool is_open() const { return fd_ >= 0; }

  // Waits up to `ms` for a block of packets. True when one is ready.
  bool wait(int ms);
  // Visits every packet of the blocks ready now, oldest first, as the bytes
  // from its IPv4 header on, and hands each block back to the kernel after
  // its last packet. A visitor returning false stops the walk there (the
  // rest of that block is given up). Returns the packets visited.
  template <class Visit>
  size_t drain(Visit&& visit);
  // Datagrams the kernel dropped for a full ring since the last call.
  uint64_t take_drops();

 private:
  // Whether the kernel has handed block `index` over to the reader.
  bool block_ready(unsigned index) const;
  void release_block(unsigned index);
  struct packet_t {
    const uint8_t* bytes;
    size_t size;
  };
  // Packet `k` of a ready block at `*cursor` (0 for the first); false past
  // the block's last packet or at one that does not lie within the block.
  bool next_packet(unsigned index, uint32_t k, size_t* cursor, packet_t* p) const;
  uint32_t packet_count(unsigned index) const;

  int fd_ = -1;
  uint8_t* map_ = nullptr;
  size_t map_bytes_ = 0;
  size_t block_bytes_ = 0;
  unsigned blocks_ = 0;
  unsigned next_block_ = 0;
};

template <class Visit>
size_t packet_ring_t::drain(Visit&& visit) {
  size_t visited = 0;
  bool go_on = true;
  while (go_on && block_ready(next_block_)) {
    const uint32_t count = packet_count(next_block_);
    size_t cursor = 0;
    packet_t p;
    for (uint32_t k = 0; k < count && next_packet(next_block_, k, &cursor, &p); ++k) {
      ++visited;
      if (!visit(p.bytes, p.size)) {
        go_on = false;
        break;
      }
    }
    release_block(next_block_);
    next_block_ = (next_block_ + 1) % blocks_;
  }
  return visited;
}

#endif
