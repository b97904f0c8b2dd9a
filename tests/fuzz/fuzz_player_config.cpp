// The player's settings file and command line as outside bytes. The first
// byte picks the target:
//   0: a settings file: it loads, every section writes itself back, and a
//      second load gives the same values (the file round-trips);
//   1: a stored password value opened with this user's key;
//   2: "-url", "-size" and "-pos" values.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QTemporaryDir>

#include "config/cmdline.h"
#include "config/jsncfg.h"
#include "config/secret_box.h"

namespace {

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

const QString& folder() {
  static QTemporaryDir* dir = [] {
    qInstallMessageHandler(quiet);
    return new QTemporaryDir;
  }();
  static const QString path = dir->path();
  return path;
}

void check(bool ok) {
  if (!ok) abort();
}

void settings_file(const QByteArray& text) {
  {
    QFile f(folder() + kConfigFileName);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    f.write(text);
  }
  Config first(folder());
  check(first.load_cfg() == 0);
  for (cfg_list* s : first.p_cfg_list) s->write();

  Config second(folder());
  check(second.load_cfg() == 0);
  const networkCfg& a = *first.p_networkCfg;
  const networkCfg& b = *second.p_networkCfg;
  check(a.ts == b.ts && a.port == b.port && a.ip == b.ip && a.rtsp_url == b.rtsp_url && a.rtsp_sdp == b.rtsp_sdp);
  check(a.rtsp_password == b.rtsp_password && a.rtsp_userName == b.rtsp_userName && a.hw_acc == b.hw_acc);
  check(first.p_recordCfg->directory_path == second.p_recordCfg->directory_path);
  check(first.p_volume->volume_val == second.p_volume->volume_val);
  check(first.p_playbackCfg->path == second.p_playbackCfg->path);
  check(first.p_stream_data->file_name == second.p_stream_data->file_name);
  check(first.p_AIEncodeCfg->path == second.p_AIEncodeCfg->path);
  check(first.p_board_ip->ip == second.p_board_ip->ip);
}

void stored_password(const QByteArray& text) {
  // A key exists from the first sealing onwards.
  static const bool keyed = [] {
    QString sealed;
    return secret_box::seal("seed", folder(), &sealed);
  }();
  (void)keyed;
  const QString stored = QString::fromUtf8(text);
  QString plain = "x";
  if (!secret_box::open(stored, folder(), &plain)) check(plain.isEmpty());
  if (!secret_box::is_sealed(stored)) check(plain == stored);
}

void command_line(const QByteArray& text) {
  const QString value = QString::fromUtf8(text);
  Config cfg(folder() + "/cmd");
  apply_url_option(value, cfg.p_networkCfg);
  const networkCfg& n = *cfg.p_networkCfg;
  check(n.port >= 1 && n.port <= 65535);
  QSize s;
  if (parse_size_option(value, &s)) check(s.width() > 0 && s.height() > 0);
  QPoint p;
  parse_pos_option(value, &p);
}

}  // namespace

// Qt 5.15's JSON parser leaks the earlier value of a key that appears twice
// with an object value; that is Qt's, not ours. Qt is built without frame
// pointers, so the full unwinder is needed for the suppression to see the
// parser's frame.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:QJsonDocument::fromJson\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const QByteArray rest(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
  switch (data[0] % 3) {
    case 0:
      settings_file(rest);
      break;
    case 1:
      stored_password(rest);
      break;
    default:
      command_line(rest);
      break;
  }
  return 0;
}
