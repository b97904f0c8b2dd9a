// Damage to the password key file between two runs of the player: the one
// table the settings tests and the live RTSP test share, and the settings
// file each case starts from.
#ifndef TESTS_PLAYER_KEY_FAULTS_H
#define TESTS_PLAYER_KEY_FAULTS_H

#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include "config/jsncfg.h"
#include "config/secret_box.h"

enum class KeyFault { kMissing, kEmpty, kTenBytes, kDirectory, kMode0644, kOtherKey };

struct KeyFaultCase {
  const char* name;
  KeyFault fault;
  // What was there is moved aside (not deleted) when a fresh key is made.
  bool set_aside;
  // A value sealed before the damage still opens after it.
  bool old_value_opens;
};

const KeyFaultCase kKeyFaults[] = {
    {"missing", KeyFault::kMissing, false, false},     {"empty", KeyFault::kEmpty, true, false},
    {"10 bytes", KeyFault::kTenBytes, true, false},    {"a directory", KeyFault::kDirectory, true, false},
    {"mode 0644", KeyFault::kMode0644, false, true},   {"another valid key", KeyFault::kOtherKey, false, false},
};

inline QString key_file(const QString& folder) { return folder + "/" + secret_box::kKeyFileName; }
inline QString set_aside_file(const QString& folder) { return key_file(folder) + secret_box::kSetAsideSuffix; }

inline QByteArray read_bytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool write_bytes(const QString& path, const QByteArray& bytes, mode_t mode = 0600) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) return false;
  f.close();
  return chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// Removes whatever sits at `path`: a file or a directory tree.
inline void remove_path(const QString& path) {
  if (QFileInfo(path).isDir())
    QDir(path).removeRecursively();
  else
    QFile::remove(path);
}

inline bool damage_key(const QString& folder, KeyFault fault) {
  const QString key = key_file(folder);
  switch (fault) {
    case KeyFault::kMissing:
      return QFile::remove(key);
    case KeyFault::kEmpty:
      return write_bytes(key, QByteArray());
    case KeyFault::kTenBytes:
      return write_bytes(key, QByteArray("0123456789"));
    case KeyFault::kDirectory:
      return QFile::remove(key) && QDir().mkpath(key);
    case KeyFault::kMode0644:
      return chmod(QFile::encodeName(key).constData(), 0644) == 0;
    case KeyFault::kOtherKey: {
      QByteArray other = read_bytes(key);
      for (char& c : other) c = static_cast<char>(c ^ 0x5a);
      return other.size() == 32 && write_bytes(key, other);
    }
  }
  return false;
}

// A settings folder holding `password` under user "viewer", in clear (as an
// older player wrote it) or sealed with a key made here; the key's bytes go
// to `original_key`.
inline bool prepare_settings(const QString& folder, const QString& password, bool sealed,
                             QByteArray* original_key) {
  if (!QDir().mkpath(folder)) return false;
  QString stored;
  if (!secret_box::seal(password, folder, &stored)) return false;
  *original_key = read_bytes(key_file(folder));
  if (!sealed) stored = password;
  QJsonObject net;
  net.insert("rtsp_userName", "viewer");
  net.insert("rtsp_password", stored);
  net.insert("hw_acc", 1);
  QJsonObject top;
  top.insert("", net);
  return write_bytes(folder + kConfigFileName, QJsonDocument(top).toJson());
}

inline QString stored_password(const QString& folder) {
  return QJsonDocument::fromJson(read_bytes(folder + kConfigFileName))
      .object()
      .value("")
      .toObject()
      .value("rtsp_password")
      .toString();
}

#endif
