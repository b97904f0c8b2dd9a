// The main window on a real X server: start-up with and without the engine,
// the command line, the settings it writes, layout and sizing, volume, audio
// channels, help and about, branding files.
#include <stdlib.h>

#include <thread>

#include <QGroupBox>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSlider>
#include <QUdpSocket>
#include <xcb/xcb.h>

#include "dialogs/aboat.h"
#include "key_faults.h"
#include "player_fixture.h"
#include "sysvolume.h"

namespace {

// STREAMING_BIT and RECORD_BIT are bit positions, not masks, so both are shifted here before being
// tested against m_info.action_bit.
constexpr int kStreamingBit = 1 << STREAMING_BIT;
constexpr int kRecordBit = 1 << RECORD_BIT;

// A UDP port nobody listens on right now.
int free_udp_port() {
  // Binding to port 0 lets the system pick an unused port. The socket closes on return, which
  // frees the number for the engine to bind but reserves nothing, so callers use it straight away.
  QUdpSocket s;
  s.bind(QHostAddress(QHostAddress::LocalHost), 0);
  return s.localPort();
}

// Asks the X server itself (on a connection of our own, as the engine does)
// whether the window is there.
bool x_window_exists(corvano_window_t id) {
  // xcb_connect() returns an object even when it fails, so the error check replaces a null check
  // and the failed connection still has to be disconnected.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  xcb_generic_error_t* err = nullptr;
  // For an id the server does not know, the reply is null and the error lands in err. Both belong
  // to the caller, and free() accepts whichever of them stayed null.
  xcb_get_geometry_reply_t* g =
      xcb_get_geometry_reply(c, xcb_get_geometry(c, static_cast<xcb_drawable_t>(id)), &err);
  const bool exists = g != nullptr;
  free(g);
  free(err);
  xcb_disconnect(c);
  return exists;
}

// ---- start-up

TEST_F(PlayerWindow, WithoutTheEngineTheNoticeShowsAndEveryActionDoesNothing) {
  // The engine choice comes before open_window(), since the window settles at start-up whether it
  // shows the notice or the logo.
  use_engine(false);
  MainWindow* w = open_window();
  QLabel* notice = child<QLabel>("dll_msg");
  ASSERT_NE(notice, nullptr);
  EXPECT_TRUE(notice->isVisible());
  EXPECT_EQ(notice->text(), "          Library loading failed!");
  EXPECT_EQ(notice->parentWidget(), child<QLabel>("app_name_lbl"));
  EXPECT_EQ(notice->pos(), QPoint(250, 0));
  EXPECT_EQ(notice->height(), 35);
  // The whole notice is readable: not cut by its own size nor its parent's.
  EXPECT_GE(notice->width(), 210);
  EXPECT_GE(notice->width(), notice->sizeHint().width());
  EXPECT_TRUE(notice->parentWidget()->rect().contains(notice->geometry()));
  EXPECT_FALSE(child<QLabel>("symbole")->isVisible());

  // Without the engine both calls answer -1 and create nothing; m_VidDisp is still 0 at the end of
  // the test.
  EXPECT_EQ(w->init_vid_app(), -1);
  EXPECT_EQ(w->init_video(), -1);

  // Every menu entry and button, except the modal Help and About (below).
  // The settings dialogs they open are closed unchanged; none starts video.
  {
    // A modal dialog runs its own event loop, so trigger() would not come back until something
    // closed it. The closer lives only in this block, because Help and About below are driven by
    // with_modal() instead.
    ModalCloser closer;
    for (QAction* a : w->findChildren<QAction*>()) {
      const QString name = a->objectName();
      // Actions without an object name, such as separators, are not entries of the window's own
      // and are passed over.
      if (name.isEmpty() || name == "actionHelp" || name == "actionAbuat" || name == "actionFullscreen") continue;
      a->trigger();
    }
    // Emits the signal by name, so whatever refreshes the menu runs without the menu popping up
    // and grabbing the input.
    QMetaObject::invokeMethod(child<QMenu>("menuAudio"), "aboutToShow");
    for (const char* b : {"Record", "stop", "playButton", "pause", "tag_playback", "stream", "switch_dispatch",
                          "forward_playback", "forward_playback_2", "fast_playback", "tagin_list", "inBtn", "outBtn",
                          "pinBtn", "unpinBtn", "volume_btn", "volume_off_btn"})
      QTest::mouseClick(child<QPushButton>(b), Qt::LeftButton);
    EXPECT_FALSE(closer.seen.empty());
  }
  EXPECT_TRUE(with_modal([&] { w->showHelp(); }, [](QWidget*) {}));
  EXPECT_TRUE(with_modal([&] { w->showAboat(); }, [](QWidget* dlg) {
    // The label is a prefix, the version and a closing space. With no engine the version is empty,
    // which leaves two spaces in a row; with one, the same label reads "Dll Version: 2.6.0.3.6.8
    // ".
    EXPECT_EQ(dlg->findChild<QLabel*>("dll_ver_lbl")->text(), "Dll Version:  ");
  }));
  // A URL that would be accepted with the engine present: here it must neither open an instance
  // nor take the notice away.
  Args args{"-url", "ts://@:1234"};
  w->start_command_line(args.argc(), args.argv());

  next_poll();
  EXPECT_EQ(m_VidDisp, 0u);
  EXPECT_TRUE(notice->isVisible());
  EXPECT_FALSE(child<QAction>("actionChannel_1")->isEnabled());
  EXPECT_FALSE(child<QAction>("actionChannel_2")->isEnabled());
  // The poll keeps the live view: nothing runs, the video size is 0x0.
  EXPECT_EQ(w->m_info.action_bit, 0);
  EXPECT_EQ(w->width_screen, 0);
  EXPECT_EQ(w->height_screen, 0);
  EXPECT_TRUE(child<QPushButton>("playButton")->isVisible());
  EXPECT_FALSE(child<QPushButton>("pause")->isVisible());
}

TEST_F(PlayerWindow, WithTheEngineTheLogoShowsAndOneInstanceOpensOnTheVideoFrame) {
  use_engine(true);
  MainWindow* w = open_window();
  EXPECT_FALSE(child<QLabel>("dll_msg")->isVisible());
  EXPECT_TRUE(child<QLabel>("symbole")->isVisible());
  EXPECT_EQ(child<QLabel>("symbole")->size(), QSize(80, 80));
  EXPECT_EQ(w->windowTitle(), "Tavrin Player");
  EXPECT_EQ(m_VidDisp, 0u);  // opened lazily

  ASSERT_EQ(w->init_vid_app(), 0);
  ASSERT_NE(m_VidDisp, 0u);
  QWidget* frame = child<QWidget>("playerFrame");
  // windowid is the X window the engine draws into. It has to be the frame's own native window,
  // not that of a parent, or the video would cover the menu and the bar.
  EXPECT_EQ(windowid, frame->winId());
  EXPECT_EQ(windowid, static_cast<corvano_window_t>(frame->effectiveWinId()));
  const corvano_handle_t first = m_VidDisp;
  // A second call must succeed and keep the handle it already has: other code holds m_VidDisp, and
  // a new instance would leave the first one behind.
  EXPECT_EQ(w->init_vid_app(), 0);
  EXPECT_EQ(m_VidDisp, first);

  // Starts at -1, so the 0 checked below can only have come from the engine.
  stabilizer_params_t stab{-1};
  m_corvano->Corvano_get_stabilizer(m_VidDisp, &stab);
  EXPECT_EQ(stab.state, 0);

  // A fresh instance shows neither the live nor the playback source until
  // something starts; the poll follows it.
  next_poll();
  EXPECT_EQ(w->active_app, OTHER_APP);
  EXPECT_EQ(w->m_info.action_bit, 0);
}

TEST_F(PlayerWindow, StartWithoutSettingsWritesOnlyVolumeAndNetwork) {
  use_engine(false);
  open_window();
  const QJsonObject top = config_file();
  // QJsonObject::keys() is sorted, so the comparison does not depend on the order of writing. It
  // also shows that no "record" section appears merely because the player was started.
  EXPECT_EQ(top.keys(), (QStringList{"", "volume"}));
  EXPECT_EQ(top.value("volume").toObject().value("Volume_val").toInt(), 30);
  EXPECT_EQ(top.value("volume").toObject().value("Volume_On").toInt(), 1);
  EXPECT_EQ(top.value("").toObject().value("hw_acc").toInt(), 1);
  EXPECT_TRUE(action("actionHW_Acceleration")->isChecked());
  EXPECT_TRUE(action("actionTrickMode")->isChecked());
  EXPECT_TRUE(action("actionFit_to_Window")->isChecked());
  EXPECT_FALSE(action("actionFit_Window")->isChecked());
  EXPECT_FALSE(action("actionRTP_Errors")->isEnabled());
  EXPECT_FALSE(child<QMenu>("menuAi_Encoder")->menuAction()->isVisible());
}

TEST_F(PlayerWindow, StoredSettingsShapeTheMenus) {
  // Each value differs from what a first start shows: hardware acceleration and trick mode are
  // checked by default and get unchecked here, and the encoder menu, hidden by default, becomes
  // visible.
  write_config(R"({"": {"hw_acc": 0, "Transport": 5}, "record": {"Trick_mode": 0}})");
  use_engine(false);
  open_window();
  EXPECT_FALSE(action("actionHW_Acceleration")->isChecked());
  EXPECT_FALSE(action("actionTrickMode")->isChecked());
  EXPECT_TRUE(child<QMenu>("menuAi_Encoder")->menuAction()->isVisible());
  // hw_acc off: the network section was not rewritten.
  EXPECT_EQ(config_file().value("").toObject().keys(), (QStringList{"Transport", "hw_acc"}));
}

TEST_F(PlayerWindow, InvalidSettingsFileStartsWithDefaults) {
  // The array is never closed, so the JSON parser rejects the whole file. The player must then go
  // on as if there were none, and write a proper file with the default sections.
  write_config("{\"volume\": [");
  use_engine(false);
  MainWindow* w = open_window();
  EXPECT_EQ(w->av_volume, 30);
  EXPECT_EQ(config_file().keys(), (QStringList{"", "volume"}));
}

TEST_F(PlayerWindow, StoredVolumeAndMute) {
  struct Case {
    const char* json;
    int slider;
    // True when volume_off_btn is the visible one of the pair. The two buttons share one place in
    // the state, so volume_btn must show exactly the opposite.
    bool mute_shown;
    // Volume_On as found in the file after the start, which may differ from the value that was put
    // there.
    int stored_on;
  };
  // A stored mute is not kept when the slider moves to the stored value; a
  // stored volume of 0 does not move it, so the mute stays.
  const Case cases[] = {
      {R"({"volume": {"Volume_val": 40, "Volume_On": 0}})", 40, false, 1},
      {R"({"volume": {"Volume_val": 0, "Volume_On": 0}})", 0, true, 0},
      {R"({"volume": {"Volume_val": 75, "Volume_On": 1}})", 75, false, 1},
  };
  use_engine(false);
  // QSlider reports a change only when its value really changes. With 40 stored, the slider moves
  // up from 0, the change handler turns the sound on, and Volume_On goes from 0 to 1 in the file.
  // With 0 stored nothing moves, so the mute button and the stored 0 both stay.
  for (const Case& c : cases) {
    write_config(c.json);
    open_window();
    EXPECT_EQ(child<QSlider>("volume_slider")->value(), c.slider) << c.json;
    EXPECT_EQ(child<QLabel>("volume_lable")->text(), QString::number(c.slider) + "%");
    EXPECT_EQ(child<QPushButton>("volume_off_btn")->isVisible(), c.mute_shown) << c.json;
    EXPECT_EQ(child<QPushButton>("volume_btn")->isVisible(), !c.mute_shown) << c.json;
    EXPECT_EQ(config_file().value("volume").toObject().value("Volume_On").toInt(), c.stored_on) << c.json;
    // Every round needs a fresh start. The window goes first because it works with the settings
    // object; that object is a global that outlives it, so it is deleted by hand and cleared to
    // keep a dangling pointer from the next window.
    window_.reset();
    delete m_mpCfg;
    m_mpCfg = nullptr;
  }
}

TEST_F(PlayerWindow, VolumeSliderAndMuteButtonsStoreTheirState) {
  use_engine(false);
  open_window();
  QSlider* slider = child<QSlider>("volume_slider");
  slider->setValue(50);
  EXPECT_EQ(child<QLabel>("volume_lable")->text(), "50%");
  EXPECT_EQ(slider->toolTip(), "50%");
  // Percent is mapped to 0..65535 and cut, not rounded: 50 * 65535 / 100 is 32767.5 and gives
  // 32767.
  EXPECT_EQ(volume_level(50), 32767);
  EXPECT_EQ(volume_level(100), 65535);
  EXPECT_EQ(volume_level(0), 0);
  QJsonObject vol = config_file().value("volume").toObject();
  EXPECT_EQ(vol.value("Volume_val").toInt(), 50);
  EXPECT_EQ(vol.value("Volume_On").toInt(), 1);

  // Muting changes Volume_On alone. The stored level stays at 50, so that unmuting has a level to
  // go back to.
  QTest::mouseClick(child<QPushButton>("volume_btn"), Qt::LeftButton);
  EXPECT_FALSE(child<QPushButton>("volume_btn")->isVisible());
  EXPECT_TRUE(child<QPushButton>("volume_off_btn")->isVisible());
  vol = config_file().value("volume").toObject();
  EXPECT_EQ(vol.value("Volume_On").toInt(), 0);
  EXPECT_EQ(vol.value("Volume_val").toInt(), 50);

  QTest::mouseClick(child<QPushButton>("volume_off_btn"), Qt::LeftButton);
  EXPECT_TRUE(child<QPushButton>("volume_btn")->isVisible());
  EXPECT_EQ(config_file().value("volume").toObject().value("Volume_On").toInt(), 1);
}

TEST_F(PlayerWindow, HwAccelerationToggleIsStored) {
  use_engine(true);
  MainWindow* w = open_window();
  ASSERT_EQ(w->init_vid_app(), 0);
  // The entry is checked after a first start, so this trigger switches it off. File and memory
  // must agree, as the engine is set up from memory and the next start from the file.
  action("actionHW_Acceleration")->trigger();
  EXPECT_EQ(config_file().value("").toObject().value("hw_acc").toInt(), 0);
  EXPECT_EQ(m_mpCfg->p_networkCfg->hw_acc, 0);
  action("actionHW_Acceleration")->trigger();
  EXPECT_EQ(config_file().value("").toObject().value("hw_acc").toInt(), 1);
}

// ---- command line

TEST_F(PlayerWindow, UrlOnTheCommandLineStartsStreaming) {
  use_engine(true);
  MainWindow* w = open_window();
  // A port picked by the system also differs from the default 1234, so the label check below
  // proves the URL was used and the file check proves it was not saved.
  const int port = free_udp_port();
  Args args{"-url", QString("ts://@:%1").arg(port)};
  // 0 means the stream was started. The instance is opened within this call, so m_VidDisp can be
  // checked at once, while the buttons and action_bit wait for a poll.
  EXPECT_EQ(w->start_command_line(args.argc(), args.argv()), 0);
  ASSERT_NE(m_VidDisp, 0u);
  EXPECT_FALSE(child<QLabel>("symbole")->isVisible());
  EXPECT_FALSE(child<QLabel>("app_name_lbl")->isVisible());
  // The next poll shows the running stream.
  ASSERT_TRUE(wait_until([&] { return (w->m_info.action_bit & kStreamingBit) != 0; }, 5000));
  EXPECT_FALSE(w->m_info.action_bit & kRecordBit);
  EXPECT_EQ(child<QLabel>("Port_lbl")->text(), QString("Port:%1").arg(port));
  EXPECT_TRUE(child<QPushButton>("pause")->isVisible());
  EXPECT_FALSE(child<QPushButton>("playButton")->isVisible());
  EXPECT_EQ(child<QLabel>("streaming_on")->styleSheet(), "color:#00ff00");
  // Only memory changed: the file still has the default port.
  EXPECT_EQ(config_file().value("").toObject().value("Port").toInt(), 1234);

  // Pause in live mode stops streaming.
  QTest::mouseClick(child<QPushButton>("pause"), Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return (w->m_info.action_bit & kStreamingBit) == 0; }, 5000));
  EXPECT_TRUE(child<QPushButton>("playButton")->isVisible());
  EXPECT_EQ(child<QLabel>("streaming_on")->styleSheet(), "color:#888888");

  // Play starts it again with the same settings; Stop All ends it.
  QTest::mouseClick(child<QPushButton>("playButton"), Qt::LeftButton);
  EXPECT_TRUE(wait_until([&] { return (w->m_info.action_bit & kStreamingBit) != 0; }, 5000));
  action("actionStop_All")->trigger();
  // Stop All has to clear the whole mask, not just the streaming bit, hence the comparison with 0.
  EXPECT_TRUE(wait_until([&] { return w->m_info.action_bit == 0; }, 5000));
  EXPECT_TRUE(child<QPushButton>("playButton")->isVisible());
}

TEST_F(PlayerWindow, RecOnTheCommandLineCreatesTheDirectoryAndRecords) {
  use_engine(true);
  MainWindow* w = open_window();
  // Neither "rec" nor "today" exists yet, so the player has to create the whole path and not only
  // its last part.
  const QString dir = work_.path() + "/rec/today";
  Args args{"-url", QString("ts://@:%1").arg(free_udp_port()), "-rec", dir};
  w->start_command_line(args.argc(), args.argv());
  // No waiting here: the directory must exist when the call returns, before the recording is seen
  // running.
  EXPECT_TRUE(QDir(dir).exists());
  EXPECT_EQ(m_mpCfg->p_recordCfg->directory_path, dir);
  EXPECT_EQ(m_mpCfg->p_networkCfg->is_recording, 1);
  // Both bits are compared at once. A plain test for non-zero would already pass with streaming
  // alone.
  const int both = kStreamingBit | kRecordBit;
  EXPECT_TRUE(wait_until([&] { return (w->m_info.action_bit & both) == both; }, 5000));
  EXPECT_EQ(action("actionStartRecord")->text(), "Stop Record");
  // Like the port, recording asked for on the command line changes only the settings in memory.
  EXPECT_FALSE(config_file().contains("record"));
}

TEST_F(PlayerWindow, RecThatCannotBeCreatedStreamsWithoutRecording) {
  use_engine(true);
  MainWindow* w = open_window();
  // The kernel lets nobody create directories under /proc, not even root, so this fails for
  // whichever user runs the tests.
  Args args{"-url", QString("ts://@:%1").arg(free_udp_port()), "-rec", "/proc/no/such/dir"};
  w->start_command_line(args.argc(), args.argv());
  EXPECT_EQ(m_mpCfg->p_networkCfg->is_recording, 0);
  ASSERT_TRUE(wait_until([&] { return (w->m_info.action_bit & kStreamingBit) != 0; }, 5000));
  // Checked only after streaming has been seen, when action_bit reflects a running engine and not
  // the idle state, in which the record bit would be clear anyway.
  EXPECT_EQ(w->m_info.action_bit & kRecordBit, 0);
}

TEST_F(PlayerWindow, OptionsWithoutAnAcceptedUrlOnlySizeAndPlaceTheWindow) {
  // With the engine present, an m_VidDisp of 0 can only mean that the URL was turned down, not
  // that there was nothing to open.
  use_engine(true);
  struct Case {
    std::initializer_list<QString> args;
    QSize size;  // empty: unchanged
    QPoint pos;  // (-1,-1): unchanged
  };
  // Given in two of the cases and never to be created: the directory is made only once a URL has
  // been accepted.
  const QString rec = work_.path() + "/never";
  // An unknown scheme and port 0 both refuse the URL, yet -size and -pos still take effect. Values
  // that do not parse, "huge" and "1x1", leave the window alone, and so does a closing -url with
  // no value after it.
  const Case cases[] = {
      {{"-size", "640x480", "-pos", "30,40"}, QSize(640, 480), QPoint(30, 40)},
      {{"-url", "bogus://@:1", "-size", "700x500", "-rec", rec}, QSize(700, 500), QPoint(-1, -1)},
      {{"-url", "ts://@:0", "-pos", "12,34"}, QSize(), QPoint(12, 34)},
      {{"-size", "huge", "-pos", "1x1"}, QSize(), QPoint(-1, -1)},
      {{"-rec", rec, "-url"}, QSize(), QPoint(-1, -1)},
  };
  for (const Case& c : cases) {
    MainWindow* w = open_window();
    // Taken before the command line is applied, since a case without a usable size or position
    // must leave exactly these.
    const QSize size0 = w->size();
    const QPoint pos0 = w->pos();
    Args args(c.args);
    w->start_command_line(args.argc(), args.argv());
    settle();
    EXPECT_EQ(m_VidDisp, 0u);
    // A default QSize is -1x-1 and counts as empty, which marks "unchanged" without an extra
    // field.
    EXPECT_EQ(w->size(), c.size.isEmpty() ? size0 : c.size);
    EXPECT_EQ(w->pos(), c.pos == QPoint(-1, -1) ? pos0 : c.pos);
    EXPECT_FALSE(QDir(rec).exists());
    EXPECT_TRUE(child<QLabel>("symbole")->isVisible());
    window_.reset();
    delete m_mpCfg;
    m_mpCfg = nullptr;
  }
}

TEST_F(PlayerWindow, UnreadablePasswordIsToldOnceWithoutHoldingTheWindowAndKept) {
  use_engine(false);
  const QString folder = default_config_folder();
  QByteArray original_key;
  ASSERT_TRUE(prepare_settings(folder, "pw", true, &original_key));
  // Read before the window opens, so the comparison at the end shows whether rewriting the file at
  // start-up altered the stored text.
  const QString sealed = stored_password(folder);
  ASSERT_TRUE(damage_key(folder, KeyFault::kMissing));

  MainWindow* w = open_window();
  QList<QMessageBox*> boxes;
  // The box is looked up by object name, and exactly one must be there and visible. It may appear
  // some time after the window, hence the wait.
  EXPECT_TRUE(wait_until(
      [&] {
        boxes = w->findChildren<QMessageBox*>("password_unreadable_box");
        return boxes.size() == 1 && boxes.front()->isVisible();
      },
      20000));
  // Gives a second box time to turn up; without this pause the count of one below would prove
  // little.
  settle(300);
  EXPECT_EQ(w->findChildren<QMessageBox*>("password_unreadable_box").size(), 1);
  // EXPECT above does not end the test when it fails, so this stops it before front() is called on
  // an empty list.
  ASSERT_FALSE(boxes.isEmpty());
  EXPECT_TRUE(boxes.front()->text().contains("RTSP password could not be read"));
  // No active modal widget means that the box does not block the window: it is shown, not
  // executed.
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  // The start wrote the network section: the value is still there as it was.
  EXPECT_EQ(config_file().value("").toObject().value("hw_acc").toInt(), 1);
  EXPECT_EQ(stored_password(folder), sealed);
}

TEST_F(PlayerWindow, SizeAndPlaceBeyondTheScreenAreHeldToIt) {
  use_engine(false);
  MainWindow* w = open_window();
  // The available area leaves out panels and docks, so it can be smaller than the screen.
  const QRect area = w->screen()->availableGeometry();
  for (const std::initializer_list<QString>& args :
       {std::initializer_list<QString>{"-size", "99999x99999", "-pos", "99999,99999"},
        std::initializer_list<QString>{"-pos", "99999,99999"}, std::initializer_list<QString>{"-size", "99999x300"}}) {
    // Each round begins at the same corner with 400x300. Otherwise a case that gives only a size
    // or only a position would start from what the previous round left behind.
    w->move(area.topLeft());
    w->resize(400, 300);
    settle();
    Args a(args);
    w->start_command_line(a.argc(), a.argv());
    settle();
    // frameGeometry() includes the window manager's title bar and borders. Holding only the inner
    // geometry to the screen would let the frame stick out.
    const QRect outer = w->frameGeometry();
    EXPECT_TRUE(area.contains(outer)) << outer.x() << "," << outer.y() << " " << outer.width() << "x"
                                      << outer.height();
  }
  // The largest size asked for is the whole free area.
  Args a{"-size", "99999x99999", "-pos", "99999,99999"};
  w->start_command_line(a.argc(), a.argv());
  settle();
  EXPECT_EQ(w->frameGeometry(), area);
}

// ---- layout and sizing

TEST(FitVideo, ScalesToTheAreaKeepingTheShape) {
  // The tighter side decides and fractions are cut. 1920x1080 is limited by the width: 1000 * 1080
  // / 1920 = 562.5, so 562. 800x600 is limited by the height: 640 * 800 / 600 = 853.3, so 853.
  // Small video is scaled up as well. An unknown 0x0 video takes the whole area, and an area with
  // a negative side gives 0x0.
  EXPECT_EQ(fit_video(QSize(1920, 1080), QSize(1000, 640)), QSize(1000, 562));
  EXPECT_EQ(fit_video(QSize(800, 600), QSize(1000, 640)), QSize(853, 640));
  EXPECT_EQ(fit_video(QSize(320, 240), QSize(1000, 640)), QSize(853, 640));
  EXPECT_EQ(fit_video(QSize(0, 0), QSize(1000, 640)), QSize(1000, 640));
  EXPECT_EQ(fit_video(QSize(1920, 1080), QSize(1000, -20)), QSize(0, 0));
}

class Layout : public PlayerWindow {
 protected:
  // A window whose central area is exactly `area`, after one idle poll (no
  // instance: video 0x0). The poll is then held, or it would undo the video
  // sizes the tests set.
  MainWindow* window_with_area(QSize area) {
    use_engine(false);
    MainWindow* w = open_window();
    child<QTimer>("get_action_info_timer")->stop();
    // Run once by hand after the timer is stopped, so the idle state is in place and no later tick
    // can replace it.
    w->get_action_info();
    // resize() sets the size of the whole window, and the menu bar takes its height from that, so
    // it is added on top of the wanted area.
    w->resize(area.width(), area.height() + w->menuBar()->height());
    // The resize travels through the X server and back: wait for it.
    EXPECT_TRUE(wait_until([&] { return child<QWidget>("centralwidget")->size() == area; }, 20000));
    settle();
    // The sums in the layout tests rest on this height: a 1000x700 area leaves 1000x640 for the
    // video.
    EXPECT_EQ(child<QWidget>("grayFrm")->height(), 60);
    return w;
  }
  QRect frame() { return child<QWidget>("playerFrame")->geometry(); }
};

TEST_F(Layout, FullHdInA1000x700AreaFitsTheWidthAndIsCentred) {
  MainWindow* w = window_with_area(QSize(1000, 700));
  // Fitted into 1000x640 the video becomes 1000x562, and the spare height is split evenly: (640 -
  // 562) / 2 = 39. width_screen still holds the video's own 1920, not the scaled width.
  w->set_video_frame_size(1920, 1080);
  EXPECT_EQ(frame(), QRect(0, 39, 1000, 562));
  EXPECT_EQ(w->width_screen, 1920);
  // The logo sits in the middle of the frame, the name right under it.
  QLabel* logo = child<QLabel>("symbole");
  EXPECT_EQ(logo->geometry().center(), QRect(0, 39, 1000, 562).center());
  EXPECT_EQ(child<QLabel>("app_name_lbl")->y(), logo->y() + logo->height());
  // The bar is the bottom strip of the window, across its width.
  EXPECT_EQ(child<QWidget>("grayFrm")->geometry(), QRect(0, 640, 1000, 60));
}

TEST_F(Layout, BothFitEntriesOffGivesTheNativeSize) {
  MainWindow* w = window_with_area(QSize(1000, 700));
  action("actionFit_to_Window")->trigger();  // unchecks itself
  EXPECT_FALSE(action("actionFit_to_Window")->isChecked());
  EXPECT_FALSE(action("actionFit_Window")->isChecked());
  w->set_video_frame_size(1920, 1080);
  // Centred on the 1000x640 area and cut off by it: (1000 - 1920) / 2 = -460 and (640 - 1080) / 2
  // = -220. Negative positions are expected here.
  EXPECT_EQ(frame(), QRect(-460, -220, 1920, 1080));
  // At native size a 0x0 video gives an empty frame, unlike the fitting mode, where it fills the
  // area.
  w->set_video_frame_size(0, 0);
  EXPECT_EQ(frame().size(), QSize(0, 0));
}

TEST_F(Layout, FitEntriesUncheckEachOther) {
  window_with_area(QSize(1000, 700));
  action("actionFit_Window")->trigger();
  EXPECT_TRUE(action("actionFit_Window")->isChecked());
  EXPECT_FALSE(action("actionFit_to_Window")->isChecked());
  action("actionFit_to_Window")->trigger();
  EXPECT_TRUE(action("actionFit_to_Window")->isChecked());
  EXPECT_FALSE(action("actionFit_Window")->isChecked());
}

TEST_F(Layout, FitToVideoSizesTheWindowToTheVideoOnTheScreen) {
  MainWindow* w = window_with_area(QSize(1000, 700));
  action("actionFit_Window")->trigger();
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  w->set_video_frame_size(320, 200);
  // Here the window follows the video and is centred on the full screen. On a 1280x1024 screen
  // that is (1280 - 320) / 2 = 480 and (1024 - 200) / 2 = 412.
  EXPECT_EQ(w->geometry(), QRect((screen.width() - 320) / 2, (screen.height() - 200) / 2, 320, 200));
  EXPECT_EQ(w->width_screen, 320);

  // Larger than the screen: scaled to the screen less the bar.
  w->set_video_frame_size(screen.width() * 2, screen.height() * 2);
  // On a 1280x1024 screen the video is 2560x2048 and the room 1280x964, so the height decides: 964
  // * 2560 / 2048 = 1205, giving 1205x964. In this mode width_screen then holds the fitted width,
  // not the video's.
  const QSize fitted = QSize(screen.width() * 2, screen.height() * 2).scaled(
      screen.width(), screen.height() - 60, Qt::KeepAspectRatio);
  EXPECT_EQ(w->size(), fitted);
  EXPECT_EQ(w->width_screen, fitted.width());
}

TEST_F(Layout, NarrowWindowHidesTheStatusGroupAndKeepsTheSpeedGroupRight) {
  MainWindow* w = window_with_area(QSize(1000, 700));
  EXPECT_TRUE(child<QGroupBox>("action_group")->isVisible());
  // The group hangs on a line at 89% of the width: 890 + 10 - 120 puts its left edge at 780.
  EXPECT_EQ(child<QGroupBox>("action_group")->geometry(), QRect(int(1000 * 0.89) + 10 - 120, 10, 90, 80));
  // This is the size of the whole window, menu bar included, not of the central area as in the
  // helper.
  w->resize(500, 400);
  EXPECT_TRUE(wait_until([&] { return !child<QGroupBox>("action_group")->isVisible(); }, 20000));
  settle();
  EXPECT_EQ(child<QWidget>("play_speed")->x(), 260);
  EXPECT_EQ(child<QWidget>("Port_lbl")->x(), 270);
  EXPECT_EQ(child<QWidget>("status_slider")->geometry().left(), 55);
  // 445 is 89% of the 500 wide window; the slider runs from 55 up to that line.
  EXPECT_EQ(child<QWidget>("status_slider")->width(), 445 - 55);
  EXPECT_EQ(child<QWidget>("inBtn")->pos(), QPoint(500 - 25, w->height() - 50));
  w->resize(1000, 700);
  EXPECT_TRUE(wait_until([&] { return child<QGroupBox>("action_group")->isVisible(); }, 20000));
  settle();
  // In a wide window the speed group is centred, here on x = 500, while the narrow one above had
  // it at a fixed place.
  EXPECT_EQ(child<QWidget>("play_speed")->x(), 500 - child<QWidget>("play_speed")->width() / 2);
}

TEST_F(Layout, HidingTheBarGivesTheVideoTheFullHeight) {
  MainWindow* w = window_with_area(QSize(1000, 700));
  w->set_video_frame_size(800, 600);
  EXPECT_EQ(frame().size(), QSize(853, 640));
  QTest::mouseClick(child<QPushButton>("inBtn"), Qt::LeftButton);
  settle();
  EXPECT_EQ(w->isOut, 0);
  EXPECT_FALSE(child<QWidget>("grayFrm")->isVisible());
  EXPECT_TRUE(child<QPushButton>("outBtn")->isVisible());
  // With the bar gone the video has all 700 rows: 700 * 800 / 600 = 933.3, so 933 wide, and (1000
  // - 933) / 2 = 33 from the left. Once the bar is back the width is 853 again and the margin 73.
  EXPECT_EQ(frame(), QRect(33, 0, 933, 700));
  QTest::mouseClick(child<QPushButton>("outBtn"), Qt::LeftButton);
  settle();
  EXPECT_EQ(w->isOut, 1);
  EXPECT_TRUE(child<QWidget>("grayFrm")->isVisible());
  EXPECT_FALSE(child<QPushButton>("outBtn")->isVisible());
  EXPECT_EQ(frame(), QRect(73, 0, 853, 640));
}

TEST_F(Layout, ResizingSettlesWithTheFrameFittedAndTheBarBack) {
  MainWindow* w = window_with_area(QSize(1000, 700));
  w->resize(800, 500 + w->menuBar()->height());
  EXPECT_TRUE(wait_until([&] { return child<QWidget>("centralwidget")->size() == QSize(800, 500); }, 20000));
  settle();
  EXPECT_TRUE(child<QWidget>("grayFrm")->isVisible());
  EXPECT_EQ(child<QWidget>("grayFrm")->geometry(), QRect(0, 440, 800, 60));
  EXPECT_EQ(frame().size(), QSize(800, 440));  // no video yet: the whole area
  // resize_param is the size seen at the last tick; check_resize() compares the window with it to
  // tell whether resizing is still going on.
  EXPECT_EQ(w->resize_param, w->size());

  // While the size keeps changing the bar is away and the frame follows;
  // one tick with an unchanged size brings the bar back.
  w->set_video_frame_size(1920, 1080);
  // A size the window cannot have makes the next tick see a change. Both ticks are called directly
  // with no event handling in between, so no timer can slip in and alter what is checked.
  w->resize_param = QSize(1, 1);
  w->check_resize();
  EXPECT_FALSE(child<QWidget>("grayFrm")->isVisible());
  EXPECT_EQ(w->resize_param, w->size());
  // In 800x440 the height decides: 440 * 1920 / 1080 = 782.2, so 782.
  EXPECT_EQ(frame().size(), QSize(782, 440));
  w->check_resize();
  EXPECT_TRUE(child<QWidget>("grayFrm")->isVisible());
}

TEST_F(Layout, PinKeepsTheWindowOnTopAndUnpinLetsGo) {
  use_engine(true);
  MainWindow* w = open_window();
  ASSERT_EQ(w->init_vid_app(), 0);
  // Kept from before pinning. The engine was given this id once, so the frame must keep it while
  // the top-level window changes.
  const corvano_window_t frame_id = windowid;
  QTest::mouseClick(child<QPushButton>("pinBtn"), Qt::LeftButton);
  // Qt hides a window when its flags change, and it has to be shown again, so the test waits for
  // both the window and the swapped button.
  EXPECT_TRUE(wait_until([&] { return w->isVisible() && child<QPushButton>("unpinBtn")->isVisible(); }, 20000));
  EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(w->isVisible());
  EXPECT_FALSE(child<QPushButton>("pinBtn")->isVisible());
  EXPECT_TRUE(child<QPushButton>("unpinBtn")->isVisible());
  // The engine keeps drawing into the same X window, which still exists.
  EXPECT_EQ(static_cast<corvano_window_t>(child<QWidget>("playerFrame")->winId()), frame_id);
  EXPECT_TRUE(x_window_exists(frame_id));

  QTest::mouseClick(child<QPushButton>("unpinBtn"), Qt::LeftButton);
  EXPECT_TRUE(wait_until([&] { return w->isVisible() && child<QPushButton>("pinBtn")->isVisible(); }, 20000));
  EXPECT_FALSE(w->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(child<QPushButton>("pinBtn")->isVisible());
  EXPECT_FALSE(child<QPushButton>("unpinBtn")->isVisible());
  EXPECT_EQ(static_cast<corvano_window_t>(child<QWidget>("playerFrame")->winId()), frame_id);
  EXPECT_TRUE(x_window_exists(frame_id));
}

TEST_F(Layout, SizeFromWindowOrVideoPicksTheOpenFlags) {
  use_engine(false);
  open_window();
  action("actionSize_From_Video")->trigger();
  // The two entries exclude each other and write a global: 0 takes the size from the video, 2 from
  // the window.
  EXPECT_EQ(option_size, 0);
  EXPECT_TRUE(action("actionSize_From_Video")->isChecked());
  EXPECT_FALSE(action("actionSize_From_Window")->isChecked());
  action("actionSize_From_Window")->trigger();
  EXPECT_EQ(option_size, 2);
  EXPECT_TRUE(action("actionSize_From_Window")->isChecked());
  EXPECT_FALSE(action("actionSize_From_Video")->isChecked());
}

TEST_F(PlayerWindow, SizeReportFromAnEngineThreadArrivesOnTheGuiThread) {
  use_engine(false);
  MainWindow* w = open_window();
  // The callback comes from a foreign thread, where widgets must not be touched. After join() the
  // call is over, yet the new size may still sit in the GUI thread's queue; wait_until() lets that
  // queue run.
  std::thread engine_thread([w] { video_change_callback(w, 1280, 720); });
  engine_thread.join();
  EXPECT_TRUE(wait_until([&] { return w->width_screen == 1280 && w->height_screen == 720; }, 20000));
}

// ---- audio channels

TEST_F(PlayerWindow, AudioChannelsFollowTheEngine) {
  use_engine(true);
  MainWindow* w = open_window();
  QMenu* audio = child<QMenu>("menuAudio");
  QMetaObject::invokeMethod(audio, "aboutToShow");
  EXPECT_FALSE(action("actionChannel_1")->isEnabled());  // no instance yet
  ASSERT_EQ(w->init_vid_app(), 0);
  QMetaObject::invokeMethod(audio, "aboutToShow");
  // An instance alone is not enough: without a stream it reports no channels, so both entries stay
  // disabled.
  EXPECT_EQ(m_corvano->Corvano_get_audio_ch_count(m_VidDisp), 0);
  EXPECT_FALSE(action("actionChannel_1")->isEnabled());
  EXPECT_FALSE(action("actionChannel_2")->isEnabled());

  // The entries uncheck each other; with no stream the engine ignores the
  // choice.
  action("actionChannel_1")->setEnabled(true);
  action("actionChannel_2")->setEnabled(true);
  action("actionChannel_1")->setChecked(true);
  action("actionChannel_2")->trigger();
  EXPECT_TRUE(action("actionChannel_2")->isChecked());
  EXPECT_FALSE(action("actionChannel_1")->isChecked());
  action("actionChannel_1")->trigger();
  EXPECT_TRUE(action("actionChannel_1")->isChecked());
  EXPECT_FALSE(action("actionChannel_2")->isChecked());
  EXPECT_EQ(m_corvano->Corvano_get_active_audio_ch(m_VidDisp), 0);
}

// ---- help, about and branding

TEST(AboutText, VersionDigitsJoinedByDots) {
  // The number is split into its decimal digits, so 260368 yields six parts. Zero and negative
  // numbers have no digits to show and give an empty text.
  EXPECT_EQ(dotted_version(260368), "2.6.0.3.6.8");
  EXPECT_EQ(dotted_version(255), "2.5.5");
  EXPECT_EQ(dotted_version(7), "7");
  EXPECT_EQ(dotted_version(0), "");
  EXPECT_EQ(dotted_version(-12), "");
}

TEST_F(PlayerWindow, AboutShowsBothVersionsAndTheBuildDate) {
  use_engine(true);
  MainWindow* w = open_window();
  // The second function runs while the dialog is open; trigger() itself returns only after the
  // dialog has closed.
  EXPECT_TRUE(with_modal([&] { action("actionAbuat")->trigger(); }, [w](QWidget* dlg) {
    EXPECT_EQ(dlg->windowTitle(), "About");
    EXPECT_EQ(dlg->parentWidget(), w);
    EXPECT_EQ(dlg->findChild<QLabel*>("dll_ver_lbl")->text(), "Dll Version: 2.6.0.3.6.8 ");
    EXPECT_EQ(dlg->findChild<QLabel*>("mp_ver_lbl")->text(), "Version: 2.5.5 ");
    const QString built = dlg->findChild<QLabel*>("built_on_lbl")->text();
    // The pattern lets a space stand for the first digit of the day, as the compiler's __DATE__
    // pads a one-digit day that way.
    EXPECT_TRUE(QRegularExpression("^Built on: [A-Z][a-z]{2} [ 0-9]\\d \\d{4} \\d\\d:\\d\\d:\\d\\d$")
                    .match(built)
                    .hasMatch())
        << qPrintable(built);
    EXPECT_EQ(dlg->findChild<QLabel*>("app_name_lbl")->text(), "Tavrin Player");
  }));
}

TEST_F(PlayerWindow, HelpShowsTheGettingStartedText) {
  use_engine(false);
  open_window();
  EXPECT_TRUE(with_modal([&] { action("actionHelp")->trigger(); }, [](QWidget* dlg) {
    EXPECT_EQ(dlg->windowTitle(), "Help");
    const QString text = dlg->findChild<QLabel*>("label_4")->text();
    EXPECT_TRUE(text.contains("Getting Started:"));
    EXPECT_TRUE(text.contains("If recording failed  check if the directory path is invalid. "));
    EXPECT_TRUE(text.contains("The file name is time and date."));
    // The built-in logo is drawn by a style sheet, so a non-empty one means that no branding
    // picture has replaced it.
    EXPECT_FALSE(dlg->findChild<QLabel*>("symbol")->styleSheet().isEmpty());
  }));
}

TEST_F(PlayerWindow, BrandingFilesReplaceLogoAndName) {
  QImage logo(64, 64, QImage::Format_ARGB32);
  // One solid colour, so a single inner pixel is enough later to tell that this picture, at
  // whatever scale, is the one shown.
  logo.fill(Qt::red);
  ASSERT_TRUE(logo.save(work_.path() + "/app_logo.png"));
  QFile name(work_.path() + "/app_name.txt");
  ASSERT_TRUE(name.open(QIODevice::WriteOnly));
  name.write("Harbour Cam");
  // Closing flushes the text to disk; it has to be there before the window reads it at start-up.
  name.close();

  use_engine(true);
  MainWindow* w = open_window();
  EXPECT_EQ(w->windowTitle(), "Harbour Cam");
  QLabel* symbole = child<QLabel>("symbole");
  EXPECT_EQ(child<QLabel>("app_name_lbl")->text(), "Harbour Cam");
  // The style sheet has to go when the file's picture is set as a pixmap, otherwise the built-in
  // logo would still be drawn.
  EXPECT_TRUE(symbole->styleSheet().isEmpty());
  EXPECT_FALSE(symbole->pixmap(Qt::ReturnByValue).isNull());
  EXPECT_FALSE(w->windowIcon().isNull());

  for (QAction* a : {action("actionHelp"), action("actionAbuat")}) {
    EXPECT_TRUE(with_modal([&] { a->trigger(); }, [](QWidget* dlg) {
      QLabel* symbol = dlg->findChild<QLabel*>("symbol");
      EXPECT_TRUE(symbol->styleSheet().isEmpty());
      EXPECT_EQ(symbol->pixmap(Qt::ReturnByValue).toImage().pixelColor(40, 40), QColor(Qt::red));
      EXPECT_EQ(dlg->findChild<QLabel*>("app_name_lbl")->text(), "Harbour Cam");
    }));
  }
}

TEST_F(PlayerWindow, UnreadableBrandingFilesKeepTheBuiltInLook) {
  QFile logo(work_.path() + "/app_logo.png");
  ASSERT_TRUE(logo.open(QIODevice::WriteOnly));
  // The file exists and can be opened but holds no image, so the fallback must depend on decoding
  // it and not merely on finding it.
  logo.write("this is not a picture");
  logo.close();
  // A directory where the name file should be cannot be read as text.
  ASSERT_TRUE(QDir(work_.path()).mkdir("app_name.txt"));

  use_engine(true);
  MainWindow* w = open_window();
  EXPECT_EQ(w->windowTitle(), "Tavrin Player");
  EXPECT_EQ(child<QLabel>("app_name_lbl")->text(), "Tavrin Player");
  // A style sheet that is still set shows that the built-in logo was kept, in the window as well
  // as in the dialog below.
  EXPECT_FALSE(child<QLabel>("symbole")->styleSheet().isEmpty());
  EXPECT_TRUE(with_modal([&] { action("actionAbuat")->trigger(); }, [](QWidget* dlg) {
    EXPECT_FALSE(dlg->findChild<QLabel*>("symbol")->styleSheet().isEmpty());
    EXPECT_EQ(dlg->findChild<QLabel*>("app_name_lbl")->text(), "Tavrin Player");
  }));
}

}  // namespace
