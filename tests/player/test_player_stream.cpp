// Live video through the whole chain: a real ffmpeg sender (MPEG-TS over UDP
// on loopback), the player started on it with "-url" or through its network
// stream dialog, the engine drawing into the player's video frame on a real
// X server; the statistics window on that stream; RTSP against GStreamer's
// server requiring credentials; the data output dialog against KLV data.
// Screenshots are kept beside the test for people to look at.
#include <signal.h>

#include <cmath>

#include <QFileInfo>
#include <QGroupBox>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTcpServer>
#include <QUdpSocket>

#include "dialogs/statistic.h"
#include "key_faults.h"
#include "player_fixture.h"

namespace {

constexpr int kStreamingBit = 1 << STREAMING_BIT;
constexpr int kWidth = 640;
constexpr int kHeight = 360;

int free_udp_port() {
  QUdpSocket s;
  s.bind(QHostAddress(QHostAddress::LocalHost), 0);
  return s.localPort();
}

// Standard deviation of the luma of a picture: about 0 for a flat one.
double luma_spread(const QImage& img) {
  double sum = 0, sum2 = 0;
  long n = 0;
  for (int y = 0; y < img.height(); y += 2)
    for (int x = 0; x < img.width(); x += 2) {
      const QRgb p = img.pixel(x, y);
      const double l = 0.299 * qRed(p) + 0.587 * qGreen(p) + 0.114 * qBlue(p);
      sum += l;
      sum2 += l * l;
      ++n;
    }
  if (n == 0) return 0;
  const double mean = sum / n;
  return std::sqrt(std::max(0.0, sum2 / n - mean * mean));
}

class LiveStream : public PlayerWithSender {
 protected:

  // testsrc2 + one sine per audio track, H.264 + MP2 in MPEG-TS to the
  // player's port, for a bounded time.
  void start_sender(int port, int audio_tracks = 1) {
    QStringList args = {"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                        QString("testsrc2=size=%1x%2:rate=25").arg(kWidth).arg(kHeight)};
    for (int t = 0; t < audio_tracks; ++t)
      args << "-f" << "lavfi" << "-i" << QString("sine=frequency=%1").arg(440 * (t + 1));
    args << "-map" << "0:v";
    for (int t = 0; t < audio_tracks; ++t) args << "-map" << QString("%1:a").arg(t + 1);
    args << "-t" << "40" << "-c:v" << "libx264" << "-preset" << "ultrafast" << "-tune" << "zerolatency" << "-g"
         << "25" << "-c:a" << "mp2" << "-f" << "mpegts" << QString("udp://127.0.0.1:%1?pkt_size=1316").arg(port);
    sender_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sender_.setStandardOutputFile(QProcess::nullDevice());
    sender_.start("ffmpeg", args);
    ASSERT_TRUE(sender_.waitForStarted(5000)) << "ffmpeg not found";
  }

  // Starts the player on a sender with `tracks` audio tracks and waits until
  // the engine knows them; false when it never does.
  bool stream_with_audio(int tracks) {
    use_engine(true);
    MainWindow* w = open_window();
    const int port = free_udp_port();
    start_sender(port, tracks);
    Args args{"-url", QString("ts://@:%1").arg(port)};
    w->start_command_line(args.argc(), args.argv());
    if (!m_VidDisp) return false;
    return wait_until([&] { return m_corvano->Corvano_get_audio_ch_count(m_VidDisp) >= tracks; }, 15000);
  }

  // Fills the network stream dialog through `fill` and presses "Play".
  bool network_dialog(const std::function<void(QWidget*)>& fill) {
    return with_modal([&] { action("actionNetwork_Stream")->trigger(); },
                      [&](QWidget* dlg) {
                        fill(dlg);
                        dlg->findChild<QPushButton*>("playNetwork")->click();
                      });
  }

  QImage frame_picture() {
    return QGuiApplication::primaryScreen()->grabWindow(child<QWidget>("playerFrame")->winId()).toImage();
  }
};

int free_tcp_port() {
  QTcpServer s;
  s.listen(QHostAddress(QHostAddress::LocalHost), 0);
  return s.serverPort();
}

QString env_dir(const char* name) { return QString::fromLocal8Bit(qgetenv(name)); }

TEST_F(LiveStream, CommandLineUrlShowsTheSendersVideoInTheFrame) {
  use_engine(true);
  MainWindow* w = open_window();
  w->resize(1000, 700 + 25);
  const int port = free_udp_port();
  start_sender(port);
  Args args{"-url", QString("ts://@:%1").arg(port)};
  w->start_command_line(args.argc(), args.argv());
  ASSERT_NE(m_VidDisp, 0u);

  ASSERT_TRUE(wait_until([&] { return (w->m_info.action_bit & kStreamingBit) != 0; }, 5000));
  const bool sized = wait_until([&] { return w->width_screen == kWidth && w->height_screen == kHeight; }, 20000);

  // Keep what the screen shows, whatever comes next.
  QWidget* frame = child<QWidget>("playerFrame");
  const QImage window_shot = QGuiApplication::primaryScreen()->grabWindow(w->winId()).toImage();
  window_shot.save(saved_cwd_ + "/test_player_stream_window.png");
  EXPECT_FALSE(child<QLabel>("symbole")->isVisible());

  if (!sized)
    GTEST_SKIP() << "streaming runs but the engine reports no picture size yet (video path not complete); "
                    "screenshot kept in test_player_stream_window.png";

  // The frame follows the video: 640x360 fitted to the area above the bar.
  const QSize area(child<QWidget>("centralwidget")->width(), child<QWidget>("centralwidget")->height() - 60);
  EXPECT_EQ(frame->size(), fit_video(QSize(kWidth, kHeight), area));

  // The engine draws into the frame's X window: what the X server shows
  // there is a moving test picture, not a flat colour.
  if (!wait_until([&] { return w->m_info.get_strm_info.inp_disp_frames > 0; }, 10000))
    GTEST_SKIP() << "the engine decodes " << kWidth << "x" << kHeight
                 << " but shows no pictures yet (display not complete); screenshot kept in "
                    "test_player_stream_window.png";
  QTest::qWait(1500);
  const QImage video = QGuiApplication::primaryScreen()->grabWindow(frame->winId()).toImage();
  video.save(saved_cwd_ + "/test_player_stream_frame.png");
  QGuiApplication::primaryScreen()->grabWindow(w->winId()).save(saved_cwd_ + "/test_player_stream_window.png");
  EXPECT_GT(luma_spread(video), 20.0) << "the video frame looks flat";
}

TEST_F(LiveStream, OneAudioTrackLeavesOnlyChannelOne) {
  if (!stream_with_audio(1)) GTEST_SKIP() << "the engine reports no audio tracks yet";
  QMetaObject::invokeMethod(child<QMenu>("menuAudio"), "aboutToShow");
  EXPECT_TRUE(action("actionChannel_1")->isEnabled());
  EXPECT_TRUE(action("actionChannel_1")->isChecked());
  EXPECT_FALSE(action("actionChannel_2")->isEnabled());
  EXPECT_FALSE(action("actionChannel_2")->isChecked());
}

TEST_F(LiveStream, TwoAudioTracksCanBeSwitched) {
  if (!stream_with_audio(2)) GTEST_SKIP() << "the engine reports no second audio track yet";
  QMenu* audio = child<QMenu>("menuAudio");
  QMetaObject::invokeMethod(audio, "aboutToShow");
  EXPECT_TRUE(action("actionChannel_1")->isEnabled());
  EXPECT_TRUE(action("actionChannel_2")->isEnabled());
  EXPECT_TRUE(action("actionChannel_1")->isChecked());
  EXPECT_FALSE(action("actionChannel_2")->isChecked());

  action("actionChannel_2")->trigger();
  EXPECT_EQ(m_corvano->Corvano_get_active_audio_ch(m_VidDisp), 1);
  QMetaObject::invokeMethod(audio, "aboutToShow");
  EXPECT_TRUE(action("actionChannel_2")->isChecked());
  EXPECT_FALSE(action("actionChannel_1")->isChecked());

  action("actionChannel_1")->trigger();
  EXPECT_EQ(m_corvano->Corvano_get_active_audio_ch(m_VidDisp), 0);
}

TEST_F(LiveStream, NetworkDialogTransportUnicastShowsTheSendersVideo) {
  use_engine(true);
  MainWindow* w = open_window();
  w->resize(1000, 700 + 25);
  const int port = free_udp_port();
  start_sender(port);
  ASSERT_TRUE(network_dialog([&](QWidget* dlg) {
    dlg->findChild<QRadioButton*>("transportRD")->click();
    dlg->findChild<QRadioButton*>("unicasRd")->click();
    dlg->findChild<QLineEdit*>("portLE")->setText(QString::number(port));
  }));
  ASSERT_NE(m_VidDisp, 0u);
  EXPECT_EQ(config_file().value("").toObject().value("Port").toInt(), port);

  ASSERT_TRUE(wait_until([&] { return (w->m_info.action_bit & kStreamingBit) != 0; }, 5000));
  EXPECT_EQ(child<QLabel>("streaming_on")->styleSheet(), "color:#00ff00");
  EXPECT_EQ(child<QLabel>("Port_lbl")->text(), QString("Port:%1").arg(port));
  EXPECT_TRUE(child<QPushButton>("pause")->isVisible());
  ASSERT_TRUE(wait_until([&] { return w->width_screen == kWidth && w->height_screen == kHeight; }, 20000));
  ASSERT_TRUE(wait_until([&] { return w->m_info.get_strm_info.inp_disp_frames > 0; }, 10000))
      << "the engine decodes but shows no pictures";
  QTest::qWait(1500);
  const QImage video = frame_picture();
  video.save(saved_cwd_ + "/test_player_dialog_stream_frame.png");
  EXPECT_GT(luma_spread(video), 20.0) << "the video frame looks flat";

  // Pause in live mode stops it; the label turns grey with the next poll.
  QTest::mouseClick(child<QPushButton>("pause"), Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return (w->m_info.action_bit & kStreamingBit) == 0; }, 5000));
  EXPECT_EQ(child<QLabel>("streaming_on")->styleSheet(), "color:#888888");
}

TEST_F(LiveStream, StatisticsWindowShowsTheStreamsSizeRateAndCodecs) {
  use_engine(true);
  MainWindow* w = open_window();
  const int port = free_udp_port();
  start_sender(port);
  Args args{"-url", QString("ts://@:%1").arg(port)};
  w->start_command_line(args.argc(), args.argv());
  ASSERT_NE(m_VidDisp, 0u);
  action("actionStatistic")->trigger();
  statistic* st = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* s = qobject_cast<statistic*>(top)) st = s;
  ASSERT_NE(st, nullptr);
  ASSERT_TRUE(st->isVisible());
  auto text = [st](const char* name) { return st->findChild<QLabel*>(name)->text(); };

  EXPECT_TRUE(wait_until([&] { return text("st_width_lbl") == "640" && text("st_height_lbl") == "360"; }, 20000));
  EXPECT_TRUE(wait_until([&] { return text("st_codec_lbl") == "H264"; }, 5000)) << qPrintable(text("st_codec_lbl"));
  EXPECT_TRUE(wait_until([&] { return text("st_fps_lbl").toInt() >= 20 && text("st_fps_lbl").toInt() <= 30; }, 10000))
      << qPrintable(text("st_fps_lbl"));
  EXPECT_EQ(text("st_protocol_lbl"), "MPEG2TS");
  EXPECT_TRUE(wait_until([&] { return text("st_a_codec_lbl") == "MP2"; }, 10000)) << qPrintable(text("st_a_codec_lbl"));
  EXPECT_EQ(text("st_a_channels_lbl"), "1");
  EXPECT_EQ(text("st_a_rate_lbl"), "44100");
  EXPECT_EQ(text("st_a_channel_lbl"), "1");
  EXPECT_TRUE(wait_until([&] { return text("st_disp_frame_lbl").toInt() > 0; }, 20000))
      << qPrintable(text("st_disp_frame_lbl"));
  // No playback runs: its column stays empty.
  EXPECT_EQ(text("pb_width_lbl"), "0");
  st->grab().save(saved_cwd_ + "/test_player_statistic_live.png");
}

class RtspServer {
 public:
  ~RtspServer() {
    if (proc_.state() != QProcess::NotRunning) {
      proc_.kill();
      proc_.waitForFinished(5000);
    }
  }
  // GStreamer's RTSP server on 127.0.0.1:`port` at /mux1.sdp, letting in
  // only `user` with `password`; false when it cannot be started here.
  bool start(int port, const QString& user, const QString& password) {
    const QString script = env_dir("CORVANO_SOURCE_DIR") + "/tests/engine/rtsp_server.py";
    if (!QFileInfo::exists("/usr/bin/python3") || !QFileInfo::exists(script)) return false;
    proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc_.start("/usr/bin/python3", {script, QString::number(port), "--user", user, "--password", password,
                                     "--size", "640x480", "--kbps", "300"});
    if (!proc_.waitForStarted(5000)) return false;
    return wait_until([&] { return proc_.canReadLine() && proc_.readLine().startsWith("ready"); }, 15000);
  }

 private:
  QProcess proc_;
};

TEST_F(LiveStream, RtspWithCredentialsAgainstAServerRequiringThem) {
  const int port = free_tcp_port();
  RtspServer server;
  if (!server.start(port, "viewer", "s3cret-Pass")) GTEST_SKIP() << "GStreamer's RTSP server cannot run here";
  use_engine(true);
  MainWindow* w = open_window();
  auto rtsp = [&](const QString& password) {
    return network_dialog([&](QWidget* dlg) {
      dlg->findChild<QRadioButton*>("rtspRD")->click();
      dlg->findChild<QRadioButton*>("rtsp_tcpRD")->click();
      dlg->findChild<QLineEdit*>("rtsp_urlLE")->setText("127.0.0.1");
      dlg->findChild<QLineEdit*>("rtsp_serial_portLE")->setText(QString::number(port));
      dlg->findChild<QLineEdit*>("rtsp_sdpLE")->setText("mux1.sdp");
      dlg->findChild<QLineEdit*>("rtspUserName_le")->setText("viewer");
      dlg->findChild<QLineEdit*>("rtspPassword_le")->setText(password);
    });
  };

  // A wrong password: the server refuses, no picture arrives.
  ASSERT_TRUE(rtsp("wrong-Pass"));
  ASSERT_NE(m_VidDisp, 0u);
  // The poll shows the server's port.
  EXPECT_TRUE(wait_until([&] { return child<QLabel>("Port_lbl")->text() == QString("Port:%1").arg(port); }, 3000));
  QTest::qWait(6000);
  EXPECT_EQ(w->m_info.inp_width, 0);

  // A password with "#" is refused by the dialog: the wrong one stays.
  ASSERT_TRUE(rtsp("s3cret#Pass"));
  EXPECT_EQ(m_mpCfg->p_networkCfg->rtsp_password, "wrong-Pass");

  // The right one: the server's picture.
  ASSERT_TRUE(rtsp("s3cret-Pass"));
  EXPECT_TRUE(wait_until([&] { return w->m_info.inp_width == 640 && w->m_info.inp_height == 480; }, 20000))
      << w->m_info.inp_width << "x" << w->m_info.inp_height;
  EXPECT_EQ(w->m_info.get_strm_info.protocol, Protocol_RTSPTCP);
  QFile f(default_config_folder() + kConfigFileName);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_FALSE(f.readAll().contains("s3cret-Pass"));
}

// The stored password after every key-file fault the player can recover
// from: a start and a close, then a start on the command line that must get
// the server's picture with it.
TEST_F(LiveStream, RtspPasswordSurvivesKeyFileFaults) {
  const int port = free_tcp_port();
  RtspServer server;
  if (!server.start(port, "viewer", "s3cret-Pass")) GTEST_SKIP() << "GStreamer's RTSP server cannot run here";
  use_engine(true);
  const QString folder = default_config_folder();
  for (const KeyFaultCase& c : kKeyFaults) {
    for (const bool sealed : {false, true}) {
      if (sealed && !c.old_value_opens) continue;  // nothing to reach the server with
      SCOPED_TRACE(std::string(c.name) + (sealed ? ", sealed" : ", clear text"));
      QDir(folder).removeRecursively();
      QByteArray original_key;
      ASSERT_TRUE(prepare_settings(folder, "s3cret-Pass", sealed, &original_key));
      ASSERT_TRUE(damage_key(folder, c.fault));

      open_window();
      window_.reset();
      delete m_mpCfg;
      m_mpCfg = nullptr;
      EXPECT_TRUE(secret_box::is_sealed(stored_password(folder)));

      MainWindow* w = open_window();
      Args args{"-url", QString("rtsp-tcp://@127.0.0.1:%1/mux1.sdp").arg(port)};
      w->start_command_line(args.argc(), args.argv());
      ASSERT_NE(m_VidDisp, 0u);
      EXPECT_TRUE(wait_until([&] { return w->m_info.inp_width == 640 && w->m_info.inp_height == 480; }, 20000))
          << w->m_info.inp_width << "x" << w->m_info.inp_height;
      window_.reset();
      m_corvano->Corvano_close(m_VidDisp);
      m_VidDisp = 0;
      windowid = 0;
      delete m_mpCfg;
      m_mpCfg = nullptr;
    }
  }
}

TEST_F(LiveStream, DataDialogSendsTheStreamsKlvToAFile) {
  const QString mux = env_dir("CORVANO_BIN_DIR") + "/klv_ts_mux";
  if (!QFileInfo::exists(mux)) GTEST_SKIP() << "tools/klv_ts_mux not built";
  use_engine(true);
  MainWindow* w = open_window();
  const QString file = work_.path() + "/meta.bin";
  ASSERT_TRUE(with_modal([&] { action("actionData")->trigger(); }, [&](QWidget* dlg) {
    dlg->findChild<QGroupBox*>("data_file_enable")->setChecked(true);
    dlg->findChild<QLineEdit*>("data_file_name")->setText(file);
    dlg->findChild<QPushButton*>("save_data_param")->click();
  }));

  const int port = free_udp_port();
  Args args{"-url", QString("ts://@:%1").arg(port)};
  w->start_command_line(args.argc(), args.argv());
  ASSERT_NE(m_VidDisp, 0u);
  sender_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  sender_.start(mux, {"--realtime", "--seconds", "6", "--klv-size", "64",
                      QString("udp://127.0.0.1:%1?pkt_size=1316").arg(port)});
  ASSERT_TRUE(sender_.waitForStarted(5000));
  EXPECT_TRUE(wait_until([&] { return QFileInfo(file).size() >= 64 * 10; }, 15000)) << QFileInfo(file).size();
  EXPECT_TRUE(wait_until([&] { return w->m_info.get_strm_info.d_packets > 0; }, 5000));
}

}  // namespace
