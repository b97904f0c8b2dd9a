// A KLV data stream next to the video of an MPEG-TS over UDP (sent by
// klv_ts_mux), through the loaded library: every packet reaches the data
// file and the UDP destination, the latest one Corvano_read_data.
#include "live_fixture.h"

namespace {

using peers::LiveTest;

const uint8_t kKey[16] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x0B, 0x01, 0x01,
                          0x0E, 0x01, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00};

// One KLV packet as klv_ts_mux makes it: key, BER length, 4-byte sequence.
struct Klv {
  size_t size = 0;  // whole packet
  uint32_t seq = 0;
  bool content_ok = false;
};

// Parses the packet at the start of `d`; size 0 when it is no KLV packet.
Klv parse_klv(const uint8_t* d, size_t n) {
  Klv k;
  if (n < 17 || memcmp(d, kKey, 16) != 0) return k;
  size_t len = d[16], head = 17;
  if (len & 0x80) {
    size_t bytes = len & 0x7F;
    if (bytes == 0 || bytes > 4 || n < 17 + bytes) return k;
    len = 0;
    for (size_t i = 0; i < bytes; ++i) len = len << 8 | d[17 + i];
    head += bytes;
  }
  if (len < 4 || n < head + len) return k;
  const uint8_t* v = d + head;
  k.seq = (uint32_t)v[0] << 24 | (uint32_t)v[1] << 16 | (uint32_t)v[2] << 8 | v[3];
  k.content_ok = true;
  for (size_t i = 4; i < len; ++i) k.content_ok = k.content_ok && v[i] == (uint8_t)(k.seq + i);
  k.size = head + len;
  return k;
}

struct KlvCase {
  const char* name;
  int klv_size;
};

class Klvs : public LiveTest, public ::testing::WithParamInterface<KlvCase> {};

TEST_P(Klvs, ReachFileUdpDestinationAndReader) {
  const int klv_size = GetParam().klv_size;
  const int port = peers::free_udp_port();
  const int dest = peers::free_udp_port();
  peers::UdpReceiver rx(dest);
  ASSERT_TRUE(rx.bound());
  const std::string file = dir_ + "/klv.bin";

  streaming_setup_t s{};
  s.protocol = Protocol_UDPTS;
  s.port = port;
  eng_.open();
  data_setup_t d{};
  d.is_save_by_file = 1;
  d.is_send_by_eth = 1;
  d.ip = 0x7F000001;
  d.port = dest;
  d.file_name = file.c_str();
  api()->Corvano_set_data_param(eng_.h(), d);
  api()->Corvano_register_user_overlay(eng_.h(), peers::Pictures::on_picture, &pics_);
  api()->Corvano_set_streaming_param(eng_.h(), s);
  ASSERT_EQ(api()->Corvano_start(eng_.h(), 1 << STREAMING_BIT), 0);

  ASSERT_TRUE(peer_.start({peers::bin_dir() + "/klv_ts_mux", "--realtime", "--seconds", "5", "--klv-size",
                           std::to_string(klv_size), "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"},
                          dir_ + "/mux.out"));

  // The UDP destination gets whole packets (a datagram may hold 32768 bytes).
  std::vector<Klv> datagrams;
  int64_t end = peers::now_ms() + 15000;
  while (datagrams.size() < 20 && peers::now_ms() < end) {
    std::vector<uint8_t> g = rx.recv();
    if (!g.empty()) datagrams.push_back(parse_klv(g.data(), g.size()));
  }
  ASSERT_GE(datagrams.size(), 20u);
  for (size_t i = 0; i < datagrams.size(); ++i) {
    EXPECT_EQ(datagrams[i].size, (size_t)klv_size) << i;
    EXPECT_TRUE(datagrams[i].content_ok) << i;
    if (i) {
      EXPECT_EQ(datagrams[i].seq, datagrams[i - 1].seq + 1) << i;
    }
  }

  // The reader sees the latest packet, cut to 10240 bytes.
  // The store is filled by the data task, which may lag the datagrams on
  // a busy machine: wait for it.
  std::vector<uint8_t> buf(10240 + 16, 0xEE);
  int64_t t = 0;
  int n = 0;
  EXPECT_TRUE(peers::wait_until([&] { return (n = api()->Corvano_read_data(eng_.h(), buf.data(), &t)) > 0; }, 20000));
  EXPECT_EQ(n, std::min(klv_size, 10240));
  EXPECT_EQ(memcmp(buf.data(), kKey, 16), 0);
  EXPECT_EQ(buf[10240], 0xEE);
  EXPECT_GT(t, 0);
  if (klv_size <= 10240) {
    EXPECT_TRUE(parse_klv(buf.data(), (size_t)n).content_ok);
  }

  ASSERT_TRUE(peer_.wait_exit(60000));
  EXPECT_GT(pics_.count, 50);
  EXPECT_EQ(pics_.width, 320);
  corvano_info_t i = eng_.info();
  EXPECT_GT(i.get_strm_info.d_packets, 0);
  EXPECT_LE(i.get_strm_info.d_packets, 125);
  EXPECT_EQ(i.get_strm_info.d_codec, 0);
  expect_quick_stop();

  // The file holds every packet whole, in order, with nothing between.
  std::string f = peers::read_file(file);
  size_t off = 0, count = 0;
  uint32_t prev = 0;
  while (off < f.size()) {
    Klv k = parse_klv(reinterpret_cast<const uint8_t*>(f.data()) + off, f.size() - off);
    ASSERT_EQ(k.size, (size_t)klv_size) << "at byte " << off;
    ASSERT_TRUE(k.content_ok);
    if (count) {
      EXPECT_EQ(k.seq, prev + 1);
    }
    prev = k.seq;
    off += k.size;
    ++count;
  }
  EXPECT_GE(count, 100u) << "5 s at 25 packets a second";
}

INSTANTIATE_TEST_SUITE_P(Sizes, Klvs,
                         ::testing::Values(KlvCase{"Small", 200}, KlvCase{"AboveTheStore", 20000}),
                         [](const ::testing::TestParamInfo<KlvCase>& i) { return std::string(i.param.name); });

}  // namespace
