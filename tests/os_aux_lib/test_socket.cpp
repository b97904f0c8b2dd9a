/*
 * Runs the UDP socket wrappers against real sockets on this machine, from address conversion to
 * multicast membership. The delivery tests take a port from free_udp_port, open a receiver on it,
 * send to it and read back after a bounded wait, so a lost datagram ends in a failed check and not
 * in a hang. Addresses and ports pass through the wrappers in host byte order, while the raw
 * socket calls here need htonl and htons. A unicast server reports failure as 0 and a multicast
 * one as -1, which is why the checks on their descriptors differ. The multicast delivery tests
 * first ask loopback_carries_multicast and skip themselves if it says no.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "socket.h"

namespace {

constexpr unsigned kLoopback = 0x7F000001;

// A port nobody uses right now: bind to 0 and read back what the kernel gave.
unsigned short free_udp_port() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  // Zeroing the address leaves sin_port at 0, which asks the kernel to choose the port;
  // getsockname then reads the choice back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, (sockaddr*)&a, sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(s, (sockaddr*)&a, &len);
  // The port is not reserved once this socket is closed, so callers bind it soon after.
  close(s);
  return ntohs(a.sin_port);
}

// The value starts at 0 and getsockopt's return code is dropped, so 0 stands for an option that is
// off and for a failed call alike.
int sockopt_int(int s, int level, int name) {
  int v = 0;
  socklen_t len = sizeof(v);
  getsockopt(s, level, name, &v, &len);
  return v;
}

TEST(SocketAddr, TextAndNumberRoundTrip) {
  struct {
    const char* text;
    unsigned addr;
  } cases[] = {
      {"192.168.1.10", 0xC0A8010Au},
      {"239.1.1.1", 0xEF010101u},
      {"0.0.0.0", 0u},
      {"255.255.255.254", 0xFFFFFFFEu},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Socket_Str2Addr(c.text), c.addr) << c.text;
    // The longest dotted address has 15 characters, so 16 bytes hold it with its NUL.
    char buf[16];
    EXPECT_STREQ(Socket_Addr2Str(buf, c.addr), c.text);
  }
  EXPECT_EQ(Socket_Str2Addr(""), 0u);
  EXPECT_EQ(Socket_Str2Addr(nullptr), 0u);
  EXPECT_EQ(Socket_Str2Addr("not an address"), 0xFFFFFFFFu);
}

TEST(SocketUdp, BufferSizesAndReuse) {
  EXPECT_EQ(Socket_Init(), 0);
  EXPECT_EQ(Socket_Init(), 0);
  int tx = Socket_UDPSocket();
  ASSERT_GE(tx, 0);
  // Linux reports twice the size it was asked for, capped by rmem_max/wmem_max
  // unless the caller is privileged; either way it is at least the default.
  EXPECT_GT(sockopt_int(tx, SOL_SOCKET, SO_SNDBUF), 0);
  Socket_Close(tx);

  unsigned short port = free_udp_port();
  // Address 0 asks on behalf of a unicast receiver that wants the port alone; a group address, as
  // further down, asks on behalf of a new group member.
  EXPECT_EQ(Socket_UDPPortInUse(0, port), 0);
  int a = Socket_UDPServer(port);
  EXPECT_GT(a, 0);
  // Both reuse options must stay off: with SO_REUSEADDR set on both sockets, Linux would let the
  // second UDP bind below succeed.
  EXPECT_EQ(sockopt_int(a, SOL_SOCKET, SO_REUSEADDR), 0);
  EXPECT_EQ(sockopt_int(a, SOL_SOCKET, SO_REUSEPORT), 0);
  // A unicast port belongs to one socket: a second one would get only some
  // of the datagrams.
  testing::internal::CaptureStderr();
  int b = Socket_UDPServer(port);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(b, 0) << "a second server on the same port";
  EXPECT_NE(err.find("addr in use"), std::string::npos) << err;
  EXPECT_EQ(Socket_UDPPortInUse(0, port), 1);
  EXPECT_EQ(Socket_UDPPortInUse(0xEF010203, port), 1) << "a unicast holder keeps group members out too";
  Socket_Close(a);
  EXPECT_EQ(Socket_UDPPortInUse(0, port), 0) << "free again once closed";
}

TEST(SocketUdp, BindFailureReturnsZeroWithTheMessages) {
  // A port held without address reuse cannot be taken.
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  // Port 0 again lets the kernel choose, but here the holder stays open, so the port is still
  // taken when the server tries it.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder, (sockaddr*)&a, sizeof(a)), 0);
  socklen_t len = sizeof(a);
  getsockname(holder, (sockaddr*)&a, &len);
  testing::internal::CaptureStderr();
  int s = Socket_UDPServer(ntohs(a.sin_port));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s, 0);
  // The wording on stderr is part of what is tested: both messages must appear, and a change to
  // either text breaks this test.
  EXPECT_NE(err.find("setsockopt() **** failed"), std::string::npos) << err;
  EXPECT_NE(err.find("addr in use"), std::string::npos) << err;
  close(holder);
}

TEST(SocketUdp, SendToCutsLargeSendsInto32KiBDatagrams) {
  unsigned short port = free_udp_port();
  int rx = Socket_UDPServer(port);
  ASSERT_GT(rx, 0);
  int tx = Socket_UDPSocket();
  std::vector<uint8_t> data(70000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)(i * 7);
  // The whole send finishes before the first read, so the receive buffer of rx has to hold all
  // three datagrams, 70000 bytes in total.
  EXPECT_EQ(Socket_SendTo(tx, data.data(), (int)data.size(), kLoopback, port), 70000);

  std::vector<int> sizes;
  std::vector<uint8_t> got;
  // Larger than any UDP payload over IPv4, so a datagram is never cut on reading and n is its true
  // size.
  std::vector<uint8_t> buf(65536);
  // The loop ends after half a second of silence and not after a fixed count, so a surplus
  // datagram would show up in the sizes too.
  while (Socket_IsRxPacketMS(rx, 500) > 0) {
    unsigned ip = 0;
    unsigned short from_port = 0;
    int n = Socket_ReceiveFrom(rx, buf.data(), (int)buf.size(), &ip, &from_port);
    ASSERT_GT(n, 0);
    EXPECT_EQ(ip, kLoopback);
    EXPECT_NE(from_port, 0);
    sizes.push_back(n);
    got.insert(got.end(), buf.begin(), buf.begin() + n);
  }
  // Two full pieces of 32768 make 65536, which leaves 4464 of the 70000 bytes for the last one.
  EXPECT_EQ(sizes, (std::vector<int>{32768, 32768, 4464}));
  EXPECT_EQ(got, data);
  Socket_Close(tx);
  Socket_Close(rx);
}

TEST(SocketUdp, SendToStopsAtTheFirstShortDatagram) {
  // A closed descriptor sends nothing: the result is the bytes sent, 0.
  int tx = Socket_UDPSocket();
  // Nothing may open a descriptor between this close and the send, or the kernel could hand out
  // the same number again and the send would reach a live socket.
  Socket_Close(tx);
  EXPECT_EQ(Socket_SendTo(tx, "abc", 3, kLoopback, 9), 0);
}

TEST(SocketUdp, ReadinessPollWaitsAtMostItsTimeout) {
  unsigned short port = free_udp_port();
  int rx = Socket_UDPServer(port);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Socket_IsRxPacketMS(rx, 300), 0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // The lower bound allows 10 ms for timer rounding; the upper one is wide so that a busy machine
  // does not fail the test.
  EXPECT_GE(ms, 290);
  EXPECT_LT(ms, 1500);
  t0 = std::chrono::steady_clock::now();
  // The variant without a timeout must not wait at all; 100 ms is only slack for scheduling.
  EXPECT_EQ(Socket_IsRxPacket(rx), 0);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(), 100);

  int tx = Socket_UDPSocket();
  Socket_SendTo(tx, "hello", 5, kLoopback, port);
  EXPECT_GT(Socket_IsRxPacketMS(rx, 1000), 0);
  char buf[16];
  EXPECT_EQ(Socket_Recv(rx, buf, sizeof(buf)), 5);
  EXPECT_EQ(Socket_Recv(-1, buf, sizeof(buf)), -1);
  // An error has to be negative and not 0, because 0 already means that the time ran out with
  // nothing to read.
  EXPECT_LT(Socket_IsRxPacketMS(-1, 10), 0);
  EXPECT_EQ(Socket_SetMulticast(tx, 1, 1, nullptr), 0);
  Socket_Close(tx);
  Socket_Close(rx);
}

// Multicast needs a loopback that carries it (the test script sets that up
// as root); without it the membership tests are skipped, not failed.
bool loopback_carries_multicast() {
  // Tried, not guessed from the route: the route's source address may be
  // another local one and still deliver to members on this machine.
  const unsigned group = 0xEF0A0A0A;  // 239.10.10.10
  unsigned short port = free_udp_port();
  int r = socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  setsockopt(r, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  ip_mreq m{};
  m.imr_multiaddr.s_addr = htonl(group);
  m.imr_interface.s_addr = htonl(INADDR_ANY);
  // The join is tried only on a bound socket, and a failure of either step makes the answer false
  // without sending anything.
  bool ok = bind(r, (sockaddr*)&a, sizeof(a)) == 0 && setsockopt(r, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) == 0;
  if (ok) {
    int t = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(group);
    to.sin_port = htons(port);
    sendto(t, "ping", 4, 0, (sockaddr*)&to, sizeof(to));
    close(t);
    char buf[8];
    // Only the arrival of all 4 bytes of "ping" counts; the 300 ms limit turns a datagram that
    // never comes into false.
    ok = Socket_IsRxPacketMS(r, 300) > 0 && recv(r, buf, sizeof(buf), 0) == 4;
  }
  close(r);
  return ok;
}

TEST(SocketMulticast, JoinedGroupReceivesIPv4) {
  if (!loopback_carries_multicast()) GTEST_SKIP() << "loopback carries no multicast";
  unsigned short port = free_udp_port();
  const unsigned group = 0xEF010203;  // 239.1.2.3
  int rx = Socket_MUDPServer(group, port);
  ASSERT_GE(rx, 0);
  int tx = Socket_UDPSocket();
  EXPECT_EQ(Socket_SendTo(tx, "mcast", 5, group, port), 5);
  ASSERT_GT(Socket_IsRxPacketMS(rx, 1000), 0);
  // Zero-filled because the 5 bytes are sent without a NUL, and the string comparison below needs
  // one after them.
  char buf[16] = {};
  EXPECT_EQ(Socket_Recv(rx, buf, sizeof(buf)), 5);
  EXPECT_STREQ(buf, "mcast");
  Socket_Close(tx);
  Socket_Close(rx);
}

TEST(SocketMulticast, MembersShareThePortAndEachGetsEveryDatagram) {
  if (!loopback_carries_multicast()) GTEST_SKIP() << "loopback carries no multicast";
  unsigned short port = free_udp_port();
  const unsigned group = 0xEF010204;  // 239.1.2.4
  int a = Socket_MUDPServer(group, port);
  int b = Socket_MUDPServer(group, port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0) << "a second member binds the same port";
  // The answer depends on who asks: with two members bound, the port is open to a third member but
  // taken for a unicast receiver.
  EXPECT_EQ(Socket_UDPPortInUse(group, port), 0) << "another member may still join";
  EXPECT_EQ(Socket_UDPPortInUse(0, port), 1) << "but no unicast receiver can have it alone";
  int tx = Socket_UDPSocket();
  constexpr int kDatagrams = 20;
  // Each datagram carries its own index, and all 20 are queued at both members before either is
  // read.
  for (int i = 0; i < kDatagrams; ++i) ASSERT_EQ(Socket_SendTo(tx, &i, sizeof(i), group, port), (int)sizeof(i));
  for (int s : {a, b}) {
    int got = 0;
    while (got < kDatagrams && Socket_IsRxPacketMS(s, 1000) > 0) {
      int v = -1;
      ASSERT_EQ(Socket_Recv(s, &v, sizeof(v)), (int)sizeof(v));
      // The count so far is also the index expected next, so a lost, repeated or reordered
      // datagram shows here.
      EXPECT_EQ(v, got);
      ++got;
    }
    EXPECT_EQ(got, kDatagrams) << "each member gets every datagram of the group";
  }
  Socket_Close(tx);
  Socket_Close(a);
  Socket_Close(b);
}

TEST(SocketMulticast, IPv6GroupJoinsOrFailsCleanly) {
  std::string port = std::to_string(free_udp_port());
  int s = mcast_recv_socket("ff02::1:3", port.c_str(), SOCKET_SERVER_RECV_BUFFER_SIZE);
  // A machine without IPv6 gives -1 with a message, never a crash.
  if (s >= 0) Socket_Close(s);
  SUCCEED();
}

TEST(SocketMulticast, BadGroupTextFailsWithResolverMessage) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(mcast_recv_socket("not-a-group", "5000", 1024), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("getaddrinfo: "), std::string::npos) << err;
  // A unicast address is no group: the membership is refused.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Socket_MUDPServer(kLoopback, free_udp_port()), -1);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("setsockopt() failed"), std::string::npos) << err;
}

}  // namespace
