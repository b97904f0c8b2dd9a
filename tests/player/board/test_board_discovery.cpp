// The discovery list with a clock the test hands in, and the discovery
// thread on loopback against plain datagrams.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "board/board_discovery.h"
#include "socket.h"

namespace {

using list = std::vector<uint32_t>;
constexpr uint32_t A = 0x0A000001, B = 0x0A000002, C = 0x0A000003;

TEST(BoardList, ArrivalOrderKeptAndSilentBoardsExpire) {
  board_list_t l;
  EXPECT_TRUE(l.heard(B, 0));
  EXPECT_TRUE(l.heard(A, 10));
  EXPECT_FALSE(l.heard(B, 20));  // heard again: keeps its place, no change
  EXPECT_TRUE(l.heard(C, 30));
  EXPECT_EQ(l.addresses(), (list{B, A, C}));
  // A minute since the last datagram is still listed; a moment more is not.
  EXPECT_FALSE(l.purge(60010));
  EXPECT_EQ(l.addresses(), (list{B, A, C}));
  EXPECT_TRUE(l.purge(60011));
  EXPECT_EQ(l.addresses(), (list{B, C}));
  l.heard(B, 100000);
  EXPECT_TRUE(l.purge(100000));
  EXPECT_EQ(l.addresses(), (list{B}));
  // A board heard again after it expired comes back at the end.
  l.heard(A, 100001);
  EXPECT_EQ(l.addresses(), (list{B, A}));
}

TEST(BoardList, FloodOfSendersStaysBounded) {
  board_list_t l;
  l.heard(A, 0);
  for (uint32_t i = 0; i < 100000; i++) l.heard(0xC0000000 + i, 1 + i / 1000);
  list got = l.addresses();
  ASSERT_EQ(got.size(), board_list_t::kMaxBoards);
  EXPECT_EQ(got[0], A);
  // Once the flood is gone and expired, new boards are taken again.
  l.heard(A, 70000);
  l.purge(170000 - 1);
  l.purge(170000);
  EXPECT_TRUE(l.heard(B, 170001));
  EXPECT_EQ(l.addresses(), (list{B}));
}

TEST(BoardDiscovery, SendersListedInArrivalOrder) {
  // A kernel-picked free port: bind, read it, close, hand it over.
  int probe = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  bind(probe, (sockaddr*)&a, sizeof a);
  socklen_t len = sizeof a;
  getsockname(probe, (sockaddr*)&a, &len);
  unsigned short port = ntohs(a.sin_port);
  close(probe);

  board_discovery_t d;
  ASSERT_TRUE(d.start(port));
  auto send_from = [&](const char* ip) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &from.sin_addr);
    bind(s, (sockaddr*)&from, sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    sendto(s, "x", 1, 0, (sockaddr*)&to, sizeof to);
    close(s);
  };
  auto wait_for = [&](size_t n) {
    for (int i = 0; i < 1000; i++) {
      if (d.boards().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  send_from("127.0.0.12");
  ASSERT_TRUE(wait_for(1));
  send_from("127.0.0.11");
  ASSERT_TRUE(wait_for(2));
  send_from("127.0.0.12");
  bool changed = false;
  list got = d.boards(&changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(got, (list{Socket_Str2Addr("127.0.0.12"), Socket_Str2Addr("127.0.0.11")}));
  d.boards(&changed);
  EXPECT_FALSE(changed);
  EXPECT_EQ(board_addr_text(got[0]), "127.0.0.12");
  d.stop();
}

// Another program holds the port: start reports it, and neither stop nor
// the destructor touches a descriptor the process did not get from it.
TEST(BoardDiscovery, TakenPortIsReportedAndStdinSurvives) {
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ASSERT_EQ(bind(holder, (sockaddr*)&a, sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(holder, (sockaddr*)&a, &len);
  const unsigned short port = ntohs(a.sin_port);
  ASSERT_NE(fcntl(0, F_GETFD), -1);
  {
    board_discovery_t d;
    EXPECT_FALSE(d.start(port));
    EXPECT_TRUE(d.boards().empty());
    d.stop();
  }
  EXPECT_NE(fcntl(0, F_GETFD), -1) << "standard input was closed";
  close(holder);
}

}  // namespace
