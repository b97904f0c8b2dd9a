// The settings file: layout, defaults, reading rules, damaged and unwritable
// files, and the protected password.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "config/jsncfg.h"
#include "config/secret_box.h"
#include "key_faults.h"
#include "player_test_env.h"

namespace {

// Runs Config against real files in a temporary folder and compares three things: the values in
// memory, the JSON on disk, and the key file that seals the RTSP password. A typical test writes a
// file or lets one section write itself, then builds a second Config on the same folder to see
// what a restart would read. load_cfg() fills the sections and write() on a section stores that
// section. The later tests damage the key file between the two steps and watch both the stored
// password and stderr. Each test has its own folder, so no key or file carries over.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

  QString folder() const { return dir_.path() + "/cfg"; }
  // Joined without a separator, so kConfigFileName has to begin with its own slash.
  QString path() const { return folder() + kConfigFileName; }

  void write_text(const QByteArray& text) {
    // The folder may not exist yet, as this is called before any Config is built on it. An
    // existing file is replaced whole.
    QDir().mkpath(folder());
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
  }

  // A missing or unparsable file gives an empty object, and a missing key then reads as 0 or an
  // empty string. A check that expects "" therefore passes for an absent key too.
  QJsonObject file_object() const {
    QFile f(path());
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).object();
  }

  QTemporaryDir dir_;
};

// Also used after loading files that hold no valid network section, to show that nothing leaked
// into it.
void expect_network_defaults(const networkCfg& n) {
  EXPECT_EQ(n.ts, 1);
  EXPECT_EQ(n.mode, 1);
  EXPECT_EQ(n.is_recording, 0);
  EXPECT_EQ(n.port, 1234);
  EXPECT_EQ(n.rtsp_serial_port, 554);
  EXPECT_EQ(n.ip, "225.0.0.1");
  EXPECT_EQ(n.rtsp_url, "0.0.0.0");
  EXPECT_EQ(n.rtsp_sdp, "mux1.sdp");
  EXPECT_EQ(n.rtsp_password, "");
  EXPECT_EQ(n.hw_acc, 1);
  EXPECT_EQ(n.rtmp_sdp, "mux1");
  EXPECT_EQ(n.rtmp_port, 556);
}

TEST_F(ConfigFile, MissingFileKeepsEveryDefaultAndCreatesNothing) {
  Config cfg(folder());
  EXPECT_EQ(cfg.file_name, folder() + "/virelo_player.cfg");
  EXPECT_TRUE(QDir(folder()).exists());
  // -1 means that no file could be read. A file that is readable but holds no valid JSON gives 0,
  // as a later test shows.
  EXPECT_EQ(cfg.load_cfg(), -1);
  expect_network_defaults(*cfg.p_networkCfg);
  EXPECT_EQ(cfg.p_recordCfg->trick_mode, 1);
  EXPECT_FALSE(cfg.p_recordCfg->directory_path.isEmpty());
  EXPECT_EQ(cfg.p_volume->volume_val, 30);
  EXPECT_EQ(cfg.p_volume->volume_on, 1);
  EXPECT_EQ(cfg.p_playbackCfg->path, "/");
  EXPECT_EQ(cfg.p_playbackCfg->ip, "192.168.0.8");
  EXPECT_EQ(cfg.p_playbackCfg->loop_playback, 1);
  EXPECT_EQ(cfg.p_board_ip->ip, "0");
  EXPECT_EQ(cfg.p_stream_data->file_name, "/data.bin");
  EXPECT_EQ(cfg.p_stream_data->rtp_max_err, 10);
  EXPECT_EQ(cfg.p_AIEncodeCfg->path, "/");
  EXPECT_EQ(cfg.p_videoCfg->stabilizer_state, 0);
  // Building a Config creates the folder, but the file appears only with the first write.
  EXPECT_FALSE(QFile::exists(cfg.file_name));
}

TEST_F(ConfigFile, DefaultFolderIsThePlayersDataFolderInTheUsersHome) {
  Config cfg;
  EXPECT_TRUE(cfg.file_name.startsWith(test_home())) << qPrintable(cfg.file_name);
  EXPECT_TRUE(cfg.file_name.endsWith("/tavrin_player64/virelo_player.cfg")) << qPrintable(cfg.file_name);
}

TEST_F(ConfigFile, OnlyRecordMemberLoadsRecordAndLeavesTheRest) {
  write_text(R"({"record": {"Path": "/srv/rec", "Trick_mode": 0}})");
  Config cfg(folder());
  EXPECT_EQ(cfg.load_cfg(), 0);
  EXPECT_EQ(cfg.p_recordCfg->directory_path, "/srv/rec");
  EXPECT_EQ(cfg.p_recordCfg->trick_mode, 0);
  expect_network_defaults(*cfg.p_networkCfg);
  EXPECT_EQ(cfg.p_volume->volume_val, 30);
}

TEST_F(ConfigFile, NetworkValuesLiveUnderTheEmptyNamedMember) {
  // The section's key is the empty string. The "network" member is a decoy: port 5000 must win
  // over 7000, and ts must stay at its default 1 although the decoy says 4.
  write_text(R"({"network": {"Port": 7000, "Transport": 4}, "": {"Port": 5000, "IP": "239.1.1.1"}})");
  Config cfg(folder());
  ASSERT_EQ(cfg.load_cfg(), 0);
  EXPECT_EQ(cfg.p_networkCfg->port, 5000);
  EXPECT_EQ(cfg.p_networkCfg->ip, "239.1.1.1");
  EXPECT_EQ(cfg.p_networkCfg->ts, 1);

  cfg.p_networkCfg->port = 6000;
  cfg.p_networkCfg->write();
  const QJsonObject top = file_object();
  EXPECT_EQ(top.value("").toObject().value("Port").toInt(), 6000);
  // Other members of the document stay as they were.
  EXPECT_EQ(top.value("network").toObject().value("Port").toInt(), 7000);
  // A write stores the whole section, all 21 keys, though the file held only two of them and only
  // the port was changed.
  EXPECT_EQ(top.value("").toObject().keys().size(), 21);
}

TEST_F(ConfigFile, WrongTypesReadAsZeroOrEmpty) {
  // A key that is present with the wrong type overrides the default: Mode is true here and reads
  // 0, while its default is 1. 1e20 is too large for an int and 2.5 is not whole, so
  // QJsonValue::toInt gives 0 for both.
  write_text(R"({"": {"Port": "1234", "IP": 17, "rtsp_sdp": null, "hw_acc": [1], "rtsp_serial_port": 1e20,
                      "sync_delay": 2.5, "Mode": true},
                 "volume": 7,
                 "playback": {"Speed": {"x": 1}, "Path": ["a"]}})");
  Config cfg(folder());
  ASSERT_EQ(cfg.load_cfg(), 0);
  const networkCfg& n = *cfg.p_networkCfg;
  EXPECT_EQ(n.port, 0);
  EXPECT_EQ(n.ip, "");
  EXPECT_EQ(n.rtsp_sdp, "");
  EXPECT_EQ(n.hw_acc, 0);
  EXPECT_EQ(n.rtsp_serial_port, 0);
  EXPECT_EQ(n.sync_delay, 0);
  EXPECT_EQ(n.mode, 0);
  EXPECT_EQ(n.rtsp_url, "0.0.0.0");  // absent: unchanged
  // A section that is not an object holds no keys.
  EXPECT_EQ(cfg.p_volume->volume_val, 30);
  EXPECT_EQ(cfg.p_playbackCfg->speed, 0);
  EXPECT_EQ(cfg.p_playbackCfg->path, "");
}

TEST_F(ConfigFile, FirstWriteWithoutFileHoldsOnlyThatSection) {
  Config cfg(folder());
  ASSERT_EQ(cfg.load_cfg(), -1);
  cfg.p_volume->volume_val = 55;
  cfg.p_volume->write();
  const QJsonObject top = file_object();
  // The defaults of the other sections are not written with it, so a key missing from the file
  // goes on meaning its default.
  EXPECT_EQ(top.keys(), QStringList{"volume"});
  EXPECT_EQ(top.value("volume").toObject().value("Volume_val").toInt(), 55);
  EXPECT_EQ(top.value("volume").toObject().value("Volume_On").toInt(), 1);

  cfg.p_networkCfg->write();
  QFile f(path());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray text = f.readAll();
  // Written sorted by name, so the empty-named network member comes first.
  EXPECT_TRUE(text.startsWith("{\n    \"\": {")) << text.left(40).constData();
  EXPECT_EQ(file_object().keys(), (QStringList{"", "volume"}));
}

TEST_F(ConfigFile, DisplayStreamIsWrittenButNotReadBack) {
  {
    Config cfg(folder());
    cfg.p_playbackCfg->is_display_stream = 1;
    cfg.p_playbackCfg->port = 4321;
    cfg.p_playbackCfg->write();
  }
  // The value does reach the file, so the 0 found after reloading comes from the reader, which
  // leaves this one key out. The port, stored in the same write, does come back.
  EXPECT_EQ(file_object().value("playback").toObject().value("is_display_stream").toInt(), 1);
  Config again(folder());
  ASSERT_EQ(again.load_cfg(), 0);
  EXPECT_EQ(again.p_playbackCfg->port, 4321);
  EXPECT_EQ(again.p_playbackCfg->is_display_stream, 0);
}

TEST_F(ConfigFile, EverySectionRoundTrips) {
  {
    Config cfg(folder());
    cfg.p_networkCfg->ts = 7;
    cfg.p_networkCfg->rtmp_url = "media.example";
    cfg.p_recordCfg->directory_path = "/var/rec";
    cfg.p_videoCfg->stabilizer_state = 2;
    cfg.p_board_ip->ip = "10.1.2.3";
    cfg.p_stream_data->is_save_by_file = 1;
    cfg.p_AIEncodeCfg->jitter_buffer_smoothing_enable = 1;
    // Each section writes itself through the common base type. The key list below then shows that
    // a later write keeps the sections stored before it.
    for (cfg_list* s : cfg.p_cfg_list) s->write();
  }
  EXPECT_EQ(file_object().keys(),
            (QStringList{"", "AI_Encode", "board_ip", "playback", "record", "stream_data_save", "video", "volume"}));
  Config again(folder());
  ASSERT_EQ(again.load_cfg(), 0);
  EXPECT_EQ(again.p_networkCfg->ts, 7);
  EXPECT_EQ(again.p_networkCfg->rtmp_url, "media.example");
  EXPECT_EQ(again.p_recordCfg->directory_path, "/var/rec");
  EXPECT_EQ(again.p_videoCfg->stabilizer_state, 2);
  EXPECT_EQ(again.p_board_ip->ip, "10.1.2.3");
  EXPECT_EQ(again.p_stream_data->is_save_by_file, 1);
  EXPECT_EQ(again.p_AIEncodeCfg->jitter_buffer_smoothing_enable, 1);
}

TEST_F(ConfigFile, InvalidJsonKeepsDefaultsAndIsReplacedByTheFirstWrite) {
  // A cut-off object, bytes that are not UTF-8, valid JSON whose top level is an array, and an
  // empty file. In the first one the value 80 is readable but must not be used.
  for (const QByteArray& text : {QByteArray("{\"volume\": {\"Volume_val\": 80"), QByteArray("\xff\xfe garbage"),
                                 QByteArray("[1, 2, 3]"), QByteArray("")}) {
    write_text(text);
    Config cfg(folder());
    // 0 and not -1: the file was there and could be read, only its content was of no use.
    EXPECT_EQ(cfg.load_cfg(), 0);
    EXPECT_EQ(cfg.p_volume->volume_val, 30);
    expect_network_defaults(*cfg.p_networkCfg);
    cfg.p_recordCfg->write();
    // Nothing of the damaged text survives: the new document holds just the section that was
    // written.
    EXPECT_EQ(file_object().keys(), QStringList{"record"});
  }
}

TEST_F(ConfigFile, UnwritableFileKeepsTheValuesInMemory) {
  Config cfg(folder());
  // A directory where the file should be: no one can write it, root neither.
  ASSERT_TRUE(QDir().mkpath(cfg.file_name));
  // Opening a directory as a file fails, so this looks the same to the caller as a missing file.
  EXPECT_EQ(cfg.load_cfg(), -1);
  cfg.p_volume->volume_val = 12;
  cfg.p_volume->write();
  EXPECT_EQ(cfg.save_cfg(), -1);
  EXPECT_EQ(cfg.p_volume->volume_val, 12);
  EXPECT_TRUE(QFileInfo(cfg.file_name).isDir());
}

// ---- the protected password

TEST_F(ConfigFile, PasswordIsStoredSealedAndReadsBack) {
  {
    Config cfg(folder());
    cfg.p_networkCfg->rtsp_userName = "operator";
    // Holds a two-byte UTF-8 character and the characters that separate parts of a URL, to show
    // that the password comes back byte for byte. The literal is split where a hex escape ends so
    // that the next letter is not at risk of being taken as a digit.
    cfg.p_networkCfg->rtsp_password = "s3cr\xc3\xa9t:@/";
    cfg.p_networkCfg->write();
    // Sealing applies to the stored text only; writing must leave the clear value in memory for
    // the running player.
    EXPECT_EQ(cfg.p_networkCfg->rtsp_password, QString::fromUtf8("s3cr\xc3\xa9t:@/"));
  }
  QFile f(path());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray text = f.readAll();
  // Searches for the plain ASCII start of the password, which would be found however the accented
  // letter was encoded.
  EXPECT_FALSE(text.contains("s3cr")) << text.constData();
  const QString stored = file_object().value("").toObject().value("rtsp_password").toString();
  EXPECT_TRUE(secret_box::is_sealed(stored)) << qPrintable(stored);

  const QString key = folder() + "/" + secret_box::kKeyFileName;
  struct stat st;
  ASSERT_EQ(stat(QFile::encodeName(key).constData(), &st), 0);
  // The key opens the stored password, so only the owner may read or write its file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  Config again(folder());
  ASSERT_EQ(again.load_cfg(), 0);
  EXPECT_EQ(again.p_networkCfg->rtsp_password, QString::fromUtf8("s3cr\xc3\xa9t:@/"));
  EXPECT_EQ(again.p_networkCfg->rtsp_userName, "operator");
}

TEST_F(ConfigFile, EachWriteUsesAFreshNonce) {
  Config cfg(folder());
  cfg.p_networkCfg->rtsp_password = "same";
  cfg.p_networkCfg->write();
  const QString first = file_object().value("").toObject().value("rtsp_password").toString();
  cfg.p_networkCfg->write();
  const QString second = file_object().value("").toObject().value("rtsp_password").toString();
  // The same password under the same key must not give the same text twice, or the file would show
  // whether the password had changed.
  EXPECT_NE(first, second);
}

TEST_F(ConfigFile, ClearTextPasswordFromAnOlderFileIsAcceptedAndSealedAtNextWrite) {
  write_text(R"({"": {"rtsp_password": "plain-old", "rtsp_userName": "u"}})");
  Config cfg(folder());
  ASSERT_EQ(cfg.load_cfg(), 0);
  // Text without the sealed prefix is taken as the password itself. Loading does not convert it;
  // the write that follows does.
  EXPECT_EQ(cfg.p_networkCfg->rtsp_password, "plain-old");
  cfg.p_networkCfg->write();
  const QString stored = file_object().value("").toObject().value("rtsp_password").toString();
  EXPECT_TRUE(secret_box::is_sealed(stored));
  Config again(folder());
  ASSERT_EQ(again.load_cfg(), 0);
  EXPECT_EQ(again.p_networkCfg->rtsp_password, "plain-old");
}

TEST_F(ConfigFile, SealedPasswordThatCannotBeOpenedReadsEmptyAndIsKept) {
  {
    Config cfg(folder());
    cfg.p_networkCfg->rtsp_password = "pw";
    cfg.p_networkCfg->write();
  }
  const QString sealed = file_object().value("").toObject().value("rtsp_password").toString();
  QString tampered = sealed;
  // Replaces one character by another valid base64 character that is sure to differ, so the length
  // and form stay right and only the content is wrong.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  // Four ways to fail: altered content, text that is not base64, too few bytes, and a prefix with
  // nothing after it.
  const QStringList bad = {tampered, QString(secret_box::kSealedPrefix) + "!!not base64!!",
                           QString(secret_box::kSealedPrefix) + "AAAA", QString(secret_box::kSealedPrefix)};
  for (const QString& value : bad) {
    QJsonObject net;
    net.insert("rtsp_password", value);
    QJsonObject top;
    top.insert("", net);
    write_text(QJsonDocument(top).toJson());
    Config cfg(folder());
    // A value set beforehand shows that loading clears the password; if it were merely skipped,
    // "before" would still be there.
    cfg.p_networkCfg->rtsp_password = "before";
    ASSERT_EQ(cfg.load_cfg(), 0);
    EXPECT_EQ(cfg.p_networkCfg->rtsp_password, "") << qPrintable(value);
    // Written back as it was read.
    cfg.p_networkCfg->write();
    EXPECT_EQ(file_object().value("").toObject().value("rtsp_password").toString(), value);
  }

  // The right text under a different key opens to nothing either.
  QFile::remove(folder() + "/" + secret_box::kKeyFileName);
  // Filled beforehand to show that a failed open empties the output, so a caller who ignores the
  // result does not go on with old text.
  QString out = "x";
  EXPECT_FALSE(secret_box::open(sealed, folder(), &out));
  EXPECT_EQ(out, "");
}

// ---- damaged key files

// Everything the program writes to stderr while it lives.
class StderrCapture {
 public:
  // Works on the descriptor, not the stream, so output from any library in the process is caught
  // too. Pending text is flushed first, or it would land in the capture. If no temporary file can
  // be made, stderr stays as it is and text() returns nothing.
  StderrCapture() {
    fflush(stderr);
    file_ = tmpfile();
    saved_ = dup(STDERR_FILENO);
    if (file_) dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() { restore(); }
  // Ends the capture before reading, so whatever is written after the first call goes to the real
  // stderr again.
  QByteArray text() {
    restore();
    if (!file_) return {};
    QByteArray all;
    rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file_)) > 0) all.append(buf, static_cast<int>(n));
    return all;
  }

 private:
  void restore() {
    // saved_ below 0 means already restored, which lets the destructor run after text() without
    // touching the descriptor a second time.
    if (saved_ < 0) return;
    // Buffered text has to go into the file before the descriptor is switched back; otherwise it
    // would appear on the real stderr and be missing from the capture.
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  FILE* file_ = nullptr;
  int saved_ = -1;
};

// What the player does to the file between its start and its close with the
// default settings: read it (twice, as the main window does) and write the
// network section back.
struct StartResult {
  QString password;
  // Tells an empty password apart from a stored one that could not be opened; password is empty in
  // both cases.
  bool unreadable = false;
  QByteArray errors;
};

StartResult start_and_close(const QString& folder) {
  StartResult r;
  StderrCapture err;
  {
    Config cfg(folder);
    cfg.load_cfg();
    // The second read goes over the same bad value, so a message printed on each read would be
    // counted twice by the tests.
    cfg.read_cfg();
    cfg.p_networkCfg->write();
    r.password = cfg.p_networkCfg->rtsp_password;
    r.unreadable = cfg.p_networkCfg->password_unreadable();
  }
  // Read after the block has closed, so messages from the destruction of the Config are included.
  r.errors = err.text();
  return r;
}

mode_t mode_of(const QString& path) {
  struct stat st;
  // lstat does not follow links, so a link in place of the key file shows as a link. The result
  // keeps the file type bits, and 0 means there is nothing there.
  return lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode : 0;
}

TEST_F(ConfigFile, PasswordSurvivesEveryKeyFileFault) {
  const QString kPassword = "hunter2-\xc3\xa9";
  const QByteArray kTold = "the stored RTSP password could not be read";
  int n = 0;
  for (const KeyFaultCase& c : kKeyFaults) {
    // Each fault runs twice. With clear text the password is known and needs a usable key for
    // sealing; with a sealed value the old key is needed to read it at all.
    for (const bool sealed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (sealed ? ", sealed" : ", clear text"));
      // A folder for each combination, so a key or a file set aside in one case can't help the
      // next.
      const QString dir = dir_.path() + "/case" + QString::number(n++);
      QByteArray original_key;
      ASSERT_TRUE(prepare_settings(dir, kPassword, sealed, &original_key));
      const QString before = stored_password(dir);
      ASSERT_TRUE(damage_key(dir, c.fault));
      // Taken before the run, since the player may move the damaged key away or replace it.
      const QByteArray damaged = read_bytes(key_file(dir));
      const bool was_dir = c.fault == KeyFault::kDirectory;

      const StartResult run = start_and_close(dir);
      const QString after = stored_password(dir);
      EXPECT_FALSE(read_bytes(dir + kConfigFileName).contains("hunter2"));

      // Known either because it was stored in clear or because this fault leaves a key that still
      // opens the old value.
      if (!sealed || c.old_value_opens) {
        // The password was known: it is in memory and sealed with a key that
        // is in place now, private and whole.
        EXPECT_EQ(run.password, kPassword);
        EXPECT_FALSE(run.unreadable);
        EXPECT_FALSE(run.errors.contains(kTold)) << run.errors.constData();
        EXPECT_TRUE(secret_box::is_sealed(after)) << qPrintable(after);
        QString opened;
        EXPECT_TRUE(secret_box::open(after, dir, &opened));
        EXPECT_EQ(opened, kPassword);
        // The whole mode is compared, so a directory or a link at the key's name fails as well as
        // wrong permissions.
        EXPECT_EQ(mode_of(key_file(dir)), static_cast<mode_t>(S_IFREG | 0600));
        EXPECT_EQ(QFileInfo(key_file(dir)).size(), 32);
        // A valid key is never replaced.
        if (c.fault == KeyFault::kOtherKey || c.fault == KeyFault::kMode0644) {
          EXPECT_EQ(read_bytes(key_file(dir)), damaged);
        }
      } else {
        // Not known: written back exactly as it was, and said once in words.
        EXPECT_EQ(run.password, "");
        EXPECT_TRUE(run.unreadable);
        // An exact match matters: the old text is the only copy of the password and opens again
        // once its key is back.
        EXPECT_EQ(after, before);
        EXPECT_EQ(run.errors.count(kTold), 1) << run.errors.constData();
      }

      // Whatever was damaged is kept, under another name when a fresh key
      // took its place.
      if (c.set_aside && !sealed) {
        // Checked in the clear-text run, where a fresh key had to take the name and the damaged
        // one had to move. The kind must match too: a directory is set aside as a directory.
        EXPECT_EQ(QFileInfo(set_aside_file(dir)).isDir(), was_dir);
        if (!was_dir) {
          EXPECT_TRUE(QFileInfo::exists(set_aside_file(dir)));
          EXPECT_EQ(read_bytes(set_aside_file(dir)), damaged);
        }
      }
      if (sealed && !c.old_value_opens) {
        // Putting the old key back brings the password back.
        remove_path(key_file(dir));
        ASSERT_TRUE(write_bytes(key_file(dir), original_key));
        const StartResult again = start_and_close(dir);
        EXPECT_EQ(again.password, kPassword);
        EXPECT_FALSE(again.unreadable);
      }
    }
  }
}

TEST_F(ConfigFile, NewPasswordAfterAnUnreadableOneIsSealedWithAFreshKey) {
  QByteArray original_key;
  ASSERT_TRUE(prepare_settings(folder(), "old", true, &original_key));
  ASSERT_TRUE(damage_key(folder(), KeyFault::kTenBytes));
  {
    Config cfg(folder());
    cfg.load_cfg();
    ASSERT_TRUE(cfg.p_networkCfg->password_unreadable());
    cfg.p_networkCfg->rtsp_password = "new";
    cfg.p_networkCfg->write();
    // A newly typed password that was sealed ends the unreadable state, so from here on the stored
    // value is no longer kept back as it was read.
    EXPECT_FALSE(cfg.p_networkCfg->password_unreadable());
  }
  QString opened;
  EXPECT_TRUE(secret_box::open(stored_password(folder()), folder(), &opened));
  EXPECT_EQ(opened, "new");
  // The ten damaged bytes are kept under the other name, while the fresh key has the full 32.
  EXPECT_EQ(read_bytes(set_aside_file(folder())), QByteArray("0123456789"));
  EXPECT_EQ(QFileInfo(key_file(folder())).size(), 32);
}

TEST_F(ConfigFile, WhenNoKeyCanBeMadeNothingIsWrittenInClearAndNothingSealedIsLost) {
  // A damaged key that cannot be moved aside: every name it could take is a
  // directory with something in it.
  QDir().mkpath(key_file(folder()) + "/x");
  QDir().mkpath(set_aside_file(folder()) + "/x");
  // Blocks the numbered names as well, with suffixes 2 to 99. Each directory holds another one,
  // because a rename can replace an empty directory but not a filled one.
  for (int i = 2; i < 100; ++i) QDir().mkpath(set_aside_file(folder()) + QString::number(i) + "/x");

  write_text(R"({"": {"rtsp_password": "in-clear"}})");
  {
    StderrCapture err;
    Config cfg(folder());
    cfg.load_cfg();
    cfg.p_networkCfg->write();
    // Written twice on purpose: the message counted below must come once, not once for each write.
    cfg.p_networkCfg->write();
    EXPECT_EQ(cfg.p_networkCfg->rtsp_password, "in-clear");  // memory keeps it
    EXPECT_EQ(err.text().count("could not be stored protected"), 1);
  }
  // The clear text that stood in the file is gone after the write, and without a key an empty
  // string takes its place.
  EXPECT_EQ(stored_password(folder()), "");
  EXPECT_TRUE(QFileInfo(key_file(folder())).isDir());

  // A sealed value that cannot be opened stays even when a new password
  // cannot be sealed.
  const QString sealed = QString(secret_box::kSealedPrefix) + "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  write_text(QByteArray(R"({"": {"rtsp_password": ")") + sealed.toLatin1() + "\"}}");
  Config cfg(folder());
  cfg.load_cfg();
  cfg.p_networkCfg->rtsp_password = "typed";
  cfg.p_networkCfg->write();
  // The typed password could not be sealed, so the old sealed text stays in the file; it may still
  // be opened if its key returns.
  EXPECT_EQ(stored_password(folder()), sealed);
}

TEST_F(ConfigFile, KeyReadableByOthersIsMadePrivateAgain) {
  Config cfg(folder());
  cfg.p_networkCfg->rtsp_password = "pw";
  cfg.p_networkCfg->write();
  const QByteArray key = QFile::encodeName(folder() + "/" + secret_box::kKeyFileName);
  ASSERT_EQ(chmod(key.constData(), 0644), 0);
  Config again(folder());
  // Loading alone has to correct the permissions: no write follows before the mode is checked, and
  // the key itself must stay the same for the password to open.
  ASSERT_EQ(again.load_cfg(), 0);
  EXPECT_EQ(again.p_networkCfg->rtsp_password, "pw");
  struct stat st;
  ASSERT_EQ(stat(key.constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigFile, EmptyPasswordStaysEmptyWithoutMakingAKey) {
  Config cfg(folder());
  cfg.p_networkCfg->write();
  EXPECT_EQ(file_object().value("").toObject().value("rtsp_password").toString(), "");
  // There is nothing to seal, so no key is needed, and a player used without a password leaves no
  // key file behind.
  EXPECT_FALSE(QFile::exists(folder() + "/" + secret_box::kKeyFileName));
}

}  // namespace
