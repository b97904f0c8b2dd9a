// The command client's exchange on loopback: a scripted board socket
// answers each request with one reply variant, and a second socket on
// another loopback address answers in the board's place.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "board/ai_encoder_api.h"
#include "socket.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes sealed(bytes b) {
  b[2] = 0;
  unsigned s = 0;
  for (uint8_t c : b) s += c;
  b[2] = (uint8_t)s;
  return b;
}

// A UDP socket bound to ip:port (port 0: any).
struct BoardSocket {
  int fd = -1;
  int port = 0;
  explicit BoardSocket(const char* ip, int want_port = 0) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)want_port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0) {
      close(fd);
      fd = -1;
      return;
    }
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr*)&a, &len);
    port = ntohs(a.sin_port);
  }
  ~BoardSocket() {
    if (fd >= 0) close(fd);
  }
  // The next request and where it came from; empty after timeout_ms.
  bytes receive(sockaddr_in* from, int timeout_ms = 10000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return {};
    uint8_t buf[2048];
    socklen_t len = sizeof *from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (sockaddr*)from, &len);
    return n > 0 ? bytes(buf, buf + n) : bytes{};
  }
  void send(const bytes& b, const sockaddr_in& to) { sendto(fd, b.data(), b.size(), 0, (const sockaddr*)&to, sizeof to); }
};

enum class Variant { good, loose, bad_checksum, short_reply, long_reply, wrong_id, refusal, none, late, other_address, duplicated };

struct Row {
  const char* name;
  Variant v;
  int want_state;   // get_streaming_state(0)
  int want_params;  // get_ai_encode_params
  int want_still;   // save_still
};

class BoardExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(board_.fd, 0);
    ASSERT_NE(api_.sys(), nullptr);
    api_.sys()->eth_port = board_.port;
    // Short tries keep the no-reply rows quick; the count stays five.
    api_.sys()->attempt_ms = 300;
    api_.sys()->pause_ms = 10;
    api_.setBoard_ip(Socket_Str2Addr("127.0.0.1"));
  }

  // Runs `op` while the board answers its request with the replies that
  // `answer` gives for it; the operation's result and the request bytes.
  int exchange(const std::function<int()>& op, const std::function<std::vector<bytes>(const bytes&)>& answer,
               bytes* request = nullptr, sockaddr_in* client = nullptr, BoardSocket* from = nullptr) {
    auto result = std::async(std::launch::async, op);
    sockaddr_in c{};
    bytes req = board_.receive(&c);
    for (const bytes& r : answer(req)) (from ? from : &board_)->send(r, c);
    if (request) *request = req;
    if (client) *client = c;
    return result.get();
  }

  BoardSocket board_{"127.0.0.1"};
  BoardSocket other_{"127.0.0.2"};
  Ai_encoder_api api_;
};

bytes state_reply(uint8_t mux0) { return sealed({0xA5, 59, 0, 8, mux0, 0, 0, 0, 0, 0, 0, 0}); }
bytes params_reply(uint8_t mux) {
  bytes b(79, 0);
  b[0] = 0xA5, b[1] = 3, b[3] = 75, b[4] = 0x0B, b[5] = 0x01, b[19] = mux;
  memcpy(&b[49], "sim", 3);
  return sealed(b);
}
bytes ack(uint8_t code, uint8_t id = 3) { return sealed({0xA5, 0xFF, 0, 3, code, id, 0}); }

// The replies of one variant, given the good reply and the refusal.
std::vector<bytes> variant_replies(Variant v, const bytes& good, const bytes& refusal, const bytes& wrong) {
  switch (v) {
    case Variant::good: return {good};
    case Variant::loose: {
      // What a board may send and still be understood: no sub-command in
      // the parameter record; an ack naming no id, with a trailing byte
      // outside its six-byte checksum.
      bytes b = good;
      if (b[1] == 3) {
        b[4] = b[5] = 0;
        return {sealed(b)};
      }
      if (b[1] == 0xFF) {
        b[5] = 0;
        b.resize(6);
        b = sealed(b);
        b.push_back(0x5C);
      }
      return {b};
    }
    case Variant::bad_checksum: {
      bytes b = good;
      b[2] ^= 0x10;
      return {b};
    }
    case Variant::short_reply: return {bytes(good.begin(), good.end() - 2)};
    case Variant::long_reply: {
      bytes b = good;
      b.insert(b.end(), {0, 0, 0});
      return {b};
    }
    case Variant::wrong_id: return {wrong};
    case Variant::refusal: return {refusal};
    case Variant::duplicated: return {good, good};
    default: return {};
  }
}

const Row kRows[] = {
    {"good", Variant::good, 1, 0, 0},
    {"loose forms", Variant::loose, 1, 0, 0},
    {"bad checksum", Variant::bad_checksum, -1, -1, -1},
    {"short", Variant::short_reply, -1, -1, 523},
    {"long", Variant::long_reply, 1, 0, 0},
    {"wrong id", Variant::wrong_id, 4, -1, 523},
    {"refusal", Variant::refusal, 4, -1, 523},
    {"none", Variant::none, 4, -1, 523},
    {"late", Variant::late, 4, -1, 523},
    {"from another address", Variant::other_address, 4, -1, 523},
    {"duplicated", Variant::duplicated, 1, 0, 0},
};

// After each row the board answers a follow-up request with a different
// good reply: a late or duplicated reply left in the socket must not be
// taken for it.
TEST_F(BoardExchange, ReplyTable) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    for (int cmd = 0; cmd < 3; cmd++) {
      SCOPED_TRACE(cmd);
      bytes good = cmd == 0 ? state_reply(1) : cmd == 1 ? params_reply(6) : ack(0xBB);
      bytes refusal = cmd == 2 ? ack(0xCC) : ack(0xCC, cmd == 0 ? 59 : 3);
      // Another command's reply that carries the awaited id in byte 5.
      bytes wrong = cmd == 0   ? sealed({0xA5, 0xFF, 0, 8, 0xBB, 59, 1, 1, 1, 1, 1, 1})
                    : cmd == 1 ? ack(0xBB)
                               : sealed({0xA5, 59, 0, 8, 0xBB, 0xFF, 0, 0, 0, 0, 0, 0});
      ai_enc_params p{};
      p.mux = 99;
      std::function<int()> op = cmd == 0   ? std::function<int()>([&] { return api_.get_streaming_state(0); })
                                : cmd == 1 ? std::function<int()>([&] { return api_.get_ai_encode_params(&p); })
                                           : std::function<int()>([&] { return api_.save_still(1, "/tmp/stills", 100); });
      int want = cmd == 0 ? row.want_state : cmd == 1 ? row.want_params : row.want_still;
      sockaddr_in client{};
      bytes req;
      int got;
      if (row.v == Variant::other_address) {
        got = exchange(op, [&](const bytes&) { return std::vector<bytes>{good}; }, &req, &client, &other_);
      } else {
        got = exchange(op, [&](const bytes&) { return variant_replies(row.v, good, refusal, wrong); }, &req, &client);
      }
      EXPECT_EQ(got, want);
      EXPECT_EQ(req.size(), cmd == 0 ? 4u : cmd == 1 ? 6u : 523u);
      if (cmd == 1) {
        EXPECT_EQ(p.mux, want == 0 ? 6 : 99);
      }
      if (row.v == Variant::late) board_.send(good, client);  // after the client gave up

      // The follow-up: answered with the opposite state / another mux / a refusal.
      bytes next = cmd == 0 ? state_reply(0) : cmd == 1 ? params_reply(2) : ack(0xCC);
      p.mux = 99;
      int again = exchange(op, [&](const bytes&) { return std::vector<bytes>{next}; });
      EXPECT_EQ(again, cmd == 0 ? 0 : cmd == 1 ? 0 : 523);
      if (cmd == 1) {
        EXPECT_EQ(p.mux, 2);
      }
    }
  }
}

TEST_F(BoardExchange, MuxOutsideTheTableSendsNothing) {
  EXPECT_EQ(api_.get_streaming_state(8), -1);
  EXPECT_EQ(api_.get_streaming_state(-1), -1);
  bytes req;
  int got = exchange([&] { return api_.get_streaming_state(7); },
                     [](const bytes&) { return std::vector<bytes>{sealed({0xA5, 59, 0, 8, 0, 0, 0, 0, 0, 0, 0, 1})}; }, &req);
  // The first datagram the board saw is the request for mux 7.
  EXPECT_EQ(req, (bytes{0xA5, 0x3B, 0xE0, 0x00}));
  EXPECT_EQ(got, 1);
}

TEST_F(BoardExchange, OverlongStillPathSendsNothing) {
  EXPECT_EQ(api_.save_still(1, std::string(512, 'x'), 100), -1);
  bytes req;
  int got = exchange([&] { return api_.save_still(1, std::string(511, 'x'), 100); },
                     [](const bytes&) { return std::vector<bytes>{ack(0xBB)}; }, &req);
  EXPECT_EQ(req.size(), 523u);
  EXPECT_EQ(req[3], 7);
  EXPECT_EQ(got, 0);
}

}  // namespace
