// Entry of the player's test programs. PLAYER_TEST_GUI selects a widget
// application on a real X server (the test is skipped, exit code 77, when
// there is none); otherwise a core application is enough.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#if PLAYER_TEST_GUI
#include <QApplication>
#endif

#include "player_test_env.h"

namespace {
QString g_home;
}

QString test_home() { return g_home; }

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);

  QTemporaryDir home(QDir::tempPath() + "/player-test-home-XXXXXX");
  if (!home.isValid()) {
    fprintf(stderr, "cannot create a private home folder\n");
    return 1;
  }
  g_home = home.path();
  const QByteArray h = QFile::encodeName(g_home);
  setenv("HOME", h.constData(), 1);
  setenv("XDG_DATA_HOME", (h + "/.local/share").constData(), 1);
  setenv("XDG_CONFIG_HOME", (h + "/.config").constData(), 1);
  setenv("XDG_CACHE_HOME", (h + "/.cache").constData(), 1);
  const QByteArray runtime = h + "/runtime";
  mkdir(runtime.constData(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.constData(), 1);
  // No sound card needed: SDL's dummy device and OpenAL's null driver.
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  setenv("ALSOFT_DRIVERS", "null", 0);

#if PLAYER_TEST_GUI
  if (!getenv("DISPLAY") || !*getenv("DISPLAY")) {
    printf("no X display: skipped (run under xvfb-run)\n");
    return 77;
  }
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  QApplication app(argc, argv);
#else
  QCoreApplication app(argc, argv);
#endif
  // The player's data folder is named after the program.
  QCoreApplication::setApplicationName("tavrin_player64");
  return RUN_ALL_TESTS();
}
