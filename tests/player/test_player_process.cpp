// The program itself, started as a user starts it: from its own folder with
// the engine library beside it, and from a folder without the library.
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <QColor>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "player_test_env.h"

namespace {

constexpr int kStartupMs = 15000;

// The build's bin folder: the player and the library sit beside the test.
QString bin_dir() {
  const QString dir = QString::fromLocal8Bit(qgetenv("CORVANO_BIN_DIR"));
  return dir.isEmpty() ? QCoreApplication::applicationDirPath() : dir;
}

int free_udp_port() {
  QUdpSocket s;
  s.bind(QHostAddress(QHostAddress::LocalHost), 0);
  return s.localPort();
}

// Strong red of the engine-missing notice ("color:red" on black).
int red_pixels(const QImage& img, const QRect& area) {
  int n = 0;
  const QRect r = area.intersected(img.rect());
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) {
      const QColor c = img.pixelColor(x, y);
      if (c.red() > 180 && c.green() < 70 && c.blue() < 70) ++n;
    }
  return n;
}

// The X server's own view of a program's shown top-level windows (found by
// the process id the toolkit puts on them), on a connection of our own.
class XClient {
 public:
  XClient() : c_(xcb_connect(nullptr, nullptr)) {}
  ~XClient() { xcb_disconnect(c_); }
  bool ok() const { return !xcb_connection_has_error(c_); }

  std::vector<xcb_window_t> shown_windows_of(qint64 pid) {
    std::vector<xcb_window_t> found;
    const xcb_atom_t pid_atom = atom("_NET_WM_PID");
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root), nullptr);
    if (!tree) return found;
    const xcb_window_t* kids = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
      xcb_get_window_attributes_reply_t* attr =
          xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, kids[i]), nullptr);
      const bool shown = attr && attr->map_state == XCB_MAP_STATE_VIEWABLE;
      free(attr);
      if (!shown) continue;
      xcb_get_property_reply_t* prop =
          xcb_get_property_reply(c_, xcb_get_property(c_, 0, kids[i], pid_atom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
      if (prop && xcb_get_property_value_length(prop) == 4 &&
          *static_cast<const uint32_t*>(xcb_get_property_value(prop)) == static_cast<uint32_t>(pid))
        found.push_back(kids[i]);
      free(prop);
    }
    free(tree);
    return found;
  }

  QRect geometry(xcb_window_t w) {
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
    const QRect r = g ? QRect(g->x, g->y, g->width, g->height) : QRect();
    free(g);
    return r;
  }

  // What a window manager sends when the user closes the window.
  void ask_to_close(xcb_window_t w) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = atom("WM_PROTOCOLS");
    ev.data.data32[0] = atom("WM_DELETE_WINDOW");
    ev.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c_, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    xcb_flush(c_);
  }

 private:
  xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(r);
    return a;
  }
  xcb_connection_t* c_;
};

class PlayerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    ASSERT_TRUE(QFile::exists(bin_dir() + "/tavrin_player64")) << qPrintable(bin_dir());
  }

  void TearDown() override {
    if (proc_.state() != QProcess::NotRunning) {
      proc_.kill();
      proc_.waitForFinished(5000);
    }
  }

  QString home() const { return dir_.path() + "/home"; }
  QString config_path() const { return home() + "/.local/share/tavrin_player64/virelo_player.cfg"; }

  // Starts `program` with a home of its own; the player picks its platform
  // itself.
  void start(const QString& program, const QStringList& args, bool keep_stderr = false) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home());
    env.insert("XDG_DATA_HOME", home() + "/.local/share");
    env.insert("XDG_CONFIG_HOME", home() + "/.config");
    env.remove("QT_QPA_PLATFORM");
    env.remove("LD_LIBRARY_PATH");
    proc_.setProcessEnvironment(env);
    proc_.setWorkingDirectory(dir_.path());
    proc_.setProcessChannelMode(keep_stderr ? QProcess::ForwardedOutputChannel : QProcess::ForwardedChannels);
    proc_.start(program, args);
    ASSERT_TRUE(proc_.waitForStarted(5000)) << qPrintable(program);
  }

  QJsonObject config() const {
    QFile f(config_path());
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).object();
  }

  // Waits for the window to be up: the settings file is written during its
  // construction, then a little for the first paint.
  bool wait_for_window() {
    const bool up = wait_until([&] { return QFile::exists(config_path()); }, kStartupMs);
    wait_until([] { return false; }, 1500);
    return up && proc_.state() == QProcess::Running;
  }

  QImage screen() const { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }

  QTemporaryDir dir_;
  QProcess proc_;
};

const QStringList kPlace = {"-pos", "0,0", "-size", "1000x700"};

TEST_F(PlayerProcess, WithoutTheLibraryBesideItThePlayerRunsAndSaysSo) {
  // A copy of the program in a folder of its own: its RPATH finds nothing.
  const QString lonely = dir_.path() + "/bin/tavrin_player64";
  QDir().mkpath(dir_.path() + "/bin");
  ASSERT_TRUE(QFile::copy(bin_dir() + "/tavrin_player64", lonely));
  start(lonely, kPlace + QStringList{"-url", QString("ts://@:%1").arg(free_udp_port())}, true);
  ASSERT_TRUE(wait_for_window());

  // The red notice is up over the application name, in the video area above
  // the control bar.
  EXPECT_GT(red_pixels(screen(), QRect(0, 0, 1000, 600)), 50);
  EXPECT_EQ(config().keys(), (QStringList{"", "volume"}));

  // Still alive a while later.
  wait_until([] { return false; }, 1500);
  EXPECT_EQ(proc_.state(), QProcess::Running);
  // Nothing streams, and nothing says it does.
  proc_.terminate();
  EXPECT_TRUE(proc_.waitForFinished(10000));
  const QByteArray errors = proc_.readAllStandardError();
  EXPECT_TRUE(errors.contains("libcorvano64.so")) << errors.constData();
  EXPECT_FALSE(errors.contains("streaming from the command line")) << errors.constData();
}

TEST_F(PlayerProcess, WithTheLibraryBesideItTheCommandLineStartsStreaming) {
  const QString rec = dir_.path() + "/rec/cam1";
  start(bin_dir() + "/tavrin_player64",
        kPlace + QStringList{"-url", QString("ts://@:%1").arg(free_udp_port()), "-rec", rec}, true);
  ASSERT_TRUE(wait_for_window());
  EXPECT_TRUE(wait_until([&] { return QDir(rec).exists(); }, 20000));
  EXPECT_EQ(red_pixels(screen(), QRect(0, 0, 1000, 600)), 0);
  EXPECT_EQ(config().keys(), (QStringList{"", "volume"}));
  // The command line changes memory only.
  EXPECT_EQ(config().value("").toObject().value("Port").toInt(), 1234);
  EXPECT_EQ(proc_.state(), QProcess::Running);

  // A plain stop by signal ends it without hanging.
  proc_.terminate();
  EXPECT_TRUE(proc_.waitForFinished(10000));
  EXPECT_EQ(proc_.readAllStandardError().count("streaming from the command line"), 1);
}

TEST_F(PlayerProcess, HelpAndMissingDisplayAnswerWithoutAWindow) {
  QProcess help;
  help.start(bin_dir() + "/tavrin_player64", {"--help"});
  ASSERT_TRUE(help.waitForFinished(10000));
  EXPECT_EQ(help.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(help.exitCode(), 0);
  EXPECT_TRUE(help.readAllStandardOutput().startsWith("usage: tavrin_player64"));

  QProcess headless;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("DISPLAY");
  env.remove("QT_QPA_PLATFORM");
  env.insert("HOME", home());
  env.insert("XDG_DATA_HOME", home() + "/.local/share");
  headless.setProcessEnvironment(env);
  headless.start(bin_dir() + "/tavrin_player64", {"-url", "ts://@:1234"});
  ASSERT_TRUE(headless.waitForFinished(10000));
  EXPECT_EQ(headless.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(headless.exitCode(), 1);
  EXPECT_TRUE(headless.readAllStandardError().contains("no X display"));
  EXPECT_FALSE(QFile::exists(config_path()));
}

TEST_F(PlayerProcess, AbsurdSizeAndPlaceGiveAWindowOnTheScreenThatClosesAtOnce) {
  start(bin_dir() + "/tavrin_player64", {"-size", "99999x99999", "-pos", "99999,99999"});
  ASSERT_TRUE(wait_for_window());
  XClient x;
  ASSERT_TRUE(x.ok());
  std::vector<xcb_window_t> windows;
  ASSERT_TRUE(wait_until([&] { return !(windows = x.shown_windows_of(proc_.processId())).empty(); }, kStartupMs));
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  for (xcb_window_t w : windows) {
    const QRect g = x.geometry(w);
    EXPECT_TRUE(area.contains(g)) << g.x() << "," << g.y() << " " << g.width() << "x" << g.height();
  }
  // A close request is answered at once, not after seconds of painting.
  x.ask_to_close(windows.front());
  EXPECT_TRUE(proc_.waitForFinished(10000));
  EXPECT_EQ(proc_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(proc_.exitCode(), 0);
}

}  // namespace
