// The player's split-picture transport end to end: the project's split
// sender cuts its test picture into 2x2 rectangles (odd offsets between each
// slice's coded and visible area), the network stream dialog starts the
// input, and the engine combines the slices into the player's video frame
// on a real X server, each region in its sender's colour.
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QLineEdit>
#include <QScreen>
#include <QUdpSocket>

#include "player_fixture.h"

namespace {

constexpr int kStreamingBit = 1 << STREAMING_BIT;
constexpr int kWidth = 640;
constexpr int kHeight = 480;

using SplitPlayer = PlayerWithSender;

TEST_F(SplitPlayer, NetworkDialogSplitShowsTheWholePicture) {
  const QString bin = qEnvironmentVariable("CORVANO_BIN_DIR");
  ASSERT_FALSE(bin.isEmpty()) << "CORVANO_BIN_DIR not set";
  use_engine(true);
  MainWindow* w = open_window();
  w->resize(1000, 700 + 25);
  QUdpSocket probe;
  probe.bind(QHostAddress(QHostAddress::LocalHost), 0);
  const int port = probe.localPort();
  probe.close();
  const QString reference = test_home() + "/split_reference.rgba";
  sender_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  sender_.setStandardOutputFile(QProcess::nullDevice());
  sender_.start(bin + "/split_sender", {"--port", QString::number(port), "--size",
                                         QString("%1x%2").arg(kWidth).arg(kHeight), "--grid", "2x2", "--odd",
                                         "--frames", "3000", "--picture-out", reference});
  ASSERT_TRUE(sender_.waitForStarted(5000)) << "split_sender not found";

  ASSERT_TRUE(start_network("splitRD", port));
  ASSERT_NE(m_VidDisp, 0u);
  ASSERT_TRUE(wait_until([&] { return (w->m_info.action_bit & kStreamingBit) != 0; }, 5000));
  EXPECT_EQ(w->m_info.get_strm_info.protocol, Protocol_Split);
  ASSERT_TRUE(wait_until([&] { return w->width_screen == kWidth && w->height_screen == kHeight; }, 20000))
      << "size never reported";
  const int shown = w->m_info.get_strm_info.inp_disp_frames;
  ASSERT_TRUE(wait_until([&] { return w->m_info.get_strm_info.inp_disp_frames > shown + 10; }, 20000))
      << "pictures stopped coming";

  QFile ref_file(reference);
  ASSERT_TRUE(ref_file.open(QIODevice::ReadOnly));
  const QByteArray ref = ref_file.readAll();
  ASSERT_EQ(ref.size(), kWidth * kHeight * 4);
  const QImage video =
      QGuiApplication::primaryScreen()->grabWindow(child<QWidget>("playerFrame")->winId()).toImage();
  video.save(saved_cwd_ + "/test_player_split_frame.png");

  // Points in every region, away from the borders between slices and from
  // the player's own label in the top right corner: each must have its
  // region's colour. A slice pasted at the wrong place, missing or
  // mis-cropped moves colours between regions.
  for (double fy : {0.2, 0.4, 0.6, 0.85})
    for (double fx : {0.1, 0.35, 0.65, 0.9}) {
      const int rx = (int)(kWidth * fx), ry = (int)(kHeight * fy);
      const uchar* r = reinterpret_cast<const uchar*>(ref.constData()) + ((size_t)ry * kWidth + rx) * 4;
      const QRgb c = video.pixel((int)(video.width() * fx), (int)(video.height() * fy));
      SCOPED_TRACE(QString("point %1,%2: shown %3,%4,%5, sent %6,%7,%8")
                       .arg(rx).arg(ry).arg(qRed(c)).arg(qGreen(c)).arg(qBlue(c))
                       .arg(r[0]).arg(r[1]).arg(r[2]).toStdString());
      EXPECT_LT(std::abs(qRed(c) - r[0]), 40);
      EXPECT_LT(std::abs(qGreen(c) - r[1]), 40);
      EXPECT_LT(std::abs(qBlue(c) - r[2]), 40);
    }
}

}  // namespace
