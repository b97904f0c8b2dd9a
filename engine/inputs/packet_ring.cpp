#include "packet_ring.h"

#include <errno.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <vector>

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif

namespace {

// 32 blocks of 1 MiB: as much as the UDP socket's buffer would hold, a few
// tens of milliseconds of a 1 Gbit/s camera. A datagram never spans blocks,
// and the largest (64 KiB) fits one many times.
constexpr size_t kBlockBytes = 1 << 20;
constexpr unsigned kBlocks = 32;
// Only used to size the ring's frame count; blocks hold packets of any size.
constexpr unsigned kFrameBytes = 2048;
// A block that is not full is handed over this long after it opened: how long
// the last packets of a picture may wait, and at most how often a trickle of
// packets wakes the reader.
constexpr unsigned kBlockTimeoutMs = 2;
constexpr uint8_t kProtocolUdp = 17;

// The kernel filter: IPv4 UDP to our port (and group), received rather than
// sent by this host, and not a fragment past the first (which carries no
// port). The first fragment of a cut datagram is let through so the reader
// can tell the stream is fragmented.
std::vector<sock_filter> port_filter(uint16_t port, uint32_t group) {
  const bool multicast = (group >> 24) >= 224 && (group >> 24) <= 239;
  std::vector<sock_filter> f;
  // Jumps are filled in once the drop label's place is known.
  std::vector<size_t> to_drop_true, to_drop_false;
  auto stmt = [&](uint16_t code, uint32_t k) { f.push_back(BPF_STMT(code, k)); };
  auto jump_drop_if = [&](uint16_t code, uint32_t k) {  // drop when the test holds
    to_drop_true.push_back(f.size());
    f.push_back(BPF_JUMP(code, k, 0, 0));
  };
  auto jump_drop_unless = [&](uint16_t code, uint32_t k) {  // drop when it fails
    to_drop_false.push_back(f.size());
    f.push_back(BPF_JUMP(code, k, 0, 0));
  };
  stmt(BPF_LD | BPF_W | BPF_ABS, (uint32_t)(SKF_AD_OFF + SKF_AD_PKTTYPE));
  // Another host's, or one this host sends; a group's datagram sent here
  // comes back as PACKET_LOOPBACK and is kept.
  jump_drop_if(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OTHERHOST);
  jump_drop_if(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING);
  stmt(BPF_LD | BPF_B | BPF_ABS, 9);
  jump_drop_unless(BPF_JMP | BPF_JEQ | BPF_K, kProtocolUdp);
  stmt(BPF_LD | BPF_H | BPF_ABS, 6);
  jump_drop_if(BPF_JMP | BPF_JSET | BPF_K, 0x1FFF);
  stmt(BPF_LDX | BPF_B | BPF_MSH, 0);
  stmt(BPF_LD | BPF_H | BPF_IND, 2);
  jump_drop_unless(BPF_JMP | BPF_JEQ | BPF_K, port);
  stmt(BPF_LD | BPF_W | BPF_ABS, 16);
  if (multicast)
    jump_drop_unless(BPF_JMP | BPF_JEQ | BPF_K, group);
  else
    jump_drop_if(BPF_JMP | BPF_JGE | BPF_K, 0xE0000000u);  // the UDP socket takes no group's
  stmt(BPF_RET | BPF_K, 0x40000);
  const size_t drop = f.size();
  stmt(BPF_RET | BPF_K, 0);
  for (size_t at : to_drop_true) f[at].jt = (uint8_t)(drop - at - 1);
  for (size_t at : to_drop_false) f[at].jf = (uint8_t)(drop - at - 1);
  return f;
}

}  // namespace

packet_ring_t::~packet_ring_t() { close(); }

int packet_ring_t::open(uint16_t port, uint32_t group) {
  close();
  // Protocol 0: nothing arrives before the ring and the filter are in place.
  fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return -1;
  int version = TPACKET_V3;
  tpacket_req3 req;
  memset(&req, 0, sizeof(req));
  req.tp_block_size = kBlockBytes;
  req.tp_block_nr = kBlocks;
  req.tp_frame_size = kFrameBytes;
  req.tp_frame_nr = (unsigned)(kBlockBytes / kFrameBytes) * kBlocks;
  req.tp_retire_blk_tov = kBlockTimeoutMs;
  std::vector<sock_filter> code = port_filter(port, group);
  sock_fprog prog{(unsigned short)code.size(), code.data()};
  int one = 1;
  sockaddr_ll where;
  memset(&where, 0, sizeof(where));
  where.sll_family = AF_PACKET;
  where.sll_protocol = htons(ETH_P_IP);
  where.sll_ifindex = 0;  // every interface
  // Everything taken so far is given back; errno stays the failure's.
  auto fail = [this] {
    const int e = errno;
    close();
    errno = e;
    return -1;
  };
  if (setsockopt(fd_, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) != 0 ||
      setsockopt(fd_, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req)) != 0)
    return fail();
  void* m = mmap(nullptr, kBlockBytes * kBlocks, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (m == MAP_FAILED) return fail();
  map_ = static_cast<uint8_t*>(m);
  map_bytes_ = kBlockBytes * kBlocks;
  block_bytes_ = kBlockBytes;
  blocks_ = kBlocks;
  next_block_ = 0;
  // Our own datagrams sent from this host need no copy in the ring (the
  // filter drops them too, on kernels without this option).
  setsockopt(fd_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
  if (setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) != 0 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0)
    return fail();
  return 0;
}

void packet_ring_t::close() {
  if (map_) munmap(map_, map_bytes_);
  map_ = nullptr;
  map_bytes_ = 0;
  blocks_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool packet_ring_t::wait(int ms) {
  if (fd_ < 0) return false;
  if (block_ready(next_block_)) return true;
  pollfd p{fd_, POLLIN | POLLERR, 0};
  int r;
  do {
    r = poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  return block_ready(next_block_);
}

uint64_t packet_ring_t::take_drops() {
  if (fd_ < 0) return 0;
  tpacket_stats_v3 st;
  socklen_t len = sizeof(st);
  memset(&st, 0, sizeof(st));
  // Reading the statistics resets them.
  if (getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0) return 0;
  return st.tp_drops;
}

bool packet_ring_t::block_ready(unsigned index) const {
  if (!map_ || index >= blocks_) return false;
  auto* b = reinterpret_cast<tpacket_block_desc*>(map_ + (size_t)index * block_bytes_);
  return (__atomic_load_n(&b->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) != 0;
}

void packet_ring_t::release_block(unsigned index) {
  auto* b = reinterpret_cast<tpacket_block_desc*>(map_ + (size_t)index * block_bytes_);
  __atomic_store_n(&b->hdr.bh1.block_status, (uint32_t)TP_STATUS_KERNEL, __ATOMIC_RELEASE);
}

uint32_t packet_ring_t::packet_count(unsigned index) const {
  auto* b = reinterpret_cast<const tpacket_block_desc*>(map_ + (size_t)index * block_bytes_);
  return b->hdr.bh1.num_pkts;
}

bool packet_ring_t::next_packet(unsigned index, uint32_t k, size_t* cursor, packet_t* p) const {
  const uint8_t* block = map_ + (size_t)index * block_bytes_;
  auto* b = reinterpret_cast<const tpacket_block_desc*>(block);
  const size_t at = k == 0 ? b->hdr.bh1.offset_to_first_pkt : *cursor;
  // The kernel lays the block out; still, nothing is read outside it.
  if (at < sizeof(tpacket_block_desc) || at + sizeof(tpacket3_hdr) > block_bytes_) return false;
  auto* h = reinterpret_cast<const tpacket3_hdr*>(block + at);
  if (h->tp_mac > block_bytes_ - at || h->tp_snaplen > block_bytes_ - at - h->tp_mac) return false;
  // A packet cut to fit is no whole datagram: handed over empty, so the
  // caller's parser refuses it.
  p->bytes = block + at + h->tp_mac;
  p->size = h->tp_snaplen == h->tp_len ? h->tp_snaplen : 0;
  *cursor = at + h->tp_next_offset;
  return true;
}
