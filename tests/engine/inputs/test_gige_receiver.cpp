// The GigE receiver's two ways in: the kernel's packet ring (a process that
// may open packet sockets) and the UDP socket (any other), each against
// aravis's fake camera, and the ring giving way to the socket when the
// stream comes as IP fragments, which only the socket puts back together.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "block.h"
#include "gige_camera.h"
#include "gige_input.h"
#include "live_peers.h"
#include "packet_ring.h"

using namespace peers;
using gige_peer::FakeCamera;

namespace {

bool ring_allowed() {
  packet_ring_t probe;
  return probe.open(9, 0) == 0;
}

// Pictures taken from the receiver, the first `keep` kept.
struct Taken {
  block_fifo_t* q = block_FifoNew();
  std::atomic<uint64_t> missed{0};
  std::vector<std::vector<uint8_t>> kept;
  int width = 0, height = 0;
  int count = 0;

  ~Taken() {
    while (block_t* b = block_FifoGetTimeout(q, 0)) block_Release(b);
    block_FifoRelease(q);
  }
  // Takes pictures until `n` came or `timeout_ms` passed.
  bool take(int n, size_t keep, int timeout_ms) {
    const int64_t end = now_ms() + timeout_ms;
    while (count < n && now_ms() < end) {
      block_t* b = block_FifoGetTimeout(q, 100);
      if (!b) continue;
      width = (int)b->width;
      height = (int)b->height;
      if (kept.size() < keep) kept.emplace_back(b->p_buffer, b->p_buffer + (size_t)b->width * b->height);
      count++;
      block_Release(b);
    }
    return count >= n;
  }
};

struct path_case {
  bool ring;
  int lost_per_mille;
  int packet_size;
};

class GigeReceiverPath : public ::testing::TestWithParam<path_case> {};

// Every picture is the camera's, line for line; with 1% of the packets lost,
// only what they carried is missing (black) and the loss is counted.
TEST_P(GigeReceiverPath, ShowsTheCameraPicture) {
  const path_case c = GetParam();
  if (c.ring && !ring_allowed()) GTEST_SKIP() << "no packet sockets for this process";
  const int w = 640, h = 480, n = 15;
  const std::string dir = make_temp_dir("gige-rx");
  const int port = free_udp_port();
  gige_receiver rx("", port, c.ring);
  Taken t;
  rx.connect(t.q, 64, &t.missed);
  ASSERT_EQ(rx.start(), 0);
  ASSERT_TRUE(wait_until([&] { return rx.bound() != 0; }, 5000));
  FakeCamera cam;
  ASSERT_TRUE(cam.start(dir, port, "Mono8", w, h, 25, c.lost_per_mille, c.packet_size)) << "aravis-tools missing?";
  ASSERT_TRUE(cam.wait_streaming(30000)) << read_file(cam.log);
  ASSERT_TRUE(t.take(n, n, 40000)) << "pictures: " << t.count;
  EXPECT_EQ(rx.packet_ring(), c.ring);
  const gvsp_counters_t counters = rx.counters();
  rx.stop();
  EXPECT_EQ(t.width, w);
  EXPECT_EQ(t.height, h);
  const std::vector<uint8_t> ref = cam.reference_bytes();
  long black = 0;
  for (size_t i = 0; i < t.kept.size(); ++i) {
    gige_peer::match_t m = gige_peer::match_reference(t.kept[i].data(), w, 1, ref, 1, w, h, c.lost_per_mille > 0);
    EXPECT_TRUE(m.ok) << "picture " << i << " is not the camera's";
    black += m.black;
  }
  if (c.lost_per_mille) {
    EXPECT_GT(counters.missing_packets, 0u);
    EXPECT_GT(black, 0);
    EXPECT_LT(black, (long)w * h * n / 10);
  } else {
    EXPECT_EQ(black, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, GigeReceiverPath,
                         ::testing::Values(path_case{true, 0, 1400}, path_case{true, 0, 8000},
                                           path_case{true, 10, 1400}, path_case{false, 0, 1400},
                                           path_case{false, 10, 1400}),
                         [](const ::testing::TestParamInfo<path_case>& i) {
                           return std::string(i.param.ring ? "Ring" : "Socket") +
                                  (i.param.lost_per_mille ? "Lossy" : "") + std::to_string(i.param.packet_size);
                         });

// The first piece of a UDP datagram cut by the sender's IP layer: the header
// says more fragments follow, the UDP header gives the whole length.
std::vector<uint8_t> first_fragment(int port) {
  std::vector<uint8_t> p(20 + 8 + 64, 0);
  p[0] = 0x45;
  const uint16_t total = htons((uint16_t)p.size());
  memcpy(&p[2], &total, 2);
  p[4] = 0x12;  // identification
  p[6] = 0x20;  // more fragments, offset 0
  p[8] = 64;
  p[9] = IPPROTO_UDP;
  const uint32_t lo = htonl(INADDR_LOOPBACK);
  memcpy(&p[12], &lo, 4);
  memcpy(&p[16], &lo, 4);
  const uint16_t sport = htons(40000), dport = htons((uint16_t)port), ulen = htons(3000);
  memcpy(&p[20], &sport, 2);
  memcpy(&p[22], &dport, 2);
  memcpy(&p[24], &ulen, 2);
  return p;
}

TEST(GigeReceiver, FragmentedStreamIsReceivedThroughTheSocket) {
  if (!ring_allowed()) GTEST_SKIP() << "no packet sockets for this process";
  const int port = free_udp_port();
  gige_receiver rx("", port, true);
  Taken t;
  rx.connect(t.q, 64, &t.missed);
  ASSERT_EQ(rx.start(), 0);
  ASSERT_TRUE(wait_until([&] { return rx.packet_ring(); }, 5000));

  const int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  ASSERT_GE(raw, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::vector<uint8_t> frag = first_fragment(port);
  ASSERT_EQ(sendto(raw, frag.data(), frag.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            (ssize_t)frag.size());
  close(raw);
  ASSERT_TRUE(wait_until([&] { return !rx.packet_ring(); }, 5000));

  // Whole datagrams still come through, now from the socket.
  Proc tx;
  ASSERT_TRUE(tx.start({bin_dir() + "/gvsp_sender", "--port", std::to_string(port), "--width", "320", "--height",
                        "240", "--fps", "30", "--seconds", "60"},
                       make_temp_dir("gige-frag") + "/sender.log"));
  EXPECT_TRUE(t.take(10, 0, 30000)) << "pictures: " << t.count;
  EXPECT_EQ(t.width, 320);
  rx.stop();
}

}  // namespace
