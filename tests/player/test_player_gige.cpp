// The player on a GigE Vision camera (aravis's fake camera): chosen in the
// network stream dialog, shown in the player's video frame, recorded raw
// with the record button.
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QUdpSocket>

#include "gige_camera.h"
#include "player_fixture.h"

namespace {

// Drives the real player window against a fake camera and checks the result from outside: pixels
// grabbed from the screen and bytes of the recorded file. The network dialog is accepted first, on
// a port picked beforehand, and the camera is started afterwards on that same port. From then on
// the test polls the window's counters and action bits, since stream, display and recorder change
// state some time after a click.
constexpr int kWidth = 640;
constexpr int kHeight = 360;

// Binding to port 0 makes the system pick an unused port. The socket closes on return, which frees
// the number for the player.
int free_port() {
  QUdpSocket s;
  s.bind(QHostAddress(QHostAddress::LocalHost), 0);
  return s.localPort();
}

// How many distinct colours a sample of the picture has: the camera's RGB
// pattern has many, a grey or flat picture few.
int colours(const QImage& img) {
  QSet<QRgb> seen;
  // One pixel in sixteen is sampled. The mask drops alpha and the low four bits of each channel,
  // so 0x12 and 0x1F count as one shade and slight noise adds no colours.
  for (int y = 0; y < img.height(); y += 4)
    for (int x = 0; x < img.width(); x += 4) seen.insert(img.pixel(x, y) & 0xF0F0F0);
  return seen.size();
}

class PlayerGige : public PlayerWindow {};

TEST_F(PlayerGige, NetworkDialogGigeShowsAndRecordsTheCamera) {
  use_engine(true);
  MainWindow* w = open_window();
  w->resize(1000, 700 + 25);
  const int port = free_port();
  const QString dir = QDir::currentPath();
  gige_peer::FakeCamera cam;
  ASSERT_TRUE(with_modal([&] { action("actionNetwork_Stream")->trigger(); },
                         [&](QWidget* dlg) {
                           dlg->findChild<QRadioButton*>("GigeRD")->click();
                           dlg->findChild<QRadioButton*>("unicasRd")->click();
                           dlg->findChild<QLineEdit*>("portLE")->setText(QString::number(port));
                           dlg->findChild<QPushButton*>("playNetwork")->click();
                         }));
  ASSERT_NE(m_VidDisp, 0u);
  ASSERT_TRUE(cam.start(dir.toStdString(), port, "RGB8", kWidth, kHeight, 25));
  ASSERT_TRUE(cam.wait_streaming(30000)) << peers::read_file(cam.log);

  // The size has to come from the stream: the window was resized to other numbers, so a match
  // shows that the camera's format arrived.
  ASSERT_TRUE(wait_until([&] { return w->width_screen == kWidth && w->height_screen == kHeight; }, 20000));
  ASSERT_TRUE(wait_until([&] { return w->m_info.get_strm_info.inp_disp_frames > 0; }, 10000));
  EXPECT_EQ(w->m_info.get_strm_info.protocol, Protocol_Gige);
  QTest::qWait(1500);
  const QImage video =
      QGuiApplication::primaryScreen()->grabWindow(child<QWidget>("playerFrame")->winId()).toImage();
  video.save(saved_cwd_ + "/test_player_gige_frame.png");
  EXPECT_GT(colours(video), 50) << "the video frame does not show the camera's colours";

  // Record: a raw file grows; record again: it stops.
  m_mpCfg->p_recordCfg->directory_path = dir;
  QTest::mouseClick(child<QPushButton>("Record"), Qt::LeftButton);
  // RGB8 takes three bytes a pixel: 640 * 360 * 3 = 691200 bytes a picture, so the wait below ends
  // at 3456000 bytes.
  const long picture = (long)kWidth * kHeight * 3;
  std::string file;
  ASSERT_TRUE(wait_until(
      [&] {
        auto files = peers::list_dir(dir.toStdString(), ".yuv");
        if (files.empty()) return false;
        file = files[0];
        return gige_peer::file_size(file) >= 5 * picture;
      },
      20000));
  ASSERT_TRUE(wait_until([&] { return (w->m_info.action_bit & (1 << RECORD_BIT)) != 0; }, 5000));
  QTest::mouseClick(child<QPushButton>("Record"), Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return (w->m_info.action_bit & (1 << RECORD_BIT)) == 0; }, 5000));
  long size = -1;
  ASSERT_TRUE(wait_until(
      [&] {
        // The cleared record bit does not prove that the file is complete, so its size must stay
        // the same for 500 ms before it is judged.
        long before = gige_peer::file_size(file);
        QTest::qWait(500);
        size = gige_peer::file_size(file);
        return size == before;
      },
      10000));
  // A remainder would mean that the recording ends inside a picture.
  EXPECT_EQ(size % picture, 0);
}

}  // namespace
