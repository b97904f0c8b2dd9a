// tavrin_player64: the desktop player. Loads the engine library at run time
// and starts without it when it is missing.
#include <stdio.h>
#include <string.h>

#include <QApplication>

#include "loadlib.h"
#include "mainwindow.h"

namespace {

const char kUsage[] =
    "usage: tavrin_player64 [-url URL [-rec DIR]] [-size WxH] [-pos X,Y]\n"
    "  -url rtsp-tcp://@HOST:PORT/PATH.sdp   RTSP over TCP (rtsp-udp:// over UDP)\n"
    "  -url ts://@:PORT                      MPEG-TS over UDP on a local port\n"
    "  -url ts://@GROUP:PORT                 MPEG-TS over UDP from a multicast group\n"
    "  -rec DIR                              record the stream into DIR (created when missing)\n"
    "  -size WxH                             window size\n"
    "  -pos X,Y                              window position\n";

bool asks_for_help(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (asks_for_help(argc, argv)) {
    fputs(kUsage, stdout);
    return 0;
  }

  qputenv("QT_AUTO_SCREEN_SCALE_FACTOR", "1");
  // The engine draws into the video frame's X11 window, so the player runs
  // on X11 (XWayland on a Wayland desktop) unless the user chose otherwise.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
      fputs("tavrin_player64: no X display (DISPLAY is not set); run it on a desktop or under xvfb-run\n", stderr);
      return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
  }

  QApplication app(argc, argv);

  corvano = new LoadLib(kEngineLibraryName);
  m_corvano = engine_table(corvano);
  if (m_corvano) {
    int32_t version = 0;
    m_corvano->Corvano_get_dll_ver(&version);
  }

  MainWindow window;
  window.show();
  window.start_command_line(argc, argv);
  return app.exec();
}
