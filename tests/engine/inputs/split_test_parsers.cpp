// Header checksum, datagram and configuration parsing: the bad-input table.
#include <gtest/gtest.h>

#include <string.h>

#include "split_net.h"
#include "split_wire.h"

using namespace split_wire;

// Holds the split protocol's parsers to exact result codes, going from the header checksum to
// single datagrams and then to the picture layout. Inputs come from the wire builders, and each
// bad one departs from a valid message in a chosen way, so the code returned shows which check
// caught it. The two tables run through loops that hand the parser a buffer of exactly the
// message's size and print the case's name on a mismatch.
TEST(SplitCrc, KnownValueAndHeaderField) {
  const char* s = "123456789";
  EXPECT_EQ(split_crc16((const uint8_t*)s, 9), 0x9540);
  // Both functions are held to the same constant, so they cannot pass by merely agreeing with each
  // other.
  EXPECT_EQ(crc((const uint8_t*)s, 9), 0x9540);
  // The crc16 field itself does not take part.
  std::vector<uint8_t> d = datagram(Hdr{}, {1, 2, 3});
  // The checksum is stored low byte first at offsets 12 and 13.
  uint16_t want = (uint16_t)(d[12] | d[13] << 8);
  EXPECT_EQ(split_header_crc(d.data()), want);
  d[12] ^= 0xFF;
  EXPECT_EQ(split_header_crc(d.data()), want);
}

TEST(SplitDatagram, GoodFragmentParses) {
  Hdr h;
  h.frame = 7;
  h.pic = 3;
  h.total = 5;
  // Fragments count from 0, so 4 is the last of 5.
  h.number = 4;
  std::vector<uint8_t> d = datagram(h, std::vector<uint8_t>(100, 0x42));
  frame_param_t p;
  const uint8_t* payload = nullptr;
  ASSERT_EQ(split_parse_datagram(d.data(), d.size(), &p, &payload), SPLIT_OK);
  EXPECT_EQ(p.frame_number, 7);
  EXPECT_EQ(p.pic_number, 3);
  EXPECT_EQ(p.frag_total, 5);
  EXPECT_EQ(p.frag_number, 4);
  EXPECT_EQ(p.data_size, 100);
  // The payload is not copied: it points into the datagram just past the 16-byte header, and is
  // valid only as long as the datagram's buffer.
  EXPECT_EQ(payload, d.data() + 16);
}

struct BadDatagram {
  const char* what;
  std::vector<uint8_t> bytes;
  int expect;
};

TEST(SplitDatagram, BadInputTable) {
  std::vector<BadDatagram> cases;
  std::vector<uint8_t> good = datagram(Hdr{}, {1, 2, 3, 4});
  cases.push_back({"empty", {}, SPLIT_ERR_SHORT});
  cases.push_back({"15 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 15), SPLIT_ERR_SHORT});
  {
    auto d = good;
    d[2] ^= 1;  // a header byte changed after the checksum
    cases.push_back({"bad crc", d, SPLIT_ERR_CRC});
  }
  {
    Hdr h;
    // A data_size set by hand goes out in place of the real length. The checksum has to cover the
    // altered field, or the case would end as a CRC error before the length is compared.
    h.data_size = 5;  // one more than carried
    cases.push_back({"data_size beyond datagram", datagram(h, {1, 2, 3, 4}), SPLIT_ERR_TRUNCATED});
  }
  {
    Hdr h;
    h.data_size = 65535;
    cases.push_back({"data_size 65535", datagram(h, {1}), SPLIT_ERR_TRUNCATED});
  }
  {
    Hdr h;
    // Emptiness is an error for pictures only; the metadata case at the end of the table, type 1,
    // is accepted with no data.
    cases.push_back({"picture data_size 0", datagram(h, {}), SPLIT_ERR_EMPTY});
  }
  {
    Hdr h;
    h.total = 3;
    h.number = 3;
    cases.push_back({"frag_number == frag_total", datagram(h, {1}), SPLIT_ERR_FRAGMENT});
  }
  {
    Hdr h;
    h.total = 0;
    h.number = 0;
    cases.push_back({"frag_total 0", datagram(h, {1}), SPLIT_ERR_FRAGMENT});
  }
  {
    // The number equals the total at the very top of the 16-bit range, where adding 1 to it in 16
    // bits would wrap to 0 and look valid.
    Hdr h;
    h.total = 65535;
    h.number = 65535;
    h.type = 3;
    cases.push_back({"frag_number 65535", datagram(h, {1}), SPLIT_ERR_FRAGMENT});
  }
  {
    Hdr h;
    // The highest number that is still below its total, so the fragment check must let it through.
    h.total = 65535;
    h.number = 65534;
    cases.push_back({"65535 fragments, last", datagram(h, {1}), SPLIT_OK});
  }
  {
    Hdr h;
    h.type = 1;
    cases.push_back({"empty metadata", datagram(h, {}), SPLIT_OK});
  }
  for (const auto& c : cases) {
    frame_param_t p;
    const uint8_t* payload = nullptr;
    // A copy of exactly the datagram's size, so a read past it shows under ASan.
    std::vector<uint8_t> exact(c.bytes);
    exact.shrink_to_fit();
    // An empty message is passed as a null pointer with size 0, so the size has to be checked
    // before any byte is read.
    EXPECT_EQ(split_parse_datagram(exact.empty() ? nullptr : exact.data(), exact.size(), &p, &payload), c.expect)
        << c.what;
  }
}

struct ConfigCase {
  const char* what;
  std::vector<uint8_t> bytes;
  int expect;
};

TEST(SplitConfig, LayoutsParse) {
  for (auto [cols, rows] : {std::pair<int, int>{1, 1}, {2, 2}, {4, 4}}) {
    auto boxes = grid(640, 480, cols, rows, 7);
    auto bytes = config(640, 480, cols * rows, boxes);
    split_config_t c;
    ASSERT_EQ(split_parse_config(bytes.data(), bytes.size(), &c), SPLIT_CFG_OK) << cols << "x" << rows;
    EXPECT_EQ(c.n_encoders, cols * rows);
    EXPECT_EQ(c.box[cols * rows - 1].x + c.box[cols * rows - 1].w, 640);
    // The virtual area reaches 7 pixels past the box towards its left neighbour: a last box at x =
    // 480 has virt_x = 473. A single column has no neighbour, so both are equal.
    EXPECT_EQ(c.box[cols * rows - 1].virt_x, c.box[cols * rows - 1].x - (cols > 1 ? 7 : 0));
  }
}

TEST(SplitConfig, BadInputTable) {
  const Box whole{0, 0, 64, 32, 0, 0, 64, 32};
  // The head takes 12 bytes and a box's eight values 32, so one box needs 44 in all. Cutting to 11
  // and to 43 stops one byte before each of these edges.
  auto cut = [](std::vector<uint8_t> v, size_t n) {
    v.resize(n);
    return v;
  };
  // The huge count comes with a single box yet must give the count error, so the count is judged
  // before the length it implies. In the wrapping case 0x7FFFFFF0 + 0x20 exceeds int32 and would
  // turn negative, slipping under a plain "x + w <= width" test. The second box ends at row 30 + 4
  // = 34 of 32, which shows that boxes after the first are checked too.
  std::vector<ConfigCase> cases = {
      {"empty", {}, SPLIT_CFG_SHORT},
      {"head only, 11 bytes", cut(config(64, 32, 1, {whole}), 11), SPLIT_CFG_SHORT},
      {"count 1 without its box", config(64, 32, 1, {}), SPLIT_CFG_SHORT},
      {"4 announced, 3 boxes", config(64, 32, 4, {whole, whole, whole}), SPLIT_CFG_SHORT},
      {"box cut short", cut(config(64, 32, 1, {whole}), 43), SPLIT_CFG_SHORT},
      {"count 0", config(64, 32, 0, {}), SPLIT_CFG_COUNT},
      {"count 17", config(64, 32, 17, std::vector<Box>(17, whole)), SPLIT_CFG_COUNT},
      {"count huge", config(64, 32, 0x7FFFFFFF, {whole}), SPLIT_CFG_COUNT},
      {"count negative", config(64, 32, -1, {whole}), SPLIT_CFG_COUNT},
      {"width 0", config(0, 32, 1, {whole}), SPLIT_CFG_SIZE},
      {"odd width", config(63, 32, 1, {{0, 0, 63, 32, 0, 0, 63, 32}}), SPLIT_CFG_SIZE},
      {"negative height", config(64, -32, 1, {whole}), SPLIT_CFG_SIZE},
      {"huge picture", config(1 << 20, 1 << 20, 1, {whole}), SPLIT_CFG_SIZE},
      {"box right of picture", config(64, 32, 1, {{32, 0, 64, 32, 32, 0, 64, 32}}), SPLIT_CFG_RECT},
      {"box negative x", config(64, 32, 1, {{-2, 0, 16, 16, -2, 0, 16, 16}}), SPLIT_CFG_RECT},
      {"box width 0", config(64, 32, 1, {{0, 0, 0, 32, 0, 0, 64, 32}}), SPLIT_CFG_RECT},
      {"box wraps int32", config(64, 32, 1, {{0x7FFFFFF0, 0, 0x20, 32, 0, 0, 64, 32}}), SPLIT_CFG_RECT},
      {"box outside its virtual area", config(64, 32, 1, {{0, 0, 64, 32, 2, 0, 64, 32}}), SPLIT_CFG_RECT},
      {"virtual area too small", config(64, 32, 1, {{0, 0, 64, 32, 0, 0, 60, 32}}), SPLIT_CFG_RECT},
      {"virtual area empty", config(64, 32, 1, {{0, 0, 64, 32, 0, 0, 0, 0}}), SPLIT_CFG_RECT},
      {"second box outside", config(64, 32, 2, {whole, {0, 30, 64, 4, 0, 30, 64, 4}}), SPLIT_CFG_RECT},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> exact(c.bytes);
    exact.shrink_to_fit();
    split_config_t cfg;
    EXPECT_EQ(split_parse_config(exact.empty() ? nullptr : exact.data(), exact.size(), &cfg), c.expect) << c.what;
  }
  // Longer than its count needs is fine: the rest is not looked at.
  auto longer = config(64, 32, 1, {whole, whole});
  split_config_t cfg;
  EXPECT_EQ(split_parse_config(longer.data(), longer.size(), &cfg), SPLIT_CFG_OK);
}
