// Playback from the player. The playback dialog and what it writes; then a
// recording the engine made from a real ffmpeg sender, opened with "Play
// File" and driven by mouse: pictures, the seek bar, reverse and fast play,
// tags and their list, re-sending to an ffmpeg listener, a dropped file.
// The test pictures carry their own second (a gray tile at the top left), so
// where the playback is is read back from the screen.
#include <QCheckBox>
#include <QComboBox>
#include <QDropEvent>
#include <QGroupBox>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QUdpSocket>
#include <QUrl>
#include <QWindow>

#include "dialogs/playback_setting.h"
#include "player_fixture.h"
#include "recording/media_judge.h"
#include "socket.h"

namespace {

// RECORD_BIT and PLAYBACK_BIT are bit positions, so they are shifted into masks here before being
// tested against m_info.action_bit.
constexpr int kRecordBit = 1 << RECORD_BIT;
constexpr int kPlaybackBit = 1 << PLAYBACK_BIT;
// Length of the test recording, in seconds of its pictures.
constexpr int kFixtureSeconds = 16;

// Binding to port 0 makes the system choose an unused port. The socket closes on return, so the
// number is free for the sender or listener to bind, but nothing reserves it in between.
int free_udp_port() {
  QUdpSocket s;
  s.bind(QHostAddress(QHostAddress::LocalHost), 0);
  return s.localPort();
}

// ---- the dialog

struct DialogCase {
  const char* name;
  // Address as the settings hold it, without padding. It is put into the configuration before the
  // dialog is built.
  const char* stored_ip;
  const char* shown_ip;  // what the address field must show
  int speed;             // combo index
  int dir;
  bool streaming;
  bool display;
  bool loop;
  const char* port;
  // expected
  int json_port;
  const char* json_ip;
  // Expected action mask from playback_from_settings: 1 when the file is only shown, 3 when it is
  // also re-sent. The display choice does not change it; that shows up in play_type.
  int mask;
  int play_type;
};

// The rows cover the three play types, and between them speed indexes 0 to 2, both directions and
// loop on and off. Each address needs padding in at least one part, so the masked text and the
// stored text differ.
const DialogCase kDialogCases[] = {
    {"fast, shown only", "192.168.0.8", "192.168.000.008", 2, 0, false, true, false, "1234", 1234, "192.168.0.8", 1,
     DISPLAY},
    {"streamed without display", "10.0.0.1", "010.000.000.001", 1, 1, true, false, true, "5000", 5000, "10.0.0.1", 3,
     STREAM},
    {"streamed and shown, paused", "239.1.2.30", "239.001.002.030", 0, 0, true, true, false, "65535", 65535,
     "239.1.2.30", 3, DISPLAY_AND_STREAM},
};

class Playback : public PlayerWindow {
 protected:
  template <class T>
  static T* in(QWidget* dlg, const char* name) {
    T* w = dlg->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  // A missing section gives an empty object, on which toInt() yields 0 and toString() an empty
  // string, so a lost section shows up as failed value checks and not as a crash.
  QJsonObject playback_section() { return config_file().value("playback").toObject(); }
};

// Each case goes the whole way round: settings into a new dialog, widgets changed, Play clicked,
// the settings file read back, and finally the playback record built from those settings.
TEST_F(Playback, DialogWritesThePlaybackSectionAndTheRecordFollows) {
  use_engine(false);
  MainWindow* w = open_window();
  for (const DialogCase& c : kDialogCases) {
    SCOPED_TRACE(c.name);
    // Must be set before the dialog is constructed, because the address field is checked straight
    // after construction.
    m_mpCfg->p_playbackCfg->ip = c.stored_ip;
    playback_setting dlg(w);
    EXPECT_EQ(dlg.windowTitle(), "Playback");
    EXPECT_EQ(in<QLineEdit>(&dlg, "ip")->displayText(), c.shown_ip);
    // A new dialog starts with display ticked and no file, also in the second and third rounds,
    // after an earlier case has stored a path and perhaps switched display off.
    EXPECT_TRUE(in<QCheckBox>(&dlg, "display_streaming")->isChecked());
    EXPECT_TRUE(in<QLineEdit>(&dlg, "file")->text().isEmpty());
    // The space in the name must survive both the settings file and the copy into s.file_name.
    in<QLineEdit>(&dlg, "file")->setText("/rec/a b.ts");
    in<QComboBox>(&dlg, "speed")->setCurrentIndex(c.speed);
    in<QComboBox>(&dlg, "dir")->setCurrentIndex(c.dir);
    in<QGroupBox>(&dlg, "streaming")->setChecked(c.streaming);
    in<QCheckBox>(&dlg, "display_streaming")->setChecked(c.display);
    in<QCheckBox>(&dlg, "loop_playback")->setChecked(c.loop);
    in<QLineEdit>(&dlg, "port")->setText(c.port);
    // Only the first row has speed index 2, so one picture is kept. The other dialogs are operated
    // without being shown.
    if (c.speed == 2) {
      dlg.show();
      settle();
      keep_picture(&dlg, "test_player_playback_dialog");
    }
    in<QPushButton>(&dlg, "play")->click();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);

    const QJsonObject pb = playback_section();
    EXPECT_EQ(pb.value("is_trick_mode").toInt(), 1);
    EXPECT_EQ(pb.value("Speed").toInt(), c.speed);
    EXPECT_EQ(pb.value("Direction").toInt(), c.dir);
    EXPECT_EQ(pb.value("is_stream").toInt(), c.streaming ? 1 : 0);
    EXPECT_EQ(pb.value("is_display_stream").toInt(), c.display ? 1 : 0);
    EXPECT_EQ(pb.value("loop_playback").toInt(), c.loop ? 1 : 0);
    EXPECT_EQ(pb.value("Port").toInt(), c.json_port);
    EXPECT_EQ(pb.value("IP").toString(), c.json_ip);

    int mask = 0;
    // Besides returning the record and filling the mask, this call must leave pback_spd and
    // pback_dir of the window equal to the dialog's choice, which the last two checks of the loop
    // verify.
    const playback_setup_t s = w->playback_from_settings(&mask);
    EXPECT_EQ(mask, c.mask);
    EXPECT_EQ(s.play_type, c.play_type);
    EXPECT_EQ(s.speed, c.speed);  // "Fast" here is double speed, not the button's 6
    EXPECT_EQ(s.direction, c.dir);
    EXPECT_EQ(s.port, c.json_port);
    EXPECT_EQ(static_cast<uint32_t>(s.ip), Socket_Str2Addr(c.json_ip));
    EXPECT_STREQ(s.file_name, "/rec/a b.ts");
    EXPECT_EQ(s.is_trick_mode, 1);
    EXPECT_EQ(w->pback_spd, c.speed);
    EXPECT_EQ(w->pback_dir, c.dir);
  }
}

struct BadInput {
  const char* name;
  const char* ip;  // typed into the masked field
  const char* port;
  bool streaming;
  const char* file;
  // Decides two expectations at once: an accepted dialog has closed, a refused one is still
  // visible.
  bool accepted;
  // Null in the accepted rows, where no label is looked up.
  const char* notice;  // object name of the label that must be shown
};

// The file is required even without re-sending, while address and port count only with it: the
// sixth row holds an impossible address and port 0 and must still be accepted.
const BadInput kBadInputs[] = {
    {"address part above 255", "300.001.001.001", "1234", true, "/r.ts", false, "input_warning"},
    {"port 0", "001.002.003.004", "0", true, "/r.ts", false, "input_warning"},
    {"port above 65535", "001.002.003.004", "70000", true, "/r.ts", false, "input_warning"},
    {"port not a number", "001.002.003.004", "abc", true, "/r.ts", false, "input_warning"},
    {"no file", "001.002.003.004", "1234", false, "", false, "warning_file"},
    {"address unused while not re-sending", "300.001.001.001", "0", false, "/r.ts", true, nullptr},
    {"highest port", "001.002.003.004", "65535", true, "/r.ts", true, nullptr},
};

TEST_F(Playback, DialogStaysOpenOnBadInputWithAClearWord) {
  use_engine(false);
  MainWindow* w = open_window();
  for (const BadInput& c : kBadInputs) {
    SCOPED_TRACE(c.name);
    // Taken before the dialog exists, so the later comparison also covers anything that building
    // or filling it might write.
    const QJsonObject before = config_file();
    playback_setting dlg(w);
    // The dialog has to be on screen, since isVisible() of a label inside a hidden window is false
    // whatever the dialog did to the label.
    dlg.show();
    in<QLineEdit>(&dlg, "ip")->setText(c.ip);
    // setText() is not subject to a line edit's validator, so "abc" and "70000" get into the field
    // and it is the Play handler that has to refuse them.
    in<QLineEdit>(&dlg, "port")->setText(c.port);
    in<QGroupBox>(&dlg, "streaming")->setChecked(c.streaming);
    in<QLineEdit>(&dlg, "file")->setText(c.file);
    in<QPushButton>(&dlg, "play")->click();
    EXPECT_EQ(dlg.result() == QDialog::Accepted, c.accepted);
    EXPECT_EQ(dlg.isVisible(), !c.accepted);
    if (c.notice) {
      QLabel* notice = in<QLabel>(&dlg, c.notice);
      EXPECT_TRUE(notice->isVisible());
      EXPECT_FALSE(notice->text().isEmpty());
    }
    // Refused address or port: nothing of it reaches the settings file.
    if (!c.accepted && QString(c.notice) == "input_warning") {
      // The whole file is compared, not just the playback section. The "no file" row is left out,
      // because its address and port are valid.
      EXPECT_EQ(config_file(), before);
    }
    // Refused dialogs are still open here and are closed before the next round builds its own.
    dlg.close();
  }
}

// The video application is initialised but nothing is played, so there is no source of tags when
// the list button is pressed.
TEST_F(Playback, TagListWithoutTagsStaysHidden) {
  use_engine(true);
  MainWindow* w = open_window();
  ASSERT_EQ(w->init_vid_app(), 0);
  QTest::mouseClick(child<QPushButton>("tagin_list"), Qt::LeftButton);
  EXPECT_FALSE(child<QListWidget>("tag_list")->isVisible());
  EXPECT_EQ(child<QListWidget>("tag_list")->count(), 0);
}

// ---- recordings played by mouse

// Average gray of a small patch of the picture's second tile.
int tile_gray(const QImage& img) {
  // The patch is 5 by 5 pixels around 4% of the width and 5% of the height: for 800x600 the centre
  // is (32, 30). A null image has size 0, so the bounds test rejects each pixel, n stays 0 and the
  // result is 0.
  const int cx = img.width() * 4 / 100, cy = img.height() * 5 / 100;
  int sum = 0, n = 0;
  for (int y = cy - 2; y <= cy + 2; ++y)
    for (int x = cx - 2; x <= cx + 2; ++x)
      if (x >= 0 && y >= 0 && x < img.width() && y < img.height()) {
        sum += qGray(img.pixel(x, y));
        ++n;
      }
  return n ? sum / n : 0;
}

// Whether a picture (rather than the black frame) is shown: the test
// pattern's colour bars differ a lot between left and right.
bool shows_picture(const QImage& img) {
  // The width check also protects the loop below: under 10 pixels the step width / 10 would be 0
  // and the loop would not end.
  if (img.isNull() || img.width() < 20) return false;
  int lo = 255, hi = 0;
  // Samples one row at three quarters of the height, in steps of a tenth of the width: for 800
  // pixels x runs 80, 160, ... 720.
  for (int x = img.width() / 10; x < img.width(); x += img.width() / 10) {
    const int g = qGray(img.pixel(x, img.height() * 3 / 4));
    lo = qMin(lo, g);
    hi = qMax(hi, g);
  }
  // An evenly black frame gives hi - lo = 0. A difference of exactly 40 does not count as a
  // picture yet.
  return hi - lo > 40;
}

// Fixture for the tests that need a real recording. The recording is made by the first test that
// asks for it and shared by the rest of the suite; the two ffmpeg processes belong to a single
// test.
class PlaybackEndToEnd : public PlayerWindow {
 protected:
  // Resetting the pointer to null lets a repeated run of the suite make a new recording instead of
  // using a deleted string.
  static void TearDownTestSuite() {
    delete recording_;
    recording_ = nullptr;
  }
  void TearDown() override {
    // A test that stops at a failed ASSERT can leave ffmpeg running. Both processes are ended
    // before the base class takes down the rest.
    for (QProcess* p : {&sender_, &listener_})
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(5000);
      }
    PlayerWindow::TearDown();
  }

  QImage frame_picture() {
    // Reads the pixels from the screen and not from the widget's own painting, so the tests judge
    // what is really displayed in the frame's window.
    return QGuiApplication::primaryScreen()->grabWindow(child<QWidget>("playerFrame")->winId()).toImage();
  }
  int shown_second() { return judge::second_of_gray(tile_gray(frame_picture())); }
  // Polls until a picture is shown and its second satisfies `ok`; false after timeout_ms.
  bool wait_second(const std::function<bool(int)>& ok, int timeout_ms) {
    return wait_until(
        [&] {
          // Both tests use the same grab. Without the picture check, the gray of a black frame
          // could be taken for a second and satisfy a condition such as s <= 2.
          const QImage img = frame_picture();
          return shows_picture(img) && ok(judge::second_of_gray(tile_gray(img)));
        },
        timeout_ms);
  }

  // A recording with a tag index, made once by the engine while the player
  // streamed an ffmpeg sender of the test pictures; a record tag was dropped
  // with "Taggin" at about second 5. Empty when that failed.
  std::string recording(MainWindow* w) {
    // A non-null pointer means the attempt was made, not that it succeeded. After a failure the
    // string stays empty, so later tests get "" at once instead of repeating the slow recording.
    if (recording_) return *recording_;
    recording_ = new std::string;
    const QString src = work_.path() + "/src.ts";
    if (!judge::make_fixture(src.toStdString(), kFixtureSeconds, 25, false)) {
      ADD_FAILURE() << "ffmpeg could not make the test pictures";
      return "";
    }
    // Static because work_ belongs to one test, while the recording must still exist when later
    // tests open it. The directory is removed when the program ends.
    static QTemporaryDir rec_dir;  // outlives the tests that play from it
    const int port = free_udp_port();
    m_mpCfg->p_networkCfg->ts = networkCfg::TRANSPORT;
    m_mpCfg->p_networkCfg->mode = networkCfg::UNICAST;
    m_mpCfg->p_networkCfg->port = port;
    m_mpCfg->p_networkCfg->is_recording = 1;
    m_mpCfg->p_recordCfg->directory_path = rec_dir.path();
    // The menu switch, flipped on as a user does.
    action("actionTrickMode")->setChecked(false);
    // trigger() flips a checkable action, so it is first set to off; it then ends up on whatever
    // state it started from.
    action("actionTrickMode")->trigger();
    EXPECT_EQ(config_file().value("record").toObject().value("Trick_mode").toInt(), 1);

    // The player is set up to receive before the sender starts, so the first pictures are not sent
    // to a closed port.
    if (w->init_video() != 0) return "";
    sender_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // "-re" sends at the pace of the pictures, so the 16 seconds take about 16 seconds and the tag
    // can be placed by time. A datagram of 1316 bytes holds seven transport stream packets of 188
    // bytes.
    sender_.start("ffmpeg", {"-nostdin", "-v", "error", "-re", "-i", src, "-c", "copy", "-f", "mpegts",
                             QString("udp://127.0.0.1:%1?pkt_size=1316").arg(port)});
    if (!sender_.waitForStarted(5000)) return "";
    EXPECT_TRUE(wait_until([&] { return (w->m_info.action_bit & kRecordBit) != 0; }, 10000));
    EXPECT_TRUE(wait_second([](int s) { return s >= 5; }, 20000)) << "live pictures never reached second 5";
    QTest::mouseClick(child<QPushButton>("tag_playback"), Qt::LeftButton);
    // ffmpeg exits by itself at the end of the source. The limit is (16 + 30) * 1000 = 46000 ms,
    // counted from here.
    EXPECT_TRUE(sender_.waitForFinished((kFixtureSeconds + 30) * 1000));
    QTest::qWait(1500);  // the last datagrams reach the recorder
    // Stopping comes before the directory is listed, and recording is switched off in the settings
    // before the caller plays the result in the same window.
    w->stop_all();
    m_mpCfg->p_networkCfg->is_recording = 0;
    // Exactly one file is expected. None, or a recording split into several, fails here, because
    // the tests need one file with all the seconds in it.
    const QStringList files = QDir(rec_dir.path()).entryList({"*.ts"}, QDir::Files);
    if (files.size() != 1) {
      ADD_FAILURE() << "recordings found: " << files.size();
      return "";
    }
    *recording_ = (rec_dir.path() + "/" + files.first()).toStdString();
    return *recording_;
  }

  // "Play File" with the dialog filled by `fill`; false with the test
  // skipped when the engine refuses playback.
  bool play(MainWindow* w, const std::string& file, const std::function<void(QWidget*)>& fill = nullptr) {
    // The defaults are normal speed and no re-sending. `fill` runs after them and before Play is
    // clicked, so a test can override either.
    const bool seen = with_modal([&] { action("actionOpen_File")->trigger(); },
                                 [&](QWidget* dlg) {
                                   dlg->findChild<QLineEdit*>("file")->setText(QString::fromStdString(file));
                                   dlg->findChild<QComboBox*>("speed")->setCurrentIndex(PLAYER_SPD_NORMAL);
                                   dlg->findChild<QGroupBox*>("streaming")->setChecked(false);
                                   if (fill) fill(dlg);
                                   dlg->findChild<QPushButton*>("play")->click();
                                 });
    EXPECT_TRUE(seen) << "no playback dialog";
    return started(w);
  }

  // Follows the opening of a file to its end, for the dialog and for a dropped file alike. True
  // means the window reports playback as the active application and the playback bit is set.
  bool started(MainWindow* w) {
    // Opening may already be over when this runs, so the animation is demanded only while the
    // outcome is still OPEN_FILE_OPENING.
    EXPECT_TRUE(child<QWidget>("animate_frame")->isVisible() || open_file_outcome() != OPEN_FILE_OPENING);
    EXPECT_TRUE(wait_until([] { return open_file_outcome() != OPEN_FILE_OPENING; }, 15000));
    if (open_file_outcome() == OPEN_FILE_FAILED) return false;
    EXPECT_TRUE(wait_until([&] { return !child<QWidget>("animate_frame")->isVisible(); }, 5000));
    EXPECT_TRUE(child<QSlider>("status_slider")->isEnabled());
    return wait_until([&] { return w->active_app == PLAYBACK_APP && (w->m_info.action_bit & kPlaybackBit); }, 5000);
  }

  // Presses the seek bar where `second` lies, as a user drags it there.
  void drag_to(MainWindow* w, int second) {
    QSlider* bar = child<QSlider>("status_slider");
    // At least 1, so that a bar whose range is still empty does not cause a division by zero
    // below.
    const int span = qMax(1, bar->maximum() - bar->minimum());
    // Aims at the middle of the second, so rounding does not land on a neighbour: with a span of
    // 16 and a bar 800 pixels wide, second 2 gives 2.5 * 800 / 16 = 125.
    const QPoint at(static_cast<int>((second + 0.5) * bar->width() / span), bar->height() / 2);
    // Events sent by QTest do not move the cursor itself. It is moved as well, so code that asks
    // QCursor for the position gets the same point.
    QCursor::setPos(bar->mapToGlobal(at));
    settle();
    QWindow* win = w->windowHandle();
    const QPoint in_window = bar->mapTo(w, at);
    // Sent to the window and not to the slider, so Qt itself finds the widget under the point, as
    // for a real press. That is why the point is mapped to the window's coordinates.
    QTest::mousePress(win, Qt::LeftButton, Qt::NoModifier, in_window);
    QTest::mouseRelease(win, Qt::LeftButton, Qt::NoModifier, in_window);
  }

  // Null until the first call of recording(), and again after the suite.
  static std::string* recording_;
  QProcess sender_;
  QProcess listener_;
};

std::string* PlaybackEndToEnd::recording_ = nullptr;

// A macro because FAIL() returns from the function it stands in; inside a helper it would leave
// only the helper and the test would go on. The variable arguments let the optional fill function
// pass through.
#define PLAY_OR_FAIL(...) \
  if (!play(__VA_ARGS__)) FAIL() << "the engine refused playback (Corvano_start with the playback mask returned -1)"

TEST_F(PlaybackEndToEnd, PlaysShowsTheStatusAndSeeksWhereTheBarIsDragged) {
  use_engine(true);
  MainWindow* w = open_window();
  w->resize(900, 700);
  const std::string rec = recording(w);
  ASSERT_FALSE(rec.empty());
  PLAY_OR_FAIL(w, rec);

  ASSERT_TRUE(wait_second([](int s) { return s >= 0; }, 10000)) << "no pictures shown";
  QSlider* bar = child<QSlider>("status_slider");
  // The maximum may be up to 3 seconds short of the 16. At 13 or more, second 11 still lies on the
  // bar for the seek below.
  EXPECT_TRUE(wait_until([&] { return bar->maximum() >= kFixtureSeconds - 3; }, 5000)) << bar->maximum();
  const int first = bar->value();
  EXPECT_TRUE(wait_until([&] { return bar->value() >= first + 2; }, 10000)) << "the seek bar does not move";
  EXPECT_TRUE(child<QPushButton>("pause")->isVisible());

  // Back to second 2, then forward to 11: the pictures follow each time.
  for (int target : {2, 11}) {
    SCOPED_TRACE(target);
    drag_to(w, target);
    // The range allows for playing on while polling: target 2 accepts seconds 1 to 4, target 11
    // accepts 10 to 13.
    EXPECT_TRUE(wait_second([&](int s) { return s >= target - 1 && s <= target + 2; }, 8000))
        << "shown second " << shown_second();
  }

  // Pause holds the picture; Play resumes.
  QTest::mouseClick(child<QPushButton>("pause"), Qt::LeftButton);
  // The held second is read only after the pause is reported, otherwise the picture could still
  // move on after the reading.
  EXPECT_TRUE(wait_until([&] { return w->m_info.player_info.state == PLAYRE_STATUS_PAUSING; }, 5000));
  const int held = shown_second();
  QTest::qWait(1500);
  // No tolerance: the wait of 1.5 seconds is longer than one second of pictures, so running
  // playback would have changed the tile.
  EXPECT_LE(std::abs(shown_second() - held), 0);
  QTest::mouseClick(child<QPushButton>("playButton"), Qt::LeftButton);
  EXPECT_TRUE(wait_second([&](int s) { return s >= held + 2; }, 8000));
}

TEST_F(PlaybackEndToEnd, ReverseAndFastMoveTheShownSecondTheRightWay) {
  use_engine(true);
  MainWindow* w = open_window();
  const std::string rec = recording(w);
  ASSERT_FALSE(rec.empty());
  PLAY_OR_FAIL(w, rec);

  // Leaves room to go back: from second 8 the reverse check needs second 5 or lower.
  ASSERT_TRUE(wait_second([](int s) { return s >= 8; }, 20000));
  const int ahead = shown_second();
  QTest::mouseClick(child<QPushButton>("forward_playback"), Qt::LeftButton);  // "Prevward"
  EXPECT_TRUE(wait_second([&](int s) { return s <= ahead - 3; }, 10000)) << "shown " << shown_second();
  EXPECT_EQ(w->pback_dir, PLAYER_DIR_PREVWARD);

  const int back = shown_second();
  QTest::mouseClick(child<QPushButton>("fast_playback"), Qt::LeftButton);
  // The playback was running in reverse until now, so a rising second shows that the fast button
  // also turns the direction forward again.
  EXPECT_TRUE(wait_second([&](int s) { return s >= back + 3; }, 10000)) << "shown " << shown_second();
  EXPECT_TRUE(wait_until([&] { return w->m_info.player_info.speed == PLAYER_SPD_FAST; }, 3000));
}

TEST_F(PlaybackEndToEnd, LoopFromTheDialogSurvivesPauseAndTheSpeedButtons) {
  use_engine(true);
  MainWindow* w = open_window();
  w->resize(900, 700);
  const std::string rec = recording(w);
  ASSERT_FALSE(rec.empty());
  PLAY_OR_FAIL(w, rec, [](QWidget* dlg) { dlg->findChild<QCheckBox*>("loop_playback")->setChecked(true); });
  ASSERT_TRUE(wait_second([](int s) { return s >= 2; }, 20000));
  // Every update the buttons send carries the loop setting along.
  QTest::mouseClick(child<QPushButton>("pause"), Qt::LeftButton);
  EXPECT_TRUE(wait_until([&] { return w->m_info.player_info.state == PLAYRE_STATUS_PAUSING; }, 5000));
  QTest::mouseClick(child<QPushButton>("playButton"), Qt::LeftButton);
  QTest::mouseClick(child<QPushButton>("forward_playback_2"), Qt::LeftButton);  // "Normal"
  EXPECT_TRUE(wait_until([&] { return w->m_info.player_info.state == PLAYRE_STATUS_PLAYING; }, 5000));
  drag_to(w, kFixtureSeconds - 4);
  // Reaching second 12 first is what makes the next check meaningful. The test was at about second
  // 2 earlier, so s <= 2 could otherwise hold without any loop.
  ASSERT_TRUE(wait_second([](int s) { return s >= kFixtureSeconds - 4; }, 15000));
  // At the end it starts again instead of stopping there.
  EXPECT_TRUE(wait_second([](int s) { return s <= 2; }, 20000)) << "shown " << shown_second();
  EXPECT_NE(w->m_info.player_info.state, PLAYRE_STATUS_EOF);
}

TEST_F(PlaybackEndToEnd, TagsAppearOnceSortedAndAClickSeeksThere) {
  use_engine(true);
  MainWindow* w = open_window();
  w->resize(900, 700);
  const std::string rec = recording(w);
  ASSERT_FALSE(rec.empty());
  PLAY_OR_FAIL(w, rec);

  // Counts by asking for tag 0, 1, 2 and so on until the engine answers with a negative value, and
  // stops at 128 at the latest.
  auto tag_count = [] {
    int n = 0;
    while (n < 128 && m_corvano->Corvano_get_tag_by_i(m_VidDisp, n) >= 0) ++n;
    return n;
  };
  // Two presses within one second give one entry; another one later.
  ASSERT_TRUE(wait_second([](int s) { return s >= 9; }, 20000));
  QTest::mouseClick(child<QPushButton>("tag_playback"), Qt::LeftButton);
  QTest::mouseClick(child<QPushButton>("tag_playback"), Qt::LeftButton);
  ASSERT_TRUE(wait_second([](int s) { return s >= 12; }, 10000));
  QTest::mouseClick(child<QPushButton>("tag_playback"), Qt::LeftButton);
  // Three are expected: the one made while recording near second 5, one for the double press near
  // 9, and one near 12.
  EXPECT_TRUE(wait_until([&] { return tag_count() >= 3; }, 5000)) << tag_count();

  // A source that is neither playback nor live gets no tag (and no seek).
  child<QTimer>("get_action_info_timer")->stop();
  const int before = tag_count();
  // 7 stands for a source that is neither of the two. The timer is stopped around this, so its
  // handler does not run while the value is in place, and is started again once PLAYBACK_APP is
  // back.
  w->active_app = 7;
  QTest::mouseClick(child<QPushButton>("tag_playback"), Qt::LeftButton);
  QTest::qWait(500);
  EXPECT_EQ(tag_count(), before);
  EXPECT_GE(shown_second(), 10) << "an unknown source's tag sent a seek to the start";
  w->active_app = PLAYBACK_APP;
  child<QTimer>("get_action_info_timer")->start(1000);

  QListWidget* list = child<QListWidget>("tag_list");
  QTest::mouseClick(child<QPushButton>("tagin_list"), Qt::LeftButton);
  ASSERT_TRUE(list->isVisible());
  std::vector<int> shown;
  for (int i = 0; i < list->count(); ++i) shown.push_back(list->item(i)->text().toInt());
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
  // Comparing neighbours is enough to find duplicates because the list has just been checked to be
  // sorted.
  EXPECT_EQ(std::adjacent_find(shown.begin(), shown.end()), shown.end()) << "a second listed twice";
  // The record tag near second 5 and the playback tags near 9 and 12.
  ASSERT_GE(shown.size(), 3u);
  EXPECT_NEAR(shown.front(), 5, 2);
  // Each row takes 20 pixels and the list is exactly as tall as its entries: three tags give 60.
  EXPECT_EQ(list->height(), list->count() * 20);
  settle(300);
  QGuiApplication::primaryScreen()->grabWindow(w->winId()).save(saved_cwd_ + "/test_player_playback_tags.png");

  // Clicking the first entry goes back there and closes the list.
  QListWidgetItem* first = list->item(0);
  // visualItemRect() is in viewport coordinates, so the click goes to the viewport and not to the
  // list widget.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualItemRect(first).center());
  EXPECT_FALSE(list->isVisible());
  EXPECT_TRUE(wait_second([&](int s) { return s >= shown.front() - 1 && s <= shown.front() + 2; }, 8000))
      << "shown " << shown_second();

  // The button toggles the list.
  QTest::mouseClick(child<QPushButton>("tagin_list"), Qt::LeftButton);
  EXPECT_TRUE(list->isVisible());
  QTest::mouseClick(child<QPushButton>("tagin_list"), Qt::LeftButton);
  EXPECT_FALSE(list->isVisible());
}

TEST_F(PlaybackEndToEnd, ResendingReachesAnFfmpegListenerAndTheStreamButtonTogglesIt) {
  use_engine(true);
  MainWindow* w = open_window();
  const std::string rec = recording(w);
  ASSERT_FALSE(rec.empty());
  const int port = free_udp_port();
  // A listener that takes 25 pictures of what arrives on `port`.
  auto listen = [&] {
    // Error output is merged in, so readAll() in the failure messages below carries ffmpeg's own
    // words.
    listener_.setProcessChannelMode(QProcess::MergedChannels);
    // The timeout is in microseconds, so ffmpeg gives up after 20 seconds without data. With 25
    // frames decoded it exits by itself, and the null output discards them.
    listener_.start("ffmpeg", {"-nostdin", "-v", "error", "-i",
                               QString("udp://127.0.0.1:%1?timeout=20000000").arg(port), "-frames:v", "25", "-f",
                               "null", "-"});
    EXPECT_TRUE(listener_.waitForStarted(5000));
    QTest::qWait(300);  // it binds its port
  };
  auto received = [&] {
    // The 40 seconds exceed ffmpeg's own 20 second timeout, so a listener that gets nothing ends
    // with an error code instead of being cut off here.
    EXPECT_TRUE(wait_until([&] { return listener_.state() == QProcess::NotRunning; }, 40000));
    return listener_.exitStatus() == QProcess::NormalExit && listener_.exitCode() == 0;
  };

  // Shown and sent from the start ("Streaming" with "display streaming").
  listen();
  // The listener is already bound when sending starts. Looping keeps the 16 second recording from
  // ending during the waits and the later button presses.
  PLAY_OR_FAIL(w, rec, [&](QWidget* dlg) {
    dlg->findChild<QGroupBox*>("streaming")->setChecked(true);
    dlg->findChild<QCheckBox*>("display_streaming")->setChecked(true);
    dlg->findChild<QLineEdit*>("ip")->setText("127.000.000.001");
    dlg->findChild<QLineEdit*>("port")->setText(QString::number(port));
    dlg->findChild<QCheckBox*>("loop_playback")->setChecked(true);
  });
  EXPECT_TRUE(wait_second([](int s) { return s >= 0; }, 10000)) << "not shown while sent";
  ASSERT_TRUE(wait_until([&] { return w->isStreamPlayback == 1; }, 5000)) << "re-sending never ran";
  ASSERT_TRUE(received()) << "re-sending runs (action bit 2) but nothing reached 127.0.0.1:" << port << " ("
                          << listener_.readAll().toStdString() << ")";

  // The Stream button stops the sending, the playback goes on; pressed
  // again it sends once more.
  QTest::mouseClick(child<QPushButton>("stream"), Qt::LeftButton);
  // Both conditions must hold at the same moment: sending has stopped and the playback has not.
  EXPECT_TRUE(wait_until([&] { return w->isStreamPlayback == 0 && w->isPlayback == 1; }, 5000));
  // The same port and process object can be used again, because received() has waited for the
  // first listener to exit.
  listen();
  QTest::mouseClick(child<QPushButton>("stream"), Qt::LeftButton);
  EXPECT_TRUE(wait_until([&] { return w->isStreamPlayback == 1; }, 5000));
  EXPECT_TRUE(received()) << listener_.readAll().toStdString();
}

TEST_F(PlaybackEndToEnd, ADroppedRecordingPlays) {
  use_engine(true);
  MainWindow* w = open_window();
  const std::string rec = recording(w);
  ASSERT_FALSE(rec.empty());
  // The two events hold only a pointer to this object, so it must outlive both sendEvent() calls.
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(rec))});
  QDragEnterEvent enter(QPoint(20, 20), Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w, &enter);
  // sendEvent() delivers before it returns, so the answer can be read at once. A drop follows only
  // on an accepted enter, as in a real drag.
  ASSERT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(20, 20), Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w, &drop);
  // No dialog is involved in a drop, so the test goes straight to started() instead of play().
  ASSERT_TRUE(started(w)) << "the engine refused playback (Corvano_start with the playback mask returned -1)";
  EXPECT_TRUE(wait_second([](int s) { return s >= 2; }, 15000)) << "shown " << shown_second();
  EXPECT_EQ(w->pback_spd, PLAYER_SPD_NORMAL);
}

}  // namespace
