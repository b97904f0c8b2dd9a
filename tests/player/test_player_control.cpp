// The main window's control on a real X server with the real engine:
// recording start and stop, pause in live mode, the board datagram on a
// real UDP listener, drag and drop of recordings, the open-file task and its
// completion, the speed buttons, the source switch, the seek bar and
// hardware acceleration.
#include <QCursor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QSlider>
#include <QUdpSocket>
#include <QUrl>
#include <QWindow>

#include "dialogs/stream_data.h"
#include "player_fixture.h"

namespace {

constexpr int kStreamingBit = 1 << STREAMING_BIT;
constexpr int kRecordBit = 1 << RECORD_BIT;
constexpr int kBoardPort = 3100;

int free_port() {
  QUdpSocket s;
  s.bind(QHostAddress(QHostAddress::LocalHost), 0);
  return s.localPort();
}

class Control : public PlayerWindow {
 protected:
  // Settings that stream MPEG-TS on a free local port and record into
  // `record_dir` (empty: a folder that does not exist).
  void stream_settings(const QString& record_dir) {
    const QString dir = record_dir.isEmpty() ? work_.path() + "/no/such/folder" : record_dir;
    write_config(QString(R"({"": {"Transport": 1, "Mode": 1, "Port": %1}, "record": {"Path": "%2"}})")
                     .arg(free_port())
                     .arg(dir)
                     .toUtf8());
  }

  bool wait_bits(MainWindow* w, int mask, int want) {
    return wait_until([&] { return (w->m_info.action_bit & mask) == want; }, 5000);
  }

  // Offers `w` a drag of `urls`; true when it takes it.
  static bool drag_accepted(MainWindow* w, const QList<QUrl>& urls) {
    QMimeData mime;
    mime.setUrls(urls);
    QDragEnterEvent ev(QPoint(20, 20), Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    ev.setAccepted(false);
    QApplication::sendEvent(w, &ev);
    const bool taken = ev.isAccepted() && ev.dropAction() == Qt::MoveAction;
    // The drag leaves again: the application forgets its drop target.
    QDragLeaveEvent leave;
    QApplication::sendEvent(w, &leave);
    return taken;
  }

  // A drag that enters the window and is dropped there, as the desktop
  // delivers it.
  static void drop(MainWindow* w, const QString& path) {
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(path)});
    QDragEnterEvent enter(QPoint(20, 20), Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent ev(QPointF(20, 20), Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &ev);
  }
};

// ---- recording

TEST_F(Control, RecordWhileIdleWithoutTheFolderOpensTheNetworkDialog) {
  stream_settings("");
  use_engine(true);
  open_window();
  QString dialog;
  EXPECT_TRUE(with_modal([&] { QTest::mouseClick(child<QPushButton>("Record"), Qt::LeftButton); },
                         [&](QWidget* dlg) { dialog = dlg->metaObject()->className(); }));
  EXPECT_EQ(dialog, "network_stream");
  // Closing it starts nothing.
  EXPECT_EQ(m_VidDisp, 0u);
  EXPECT_EQ(m_mpCfg->p_networkCfg->is_recording, 0);
}

TEST_F(Control, RecordWhileIdleStreamsAndRecordsPauseStopsBoth) {
  stream_settings(work_.path());
  use_engine(true);
  MainWindow* w = open_window();
  QTest::mouseClick(child<QPushButton>("Record"), Qt::LeftButton);
  ASSERT_NE(m_VidDisp, 0u);
  EXPECT_EQ(m_mpCfg->p_networkCfg->is_recording, 1);
  ASSERT_TRUE(wait_bits(w, kStreamingBit | kRecordBit, kStreamingBit | kRecordBit));
  EXPECT_EQ(action("actionStartRecord")->text(), "Stop Record");
  EXPECT_FALSE(child<QLabel>("symbole")->isVisible());

  // Record while recording stops only the recording; again starts it alone
  // on top of the running stream.
  QTest::mouseClick(child<QPushButton>("Record"), Qt::LeftButton);
  ASSERT_TRUE(wait_bits(w, kStreamingBit | kRecordBit, kStreamingBit));
  EXPECT_EQ(action("actionStartRecord")->text(), "Start Record");
  QTest::mouseClick(child<QPushButton>("Record"), Qt::LeftButton);
  ASSERT_TRUE(wait_bits(w, kStreamingBit | kRecordBit, kStreamingBit | kRecordBit));

  // Pause in live mode ends streaming and recording.
  ASSERT_TRUE(child<QPushButton>("pause")->isVisible());
  QTest::mouseClick(child<QPushButton>("pause"), Qt::LeftButton);
  ASSERT_TRUE(wait_bits(w, kStreamingBit | kRecordBit, 0));
  EXPECT_TRUE(child<QPushButton>("playButton")->isVisible());
  EXPECT_EQ(action("actionStartRecord")->text(), "Start Record");
  // Play while a stream runs does nothing; here it starts it again.
  QTest::mouseClick(child<QPushButton>("playButton"), Qt::LeftButton);
  EXPECT_TRUE(wait_bits(w, kStreamingBit, kStreamingBit));
}

TEST_F(Control, StartRecordWithoutTheFolderAsksAndStopsWhenCancelled) {
  stream_settings("");
  use_engine(true);
  MainWindow* w = open_window();
  ASSERT_EQ(w->init_video(), 0);
  ASSERT_TRUE(wait_bits(w, kStreamingBit, kStreamingBit));
  EXPECT_TRUE(with_modal([&] { QTest::mouseClick(child<QPushButton>("Record"), Qt::LeftButton); }, [](QWidget*) {}));
  QTest::qWait(1500);
  EXPECT_EQ(w->m_info.action_bit & kRecordBit, 0);
}

// ---- the board datagram

class BoardListener {
 public:
  // A loopback address of its own, so no other test's board gets these.
  static constexpr const char* kAddress = "127.83.0.1";
  bool bind() { return socket_.bind(QHostAddress(kAddress), kBoardPort); }
  QByteArray next() {
    if (!wait_until([&] { return socket_.hasPendingDatagrams(); }, 3000)) return {};
    QByteArray d(static_cast<int>(socket_.pendingDatagramSize()), 0);
    socket_.readDatagram(d.data(), d.size());
    return d;
  }
  bool quiet(int ms) { return !wait_until([&] { return socket_.hasPendingDatagrams(); }, ms); }

 private:
  QUdpSocket socket_;
};

TEST_F(Control, BoardDatagramStopsAndResumesTheBoardsStream) {
  BoardListener board;
  ASSERT_TRUE(board.bind());
  write_config(QString(R"({"board_ip": {"IP": "%1"}})").arg(BoardListener::kAddress).toUtf8());
  use_engine(true);
  MainWindow* w = open_window();
  ASSERT_NE(velmora_board, 0u);

  EXPECT_EQ(set_streaming_opertion(0), 6);
  EXPECT_EQ(board.next().toHex(' '), "a5 2b d2 02 00 00");
  EXPECT_EQ(set_streaming_opertion(1), 6);
  EXPECT_EQ(board.next().toHex(' '), "a5 2b d3 02 00 01");
  EXPECT_EQ(set_streaming_opertion(7), 6);
  EXPECT_EQ(board.next().toHex(' '), "a5 2b d2 02 00 00");

  // Stopping a playback tells the board to resume.
  ASSERT_EQ(w->init_vid_app(), 0);
  w->stop_all();
  EXPECT_EQ(board.next().toHex(' '), "a5 2b d3 02 00 01");
  EXPECT_TRUE(board.quiet(300));
}

TEST_F(Control, WithoutABoardNoDatagramIsSent) {
  for (const char* json : {"{}", R"({"board_ip": {"IP": "0"}})"}) {
    write_config(json);
    use_engine(false);
    open_window();
    EXPECT_EQ(velmora_board, 0u) << json;
    EXPECT_EQ(set_streaming_opertion(0), 0) << json;
    window_.reset();
    delete m_mpCfg;
    m_mpCfg = nullptr;
  }
}

// ---- drag and drop, the open-file task

TEST_F(Control, DragEnterTakesOnlyTheTsSuffix) {
  use_engine(false);
  MainWindow* w = open_window();
  struct Case {
    QList<QUrl> urls;
    bool taken;
  };
  const QString dir = work_.path();
  const Case cases[] = {
      {{QUrl::fromLocalFile(dir + "/rec.ts")}, true},
      {{QUrl::fromLocalFile(dir + "/2024 06 01 12 00 00.ts")}, true},
      {{QUrl::fromLocalFile(dir + "/REC.TS")}, false},
      {{QUrl::fromLocalFile(dir + "/rec.Ts")}, false},
      {{QUrl::fromLocalFile(dir + "/a.part.ts")}, false},
      {{QUrl::fromLocalFile(dir + "/rec.tsx")}, false},
      {{QUrl::fromLocalFile(dir + "/ts")}, false},
      {{QUrl("http://example.com/rec.ts")}, false},
      {{}, false},
      // Only the first of several counts.
      {{QUrl::fromLocalFile(dir + "/a.txt"), QUrl::fromLocalFile(dir + "/b.ts")}, false},
      {{QUrl::fromLocalFile(dir + "/b.ts"), QUrl::fromLocalFile(dir + "/a.txt")}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(drag_accepted(w, c.urls), c.taken) << qPrintable(c.urls.isEmpty() ? "(none)" : c.urls.first().toString());
}

TEST_F(Control, DropStartsThePlaybackTaskAndItsCompletionCheck) {
  use_engine(true);
  MainWindow* w = open_window();
  // A path with a blank and a non-Latin letter reaches the engine unchanged.
  const QString path = work_.path() + "/Überwachung 1.ts";
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  w->pback_spd = PLAYER_SPD_FAST;
  w->pback_dir = PLAYER_DIR_PREVWARD;

  drop(w, path);
  ASSERT_NE(m_VidDisp, 0u);
  EXPECT_EQ(w->pback_spd, PLAYER_SPD_NORMAL);
  EXPECT_EQ(w->pback_dir, PLAYER_DIR_FORWARD);
  EXPECT_FALSE(child<QLabel>("wait_lbl")->isVisible());
  EXPECT_TRUE(child<QWidget>("animate_frame")->isVisible());

  // This engine has no file player yet: the start fails, the animation goes
  // and the seek bar stays unusable. With a file player the same check
  // enables the bar and the time labels.
  ASSERT_TRUE(wait_until([] { return open_file_outcome() != OPEN_FILE_OPENING; }, 5000));
  ASSERT_TRUE(wait_until([&] { return !child<QWidget>("animate_frame")->isVisible(); }, 2000));
  if (open_file_outcome() == OPEN_FILE_FAILED) {
    EXPECT_FALSE(child<QSlider>("status_slider")->isEnabled());
    EXPECT_FALSE(child<QLabel>("sof_lbl")->isEnabled());
  } else {
    EXPECT_TRUE(child<QSlider>("status_slider")->isEnabled());
    EXPECT_TRUE(child<QLabel>("eof_lbl")->isEnabled());
    EXPECT_EQ(action("actionStartStream")->text(), "Pause");
  }
}

TEST_F(Control, WaitAnimationShowsOneStepPerTickAndClearsOnTheSeventh) {
  use_engine(false);
  MainWindow* w = open_window();
  const char* names[] = {"wait_1", "wait_2", "wait_3", "wait_4", "wait_5", "wait_6"};
  for (const char* n : names) child<QLabel>(n)->hide();  // as a playback start leaves them
  for (int tick = 1; tick <= 6; ++tick) {
    w->open_file_animate();
    for (int i = 0; i < 6; ++i) EXPECT_EQ(!child<QLabel>(names[i])->isHidden(), i < tick) << tick << " " << i;
  }
  w->open_file_animate();
  for (const char* n : names) EXPECT_TRUE(child<QLabel>(n)->isHidden());
  w->open_file_animate();
  EXPECT_FALSE(child<QLabel>("wait_1")->isHidden());
}

// ---- playback buttons, source switch, seek bar

TEST_F(Control, SpeedButtonsSetDirectionAndSpeed) {
  use_engine(false);
  MainWindow* w = open_window();
  w->pback_spd = PLAYER_SPD_X2;
  w->on_forward_playback_clicked();  // "Prevward": backwards, the speed kept
  EXPECT_EQ(w->pback_dir, PLAYER_DIR_PREVWARD);
  EXPECT_EQ(w->pback_spd, PLAYER_SPD_X2);
  w->on_fast_playback_clicked();
  EXPECT_EQ(w->pback_dir, PLAYER_DIR_FORWARD);
  EXPECT_EQ(w->pback_spd, PLAYER_SPD_FAST);
  w->on_forward_playback_clicked();
  w->on_forward_playback_2_clicked();  // "Normal"
  EXPECT_EQ(w->pback_dir, PLAYER_DIR_FORWARD);
  EXPECT_EQ(w->pback_spd, PLAYER_SPD_NORMAL);
}

TEST_F(Control, SwitchWithoutAnInstanceFlipsTheShownSource) {
  use_engine(false);
  MainWindow* w = open_window();
  action("actionSwitch_Dispuch")->trigger();
  EXPECT_EQ(w->active_app, PLAYBACK_APP);
  QTest::mouseClick(child<QPushButton>("switch_dispatch"), Qt::LeftButton);
  EXPECT_EQ(w->active_app, STREAMING_APP);
}

TEST_F(Control, SwitchingToPlaybackShowsTheSeekBarAndTimes) {
  use_engine(true);
  MainWindow* w = open_window();
  ASSERT_EQ(w->init_vid_app(), 0);
  QTest::mouseClick(child<QPushButton>("switch_dispatch"), Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return w->active_app == PLAYBACK_APP; }, 3000));
  EXPECT_TRUE(child<QSlider>("status_slider")->isVisible());
  EXPECT_TRUE(child<QWidget>("play_speed")->isVisible());
  EXPECT_TRUE(child<QPushButton>("stream")->isVisible());
  EXPECT_FALSE(child<QPushButton>("Record")->isVisible());
  EXPECT_FALSE(child<QLabel>("Port_lbl")->isVisible());

  w->set_playback_status(PLAYRE_STATUS_EOF, 6000 + 5, 61);
  EXPECT_EQ(child<QLabel>("sof_lbl")->text(), "01:01");
  EXPECT_EQ(child<QLabel>("eof_lbl")->text(), "100:05");
  EXPECT_EQ(child<QLabel>("eof_lbl")->styleSheet(), "color: rgb(250, 0, 0);");
  EXPECT_EQ(child<QLabel>("sof_lbl")->styleSheet(), "QLabel{color:rgb(255,255,255)};");
  EXPECT_EQ(child<QSlider>("status_slider")->maximum(), 6005);
  EXPECT_EQ(child<QSlider>("status_slider")->value(), 61);
  EXPECT_TRUE(child<QPushButton>("pause")->isVisible());
  w->set_playback_status(PLAYRE_STATUS_PAUSING, 10, -1);  // a negative second changes nothing
  EXPECT_EQ(child<QLabel>("sof_lbl")->text(), "01:01");
  EXPECT_TRUE(child<QPushButton>("pause")->isVisible());
  w->set_playback_status(PLAYRE_STATUS_PAUSING, 10, 3);
  EXPECT_FALSE(child<QPushButton>("pause")->isVisible());
  EXPECT_TRUE(child<QPushButton>("playButton")->isVisible());

  // "Stop All" shows the live source again.
  action("actionStop_All")->trigger();
  EXPECT_TRUE(wait_until([&] { return w->active_app == STREAMING_APP; }, 3000));
}

TEST_F(Control, SeekBarJumpsToTheClickedSpotOnlyWhileTheButtonIsHeld) {
  use_engine(true);
  MainWindow* w = open_window();
  ASSERT_EQ(w->init_vid_app(), 0);
  child<QTimer>("get_action_info_timer")->stop();
  QSlider* bar = child<QSlider>("status_slider");
  bar->show();
  bar->raise();
  bar->setEnabled(true);
  bar->setRange(0, 1000);
  bar->setValue(0);
  settle();

  // A change while no button is held (as the poll makes them) stays as it is.
  bar->setValue(40);
  EXPECT_EQ(bar->value(), 40);

  const QPoint at(bar->width() * 3 / 4, bar->height() / 2);
  QCursor::setPos(bar->mapToGlobal(at));
  settle();
  // Through the window, so the application sees the button held.
  QWindow* win = w->windowHandle();
  const QPoint in_window = bar->mapTo(w, at);
  QTest::mousePress(win, Qt::LeftButton, Qt::NoModifier, in_window);
  const int want = static_cast<int>(1000 * (static_cast<float>(at.x()) / static_cast<float>(bar->width())));
  EXPECT_EQ(bar->value(), want);
  QTest::mouseRelease(win, Qt::LeftButton, Qt::NoModifier, in_window);
}

// ---- hardware acceleration

TEST_F(Control, HwAccelerationToggleDuringStreamingStopsEverything) {
  stream_settings(work_.path());
  use_engine(true);
  MainWindow* w = open_window();
  ASSERT_EQ(w->init_video(), 0);
  ASSERT_TRUE(wait_bits(w, kStreamingBit, kStreamingBit));
  action("actionHW_Acceleration")->trigger();
  EXPECT_TRUE(wait_bits(w, -1, 0));
  EXPECT_EQ(config_file().value("").toObject().value("hw_acc").toInt(), 0);
  // Nothing restarts by itself.
  QTest::qWait(1200);
  EXPECT_EQ(w->m_info.action_bit, 0);
}

// ---- closing

TEST_F(Control, ClosingTheWindowClosesItsToolWindows) {
  use_engine(true);
  MainWindow* w = open_window();
  ASSERT_EQ(w->init_vid_app(), 0);
  action("actionStatistic")->trigger();
  action("actionStabilizer_3")->trigger();
  w->showRTP_Errors();
  int shown = 0;
  for (QWidget* top : QApplication::topLevelWidgets()) shown += top != w && top->isVisible();
  EXPECT_EQ(shown, 3);
  w->close();
  for (QWidget* top : QApplication::topLevelWidgets())
    EXPECT_FALSE(top->isVisible()) << qPrintable(top->objectName());
}

// ---- the metadata time check

TEST_F(Control, OneTimeCheckRunsHoweverOftenStreamingStarts) {
  stream_settings("");
  use_engine(true);
  MainWindow* w = open_window();
  EXPECT_FALSE(read_data_task_running());
  for (int i = 0; i < 5; ++i) ASSERT_EQ(w->init_video(), 0);
  EXPECT_TRUE(read_data_task_running());
  EXPECT_FALSE(read_data_task_start(m_VidDisp));
  // No data yet: nothing measured.
  EXPECT_EQ(sla_api_get_ms_diff(), 65535);
  window_.reset();
  EXPECT_FALSE(read_data_task_running());
}

}  // namespace
