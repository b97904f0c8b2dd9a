// The player's "Stan 82" transport end to end: ffmpeg's sap muxer sends
// SMPTE bars as uncompressed RTP video (8- and 10-bit 4:2:2), the network
// stream dialog starts the input, and the engine draws the bars, in their
// colours, into the player's video frame on a real X server.
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QUdpSocket>

#include "player_fixture.h"

namespace {

constexpr int kStreamingBit = 1 << STREAMING_BIT;
constexpr int kWidth = 320;
constexpr int kHeight = 240;

// ffmpeg's pixel format and the encoder that puts it on the wire as
// RFC 4175 lays it out ("bitpacked" for 10 bits).
struct Wire {
  const char* pix_fmt;
  const char* codec;
};

class Stan82Player : public PlayerWithSender, public ::testing::WithParamInterface<Wire> {};

// Colour of the frame at a fraction of its width, a third of the way down
// (the top row of bars).
QRgb bar(const QImage& img, double x) { return img.pixel((int)(img.width() * x), img.height() / 3); }

TEST_P(Stan82Player, NetworkDialogStan82ShowsTheSendersBars) {
  use_engine(true);
  MainWindow* w = open_window();
  w->resize(1000, 700 + 25);
  QUdpSocket probe;
  probe.bind(QHostAddress(QHostAddress::LocalHost), 0);
  const int port = probe.localPort();
  probe.close();
  sender_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  sender_.setStandardOutputFile(QProcess::nullDevice());
  sender_.start("ffmpeg", {"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                           QString("smptebars=size=%1x%2:rate=25").arg(kWidth).arg(kHeight), "-t", "60", "-pix_fmt",
                           GetParam().pix_fmt, "-c:v", GetParam().codec, "-f", "sap",
                           QString("sap://127.0.0.1:%1?announce_addr=127.0.0.1&announce_port=9875&same_port=1")
                               .arg(port)});
  ASSERT_TRUE(sender_.waitForStarted(5000)) << "ffmpeg not found";

  ASSERT_TRUE(start_network("stan82_RD", 0));
  ASSERT_NE(m_VidDisp, 0u);
  ASSERT_TRUE(wait_until([&] { return (w->m_info.action_bit & kStreamingBit) != 0; }, 5000));
  ASSERT_TRUE(wait_until([&] { return w->width_screen == kWidth && w->height_screen == kHeight; }, 20000))
      << "size never reported";
  EXPECT_EQ(w->m_info.get_strm_info.protocol, Protocol_Stan82);
  ASSERT_TRUE(wait_until([&] { return w->m_info.get_strm_info.inp_disp_frames > 0; }, 10000));
  QTest::qWait(1500);
  const QImage video =
      QGuiApplication::primaryScreen()->grabWindow(child<QWidget>("playerFrame")->winId()).toImage();
  video.save(saved_cwd_ + "/test_player_stan82_" + GetParam().codec + ".png");

  // Seven bars: grey, yellow, cyan, green, magenta, red, blue. Swapped
  // chroma or luma bytes would turn them into other colours.
  struct Bar {
    double x;
    bool r, g, b;
  } bars[] = {{1.5 / 7, true, true, false},  {2.5 / 7, false, true, true}, {3.5 / 7, false, true, false},
              {4.5 / 7, true, false, true},  {5.5 / 7, true, false, false}, {6.5 / 7, false, false, true}};
  for (const Bar& b : bars) {
    const QRgb c = bar(video, b.x);
    SCOPED_TRACE(QString("bar at %1: %2,%3,%4").arg(b.x).arg(qRed(c)).arg(qGreen(c)).arg(qBlue(c)).toStdString());
    EXPECT_EQ(qRed(c) > 120, b.r);
    EXPECT_EQ(qGreen(c) > 120, b.g);
    EXPECT_EQ(qBlue(c) > 120, b.b);
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, Stan82Player,
                         ::testing::Values(Wire{"uyvy422", "rawvideo"}, Wire{"yuv422p10", "bitpacked"}),
                         [](const ::testing::TestParamInfo<Wire>& i) { return std::string(i.param.codec); });

}  // namespace
