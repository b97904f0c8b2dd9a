// The GigE receiver's packet ring is a choice, not a side effect: off unless
// asked for, and when on, the camera's datagrams are counted by the system
// as received, never as errors. Runs in a network namespace of its own (as
// root), so the system's UDP counters count this test's datagrams only.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>

#include "block.h"
#include "gige_input.h"
#include "live_peers.h"
#include "packet_ring.h"

using namespace peers;

namespace {

// This process (and what it starts) in a new network namespace with its
// loopback up.
bool own_network_namespace() {
  static int done = -1;
  if (done >= 0) return done == 1;
  done = 0;
  if (unshare(CLONE_NEWNET) != 0) return false;
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  done = ok ? 1 : 0;
  return ok;
}

// Multicast on this namespace's loopback: the flag and a route for the groups.
bool loopback_multicast() {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_MULTICAST;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  if (s >= 0) close(s);
  Proc route({"ip", "route", "replace", "224.0.0.0/4", "dev", "lo"});
  int status = -1;
  return ok && route.wait_exit(10000, &status) && status == 0;
}

// The "Udp:" counters of /proc/net/snmp by name.
std::map<std::string, long> udp_counters() {
  std::istringstream in(read_file("/proc/net/snmp"));
  std::string names, values, line;
  while (std::getline(in, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (names.empty()) names = line; else values = line;
  }
  std::map<std::string, long> out;
  std::istringstream n(names), v(values);
  std::string key, val;
  n >> key;
  v >> val;
  while (n >> key && v >> val) out[key] = atol(val.c_str());
  return out;
}

bool ring_allowed() {
  packet_ring_t probe;
  return probe.open(9, 0) == 0;
}

// A started receiver and the queue its pictures go to, both released at
// the end.
struct Receiving {
  gige_receiver rx;
  block_fifo_t* q = block_FifoNew();
  std::atomic<uint64_t> missed{0};
  Receiving(const char* ip, int port, bool ring) : rx(ip, port, ring) {
    rx.connect(q, 64, &missed);
    rx.start();
  }
  ~Receiving() {
    rx.stop();
    rx.disconnect(q);
    while (block_t* left = block_FifoGetTimeout(q, 0)) block_Release(left);
    block_FifoRelease(q);
  }
};

TEST(GigePacketRing, OffUnlessAskedFor) {
  unsetenv(kGigePacketRingEnv);
  EXPECT_FALSE(gige_packet_ring_wanted());
  setenv(kGigePacketRingEnv, "0", 1);
  EXPECT_FALSE(gige_packet_ring_wanted());
  setenv(kGigePacketRingEnv, "1", 1);
  EXPECT_TRUE(gige_packet_ring_wanted());
  unsetenv(kGigePacketRingEnv);

  // A receiver made without the choice reads its socket, even where the
  // process could open the ring.
  const int port = free_udp_port();
  Receiving r("", port, gige_packet_ring_wanted());
  gige_receiver& rx = r.rx;
  block_fifo_t* q = r.q;
  ASSERT_TRUE(wait_until([&] { return rx.bound() != 0; }, 5000));
  Proc tx({bin_dir() + "/gvsp_sender", "--port", std::to_string(port), "--width", "64", "--height", "48", "--fps",
           "50", "--seconds", "30"});
  block_t* b = nullptr;
  ASSERT_TRUE(wait_until([&] { return (b = block_FifoGetTimeout(q, 100)) != nullptr; }, 20000));
  block_Release(b);
  EXPECT_FALSE(rx.packet_ring());
}

// With the ring on, every datagram of the stream is counted as received:
// none as an error, none as sent to a port nobody holds, none dropped for a
// full socket; and the pictures come through the ring.
TEST(GigePacketRing, CountsNoCameraDatagramAsAnError) {
  if (!own_network_namespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
  if (!ring_allowed()) GTEST_SKIP() << "no packet sockets for this process";
  const int port = free_udp_port();
  Receiving r("", port, true);
  gige_receiver& rx = r.rx;
  block_fifo_t* q = r.q;
  ASSERT_TRUE(wait_until([&] { return rx.packet_ring(); }, 5000));
  const std::map<std::string, long> before = udp_counters();

  const std::string dir = make_temp_dir("gige-ring");
  Proc tx;
  ASSERT_TRUE(tx.start({bin_dir() + "/gvsp_sender", "--port", std::to_string(port), "--width", "640", "--height",
                        "480", "--fps", "30", "--seconds", "2"},
                       dir + "/sender.log"));
  int pictures = 0;
  const int64_t end = now_ms() + 30000;
  while (tx.alive() && now_ms() < end) {
    if (block_t* b = block_FifoGetTimeout(q, 100)) {
      EXPECT_EQ(b->width, 640u);
      block_Release(b);
      pictures++;
    }
  }
  ASSERT_TRUE(tx.wait_exit(5000));
  const std::string log = read_file(dir + "/sender.log");
  const size_t at = log.rfind("packets=");
  ASSERT_NE(at, std::string::npos) << log;
  const long sent = atol(log.c_str() + at + 8);
  // The last datagrams are counted once the receiver has taken them.
  wait_until([&] { return udp_counters()["InDatagrams"] - before.at("InDatagrams") >= sent; }, 5000);
  EXPECT_TRUE(rx.packet_ring());
  rx.stop();
  const std::map<std::string, long> after = udp_counters();

  EXPECT_GT(pictures, 10);
  EXPECT_EQ(after.at("InErrors") - before.at("InErrors"), 0);
  EXPECT_EQ(after.at("RcvbufErrors") - before.at("RcvbufErrors"), 0);
  EXPECT_EQ(after.at("NoPorts") - before.at("NoPorts"), 0);
  EXPECT_EQ(after.at("InDatagrams") - before.at("InDatagrams"), sent);
}

// A group's datagrams looped back on this host: some kernels do not show
// them to packet sockets, and the ring gives way to the socket within
// moments; either way the stream loses no more than a picture or two.
TEST(GigePacketRing, LoopedBackGroupComesThroughWhole) {
  if (!own_network_namespace() || !loopback_multicast()) GTEST_SKIP() << "no network namespace of our own (needs root)";
  if (!ring_allowed()) GTEST_SKIP() << "no packet sockets for this process";
  const int port = free_udp_port();
  Receiving r("239.1.2.3", port, true);
  gige_receiver& rx = r.rx;
  block_fifo_t* q = r.q;
  ASSERT_TRUE(wait_until([&] { return rx.packet_ring(); }, 5000));
  const std::string dir = make_temp_dir("gige-ring-group");
  Proc tx;
  ASSERT_TRUE(tx.start({bin_dir() + "/gvsp_sender", "--host", "239.1.2.3", "--port", std::to_string(port), "--width",
                        "320", "--height", "240", "--fps", "25", "--seconds", "2"},
                       dir + "/sender.log"));
  int pictures = 0;
  const int64_t end = now_ms() + 30000;
  while ((tx.alive() || block_FifoCount(q) > 0) && now_ms() < end) {
    if (block_t* b = block_FifoGetTimeout(q, 100)) {
      block_Release(b);
      pictures++;
    }
  }
  const std::string log = read_file(dir + "/sender.log");
  const size_t at = log.rfind("done pictures=");
  ASSERT_NE(at, std::string::npos) << log;
  const int sent = atoi(log.c_str() + at + strlen("done pictures="));
  EXPECT_GE(pictures, sent - 2) << "of " << sent << (rx.packet_ring() ? " through the ring" : " through the socket");
}

}  // namespace
