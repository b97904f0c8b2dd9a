/*
 * Loads and saves the player's settings through one JSON document, json_doc. load_cfg parses the
 * file, and read_cfg lets the sections copy their values out of the document in list order. In the
 * other direction a section's write() builds its object anew, puts it into the document and
 * rewrites the file; changing a field alone saves nothing. Sections reach the document and the
 * folder through p_cfg, so they must not be used after their Config is gone. The RTSP password
 * passes through secret_box both ways.
 */
#include "config/jsncfg.h"

#include <stdio.h>

#include <exception>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonValue>
#include <QSaveFile>
#include <QStandardPaths>

#include "config/secret_box.h"

// Begins with a slash because the constructor appends it directly to the folder.
const char* const kConfigFileName = "/virelo_player.cfg";

QString default_config_folder() { return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation); }

// ---- section helpers

bool cfg_list::find_section(QJsonObject* section) const {
  // An empty document, or one holding an array, gives an empty object here, so a failed parse
  // looks the same as a missing section. `section` is written only when the member exists.
  const QJsonObject top = p_cfg->json_doc.object();
  const QString name = member_name();
  if (!top.contains(name)) return false;
  *section = top.value(name).toObject();
  return true;
}

// object() hands out a copy, so the changed object has to be set back into the document. The other
// members keep what the document last held: fields altered in another section but not yet written
// are not saved along.
void cfg_list::store_section(const QJsonObject& section) {
  QJsonObject top = p_cfg->json_doc.object();
  top.insert(member_name(), section);
  p_cfg->json_doc.setObject(top);
  p_cfg->save_cfg();
}

// A value of the wrong kind reads as 0 or as the empty text; a missing key
// leaves the field alone.
void cfg_list::read_int(const QJsonObject& o, const char* name, int* field) {
  const QString key = QString::fromLatin1(name);
  // toInt also gives 0 for a number that is not whole, such as 1.5.
  if (o.contains(key)) *field = o.value(key).toInt();
}

void cfg_list::read_str(const QJsonObject& o, const char* name, QString* field) {
  const QString key = QString::fromLatin1(name);
  if (o.contains(key)) *field = o.value(key).toString();
}

// ---- network

networkCfg::networkCfg(Config* cfg) : cfg_list(cfg, "network") {}

QString networkCfg::member_name() const {
  // The length is capped at the array's size, so a name filling the array without a terminator is
  // still read within bounds.
  return QString::fromLatin1(enc_key, static_cast<int>(qstrnlen(enc_key, sizeof enc_key)));
}

void networkCfg::read() {
  QJsonObject o;
  if (!find_section(&o)) return;
  read_int(o, "Transport", &ts);
  read_int(o, "Mode", &mode);
  read_int(o, "do_record", &is_recording);
  read_int(o, "Reorder", &reorder_frames);
  read_int(o, "Port", &port);
  read_int(o, "rtsp_serial_port", &rtsp_serial_port);
  read_int(o, "rtsp_mode", &rtsp_mode);
  read_str(o, "IP", &ip);
  read_str(o, "rtsp_url", &rtsp_url);
  read_str(o, "rtsp_sdp", &rtsp_sdp);
  read_str(o, "rtsp_userName", &rtsp_userName);
  if (o.contains("rtsp_password")) {
    const QString stored = o.value("rtsp_password").toString();
    // open() empties rtsp_password before it tries, so a failure leaves it blank. Text without the
    // sealed prefix comes back unchanged and counts as success: a password stored in clear is read
    // normally and sealed by the next write().
    if (secret_box::open(stored, p_cfg->folder(), &rtsp_password)) {
      unreadable_password_.clear();
    } else {
      // Kept as it is, so putting the right key back brings the password
      // back; the user is asked for it once per run.
      unreadable_password_ = stored;
      if (!told_unreadable_) {
        told_unreadable_ = true;
        fprintf(stderr,
                "tavrin_player64: the stored RTSP password could not be read (its key file is missing or was "
                "changed); enter it again under Network Stream\n");
      }
    }
  }
  read_int(o, "sync_delay", &sync_delay);
  read_int(o, "hw_acc", &hw_acc);
  read_int(o, "rtp_codec", &rtp_codec);
  read_int(o, "handle_errors", &handle_errors);
  read_int(o, "rtp_payload_type", &rtp_payload_type);
  read_str(o, "rtmp_sdp", &rtmp_sdp);
  read_str(o, "rtmp_url", &rtmp_url);
  read_int(o, "rtmp_port", &rtmp_port);
  read_int(o, "is_deinterlace", &is_deinterlace);
}

// Runs whichever network setting was changed, so a stored password the user never touched has to
// survive it. That is why the password is settled first, before the object is built.
void networkCfg::write() {
  QString sealed;
  if (rtsp_password.isEmpty() && !unreadable_password_.isEmpty()) {
    // Nothing new was entered: the value that could not be opened goes back
    // exactly as it was read.
    sealed = unreadable_password_;
  } else if (secret_box::seal(rtsp_password, p_cfg->folder(), &sealed)) {
    // An empty password with no kept value also lands here: it seals to an empty text without
    // needing a key. A newly entered one replaces the kept value for good.
    if (!rtsp_password.isEmpty()) unreadable_password_.clear();
  } else {
    // Never in clear: an older value that could not be opened stays, a
    // clear one is dropped from the file (memory keeps it for this run).
    sealed = unreadable_password_;
    if (!told_unsealed_) {
      told_unsealed_ = true;
      fprintf(stderr,
              "tavrin_player64: the RTSP password could not be stored protected (no key file can be made in %s); "
              "it is kept for this run only\n",
              qUtf8Printable(p_cfg->folder()));
    }
  }
  // Starts empty rather than from the stored section, so a key not inserted below disappears from
  // the file at the next write. A new setting needs a line here and one in read().
  QJsonObject o;
  o.insert("Transport", ts);
  o.insert("Mode", mode);
  o.insert("do_record", is_recording);
  o.insert("Reorder", reorder_frames);
  o.insert("Port", port);
  o.insert("rtsp_serial_port", rtsp_serial_port);
  o.insert("rtsp_mode", rtsp_mode);
  o.insert("IP", ip);
  o.insert("rtsp_url", rtsp_url);
  o.insert("rtsp_sdp", rtsp_sdp);
  o.insert("rtsp_userName", rtsp_userName);
  o.insert("rtsp_password", sealed);
  o.insert("sync_delay", sync_delay);
  o.insert("hw_acc", hw_acc);
  o.insert("rtp_codec", rtp_codec);
  o.insert("handle_errors", handle_errors);
  o.insert("rtp_payload_type", rtp_payload_type);
  o.insert("rtmp_sdp", rtmp_sdp);
  o.insert("rtmp_url", rtmp_url);
  o.insert("rtmp_port", rtmp_port);
  o.insert("is_deinterlace", is_deinterlace);
  store_section(o);
}

// ---- record

recordCfg::recordCfg(Config* cfg)
    : cfg_list(cfg, "record"), directory_path(QStandardPaths::writableLocation(QStandardPaths::MoviesLocation)) {}

void recordCfg::read() {
  QJsonObject o;
  // When the section is absent, as on a first run, the folder chosen by the constructor stays.
  if (!find_section(&o)) return;
  read_str(o, "Path", &directory_path);
  read_int(o, "Trick_mode", &trick_mode);
}

void recordCfg::write() {
  QJsonObject o;
  o.insert("Path", directory_path);
  o.insert("Trick_mode", trick_mode);
  store_section(o);
}

// ---- video

void videoCfg::read() {
  QJsonObject o;
  if (!find_section(&o)) return;
  read_int(o, "stabilizer_state", &stabilizer_state);
}

void videoCfg::write() {
  QJsonObject o;
  o.insert("stabilizer_state", stabilizer_state);
  store_section(o);
}

// ---- volume

void volumeCfg::read() {
  QJsonObject o;
  if (!find_section(&o)) return;
  read_int(o, "Volume_val", &volume_val);
  read_int(o, "Volume_On", &volume_on);
}

void volumeCfg::write() {
  QJsonObject o;
  o.insert("Volume_val", volume_val);
  o.insert("Volume_On", volume_on);
  store_section(o);
}

// ---- playback

void playbackCfg::read() {
  QJsonObject o;
  if (!find_section(&o)) return;
  read_str(o, "Path", &path);
  read_int(o, "is_trick_mode", &is_trick_mode);
  read_int(o, "Direction", &direction);
  read_int(o, "Speed", &speed);
  read_int(o, "is_stream", &is_stream);
  // "Port" and "IP" also occur in the network and data output sections; they stay apart because
  // each section has an object of its own.
  read_int(o, "Port", &port);
  read_str(o, "IP", &ip);
  // "is_display_stream" is not read back: the playback dialog always opens
  // with that option on.
  read_int(o, "loop_playback", &loop_playback);
}

void playbackCfg::write() {
  QJsonObject o;
  o.insert("Path", path);
  o.insert("is_trick_mode", is_trick_mode);
  o.insert("Direction", direction);
  o.insert("Speed", speed);
  o.insert("is_stream", is_stream);
  o.insert("Port", port);
  o.insert("IP", ip);
  o.insert("is_display_stream", is_display_stream);
  o.insert("loop_playback", loop_playback);
  store_section(o);
}

// ---- board address

void board_ip::read() {
  QJsonObject o;
  if (!find_section(&o)) return;
  read_str(o, "IP", &ip);
}

void board_ip::write() {
  QJsonObject o;
  o.insert("IP", ip);
  store_section(o);
}

// ---- data output

void stream_data_save::read() {
  QJsonObject o;
  if (!find_section(&o)) return;
  read_str(o, "IP", &ip);
  read_int(o, "is_eth", &is_send_by_eth);
  read_int(o, "is_file", &is_save_by_file);
  read_str(o, "File_name", &file_name);
  read_int(o, "Port", &port);
  read_int(o, "rtp_max_err", &rtp_max_err);
}

void stream_data_save::write() {
  QJsonObject o;
  o.insert("IP", ip);
  o.insert("is_eth", is_send_by_eth);
  o.insert("is_file", is_save_by_file);
  o.insert("File_name", file_name);
  o.insert("Port", port);
  o.insert("rtp_max_err", rtp_max_err);
  store_section(o);
}

// ---- encoder-board stream

void AIEncodeCfg::Read() {
  QJsonObject o;
  if (!find_section(&o)) return;
  read_str(o, "Path", &path);
  read_int(o, "Track_fps", &track_fps);
  read_int(o, "Jitter_buffer_smoothing_enable", &jitter_buffer_smoothing_enable);
}

void AIEncodeCfg::Write() {
  QJsonObject o;
  o.insert("Path", path);
  o.insert("Track_fps", track_fps);
  o.insert("Jitter_buffer_smoothing_enable", jitter_buffer_smoothing_enable);
  store_section(o);
}

// ---- the whole file

Config::Config() : Config(default_config_folder()) {}

Config::Config(const QString& folder) : folder_(folder) {
  QDir().mkpath(folder_);
  file_name = folder_ + kConfigFileName;
  qDebug("%s\n", qUtf8Printable(file_name));

  // A section must also be put on p_cfg_list below: read_cfg reads only what is listed, and the
  // destructor deletes only that.
  p_networkCfg = new networkCfg(this);
  p_recordCfg = new recordCfg(this);
  p_volume = new volumeCfg(this);
  p_playbackCfg = new playbackCfg(this);
  p_board_ip = new board_ip(this);
  p_videoCfg = new videoCfg(this);
  p_stream_data = new stream_data_save(this);
  p_AIEncodeCfg = new AIEncodeCfg(this);

  // Reading order.
  p_cfg_list << p_networkCfg << p_recordCfg << p_videoCfg << p_volume << p_playbackCfg << p_board_ip
             << p_stream_data << p_AIEncodeCfg;
}

// The list owns the sections; the named pointers refer to the same objects and must not be deleted
// separately.
Config::~Config() { qDeleteAll(p_cfg_list); }

// Gives -1 when the file cannot be opened, leaving the document and the fields as they were. 0
// says that the file was read, not that it was valid JSON. Loading again does not bring back
// defaults: a field whose key is missing keeps its current value.
int Config::load_cfg() {
  QFile f(file_name);
  if (!f.open(QIODevice::ReadOnly)) return -1;
  const QByteArray text = f.readAll();
  f.close();
  // Text that is not valid JSON gives an empty document: defaults stay.
  json_doc = QJsonDocument::fromJson(text);
  read_cfg();
  return 0;
}

void Config::read_cfg() {
  // A section that throws ends the reading, and those after it in the list keep the values they
  // had.
  for (cfg_list* section : p_cfg_list) {
    try {
      section->read();
    } catch (const std::exception&) {
      qDebug("*************Read fail *************");
      return;
    }
  }
}

// Writes out json_doc, not the fields, so values must have gone through a section's write() to be
// included.
int Config::save_cfg() {
  // Written to a temporary file and renamed over the old one, so a crash or
  // a full disk never leaves half a settings file behind.
  QSaveFile f(file_name);
  // Has to be set before open(). Where the folder does not allow a temporary file, the settings
  // file itself is then written in place, without the rename.
  f.setDirectWriteFallback(true);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return -1;
  const QByteArray text = json_doc.toJson(QJsonDocument::Indented);
  if (f.write(text) != text.size()) {
    f.cancelWriting();
    // After cancelWriting(), commit() discards the temporary file instead of renaming it, so the
    // old settings stay.
    f.commit();
    return -1;
  }
  // The rename happens in commit(), so only this result tells whether the new settings took the
  // old file's place.
  return f.commit() ? 0 : -1;
}
