// The command line: option lookup and the accepted "-url", "-size" and
// "-pos" forms, malformed values included.
#include <gtest/gtest.h>
#include <QTemporaryDir>

#include "config/cmdline.h"
#include "config/jsncfg.h"

namespace {

// Checks the path from raw arguments to settings: getCmdOption finds the text after an option, and
// apply_url_option, parse_size_option and parse_pos_option turn such text into network settings, a
// size or a position. The parsers return false for text they refuse, and the tests look at the
// target as well as the result to see what a refusal leaves behind. fit_window then holds a wanted
// window rectangle inside a screen area.
TEST(GetCmdOption, ValueFollowsTheFirstMatch) {
  char a0[] = "tavrin_player64", a1[] = "-url", a2[] = "ts://@:1", a3[] = "-url", a4[] = "ts://@:2";
  char* argv[] = {a0, a1, a2, a3, a4};
  EXPECT_STREQ(getCmdOption(argv, argv + 5, "-url"), "ts://@:1");
  EXPECT_EQ(getCmdOption(argv, argv + 5, "-size"), nullptr);
}

// With nothing after it, "-url" gives a null pointer and not the end of the array, so a caller can
// treat it like a missing option.
TEST(GetCmdOption, OptionAsLastArgumentIsAbsent) {
  char a0[] = "tavrin_player64", a1[] = "-size", a2[] = "640x480", a3[] = "-url";
  char* argv[] = {a0, a1, a2, a3};
  EXPECT_EQ(getCmdOption(argv, argv + 4, "-url"), nullptr);
  EXPECT_STREQ(getCmdOption(argv, argv + 4, "-size"), "640x480");
}

// The search starts at the first pointer it is given and does not skip a program name.
TEST(GetCmdOption, SearchIncludesElementZero) {
  char a0[] = "-pos", a1[] = "3,4";
  char* argv[] = {a0, a1};
  EXPECT_STREQ(getCmdOption(argv, argv + 2, "-pos"), "3,4");
}

class UrlOption : public ::testing::Test {
 protected:
  // dir_ is declared before cfg_, so the folder exists when the Config is built on it. The folder
  // is new for each test, so the settings start at their defaults.
  UrlOption() : cfg_(dir_.path()) {}
  QTemporaryDir dir_;
  Config cfg_;
  networkCfg& net() { return *cfg_.p_networkCfg; }
};

TEST_F(UrlOption, RtspOverTcpAndUdp) {
  EXPECT_TRUE(apply_url_option("rtsp-tcp://@192.168.1.10:554/live.sdp", &net()));
  EXPECT_EQ(net().ts, networkCfg::RTSP);
  EXPECT_EQ(net().rtsp_mode, networkCfg::RTSP_TCP);
  EXPECT_EQ(net().rtsp_url, "192.168.1.10");
  EXPECT_EQ(net().port, 554);
  EXPECT_EQ(net().rtsp_sdp, "live.sdp");

  EXPECT_TRUE(apply_url_option("rtsp-udp://@camera7:8554/mux1.sdp", &net()));
  EXPECT_EQ(net().rtsp_mode, networkCfg::RTSP_UDP);
  EXPECT_EQ(net().rtsp_url, "camera7");
  // The connection goes to the port named in the address.
  EXPECT_EQ(net().rtsp_serial_port, 8554);
  EXPECT_EQ(net().port, 8554);
}

TEST_F(UrlOption, RtspWithAnotherTransportSetsTheFieldsButStartsNothing) {
  // False does not mean untouched here: address, port, file name and ts are already set, and only
  // the transport is not recognised. A caller must use the result to decide whether to start.
  EXPECT_FALSE(apply_url_option("rtsp-foo://@10.0.0.5:1/a.b", &net()));
  EXPECT_EQ(net().ts, networkCfg::RTSP);
  EXPECT_EQ(net().rtsp_url, "10.0.0.5");
  EXPECT_EQ(net().port, 1);
  EXPECT_EQ(net().rtsp_sdp, "a.b");
  EXPECT_EQ(net().rtsp_mode, networkCfg::RTSP_UDP);
}

TEST_F(UrlOption, FirstFormWithAnotherProtocolKeepsTheProtocol) {
  EXPECT_FALSE(apply_url_option("http-tcp://@server:8080/x.ts", &net()));
  EXPECT_EQ(net().ts, networkCfg::TRANSPORT);
  EXPECT_EQ(net().rtsp_url, "server");
}

TEST_F(UrlOption, LocalPortKeepsTheConfiguredMode) {
  for (int mode : {networkCfg::MULTICAST, networkCfg::UNICAST}) {
    net().mode = mode;
    // Set to the other value first, so the check below proves that the option switched it back to
    // TRANSPORT.
    net().ts = networkCfg::RTSP;
    EXPECT_TRUE(apply_url_option("ts://@:1234", &net()));
    EXPECT_EQ(net().ts, networkCfg::TRANSPORT);
    EXPECT_EQ(net().port, 1234);
    EXPECT_EQ(net().mode, mode);
  }
}

TEST_F(UrlOption, GroupFormForcesMulticast) {
  // Starts from the opposite mode, so MULTICAST can only come from the group address in the
  // option.
  net().mode = networkCfg::UNICAST;
  EXPECT_TRUE(apply_url_option("ts://@239.0.0.1:5000", &net()));
  EXPECT_EQ(net().mode, networkCfg::MULTICAST);
  EXPECT_EQ(net().ts, networkCfg::TRANSPORT);
  EXPECT_EQ(net().ip, "239.0.0.1");
  EXPECT_EQ(net().port, 5000);
}

TEST_F(UrlOption, RefusedValuesChangeNothing) {
  // Covers empty text, ports outside 1 to 65535 (0, 65536 and a number too long for an int),
  // trailing characters, bad addresses, other schemes and missing punctuation.
  const char* const refused[] = {
      "",
      "ts://@:",
      "ts://@:0",
      "ts://@:65536",
      "ts://@:99999999999999",
      "ts://@:12ab",
      "ts://@:1234/x",
      "ts://@300.1.1.1:5000",
      "ts://@1x2x3x4:5000",
      "ts://@239.1.1.1:0",
      "udp://@:1234",
      "udp://@239.1.1.1:5000",
      "ts:/@:1234",
      "ts://:1234",
      "rtsp-tcp://@host:70000/live.sdp",
  };
  for (const char* url : refused) {
    // A new Config for each text, so a value changed by one refused form can't hide in the next.
    // The values checked below are the defaults.
    Config fresh(dir_.path() + "/fresh");
    networkCfg& n = *fresh.p_networkCfg;
    EXPECT_FALSE(apply_url_option(QString::fromLatin1(url), &n)) << url;
    EXPECT_EQ(n.ts, networkCfg::TRANSPORT) << url;
    EXPECT_EQ(n.port, 1234) << url;
    EXPECT_EQ(n.mode, networkCfg::UNICAST) << url;
    EXPECT_EQ(n.ip, "225.0.0.1") << url;
  }
}

TEST(SizeAndPos, WellFormedValues) {
  QSize s;
  ASSERT_TRUE(parse_size_option("640x480", &s));
  EXPECT_EQ(s, QSize(640, 480));
  QPoint p;
  ASSERT_TRUE(parse_pos_option("30,40", &p));
  EXPECT_EQ(p, QPoint(30, 40));
  ASSERT_TRUE(parse_pos_option("0,0", &p));
  EXPECT_EQ(p, QPoint(0, 0));
}

TEST(SizeAndPos, MalformedValuesAreRefused) {
  for (const char* text : {"", "640X480", "x480", "640x", "0x480", "640x0", "99999999999x480", "big"}) {
    // 7x7 is in none of the texts, so finding it afterwards shows that a refused text leaves the
    // output alone, even where one half was valid, as in "640x".
    QSize s(7, 7);
    EXPECT_FALSE(parse_size_option(QString::fromLatin1(text), &s)) << text;
    EXPECT_EQ(s, QSize(7, 7)) << text;
  }
  for (const char* text : {"", "30;40", "30,", ",40", "99999999999,1", "a,b"}) {
    QPoint p(7, 7);
    EXPECT_FALSE(parse_pos_option(QString::fromLatin1(text), &p)) << text;
    EXPECT_EQ(p, QPoint(7, 7)) << text;
  }
}

TEST(FitWindow, HeldToTheScreensFreeArea) {
  // A screen of 1920x1080 with a 30-pixel panel on top, and a second one to
  // its right.
  const QRect area(0, 30, 1920, 1050);
  // Starts at x = 1920, so these cases also show that positions are held to the area's own origin
  // and not to 0.
  const QRect right(1920, 0, 1280, 1024);
  struct Case {
    QRect wanted, area, fitted;
  };
  // The size is cut to the area first, then the position is moved. For 300x200 at (1800, 1000) the
  // right edge would be 2100, so x becomes 1920 - 300 = 1620, and y becomes 1080 - 200 = 880. On
  // the second screen the far-off window ends at x = 1920 + 1280 - 640 = 2560 and y = 1024 - 480 =
  // 544.
  const Case cases[] = {
      {QRect(10, 40, 640, 480), area, QRect(10, 40, 640, 480)},        // fits: untouched
      {QRect(0, 0, 640, 480), area, QRect(0, 30, 640, 480)},           // under the panel: moved down
      {QRect(99999, 99999, 99999, 99999), area, area},                 // the whole area, no more
      {QRect(1800, 1000, 300, 200), area, QRect(1620, 880, 300, 200)},  // moved back in
      {QRect(0, 40, 5000, 300), area, QRect(0, 40, 1920, 300)},        // only the long side is cut
      {QRect(2147483000, 2147483000, 640, 480), right, QRect(2560, 544, 640, 480)},
      {QRect(1900, 10, 640, 480), right, QRect(1920, 10, 640, 480)},
      {QRect(5, 5, 99999, 99999), QRect(), QRect(5, 5, 99999, 99999)},  // no screen known
  };
  for (const Case& c : cases) {
    const QRect got = fit_window(c.wanted, c.area);
    EXPECT_EQ(got, c.fitted) << got.x() << "," << got.y() << " " << got.width() << "x" << got.height();
    // An empty area stands for no known screen; the rectangle is then returned as it was and
    // nothing could contain it.
    if (!c.area.isEmpty()) EXPECT_TRUE(c.area.contains(got));
  }
}

}  // namespace
