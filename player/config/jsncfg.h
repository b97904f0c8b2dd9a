// The player's settings: one JSON file per user, one object member per
// section. Sections hold typed values, read them from the parsed document and
// write themselves back, which rewrites the whole file. No widgets here.
#ifndef PLAYER_CONFIG_JSNCFG_H
#define PLAYER_CONFIG_JSNCFG_H

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>

class Config;

class cfg_list {
 public:
  cfg_list(Config* cfg, const QString& member_key) : key(member_key), p_cfg(cfg) {}
  virtual ~cfg_list() = default;
  cfg_list(const cfg_list&) = delete;
  cfg_list& operator=(const cfg_list&) = delete;

  virtual void read() {}
  virtual void write() {}

  QString key;
  Config* p_cfg;

 protected:
  // Name of the member of the top-level object this section lives in.
  virtual QString member_name() const { return key; }
  // The section's object; false when the document has no such member.
  bool find_section(QJsonObject* section) const;
  // Replaces the section's member with `section` and saves the file.
  void store_section(const QJsonObject& section);

  static void read_int(const QJsonObject& o, const char* name, int* field);
  static void read_str(const QJsonObject& o, const char* name, QString* field);
};

class networkCfg : public cfg_list {
 public:
  enum { PRIVATE = 0, TRANSPORT, RTP, SPLIT, RTSP, ROW_H265, ROW_H264, RTMP, GIGE, STAN82 };
  enum { MULTICAST = 0, UNICAST = 1 };
  enum { RTSP_UDP = 0, RTSP_TCP = 1 };

  explicit networkCfg(Config* cfg);
  void read() override;
  void write() override;

  int ts = TRANSPORT;
  int mode = UNICAST;
  int is_recording = 0;
  int reorder_frames = 0;
  int port = 1234;
  int rtsp_serial_port = 554;
  int rtsp_mode = RTSP_UDP;
  QString ip = "225.0.0.1";
  QString rtsp_url = "0.0.0.0";
  QString rtsp_sdp = "mux1.sdp";
  QString rtsp_userName;
  QString rtsp_password;  // clear text in memory; sealed in the file
  int sync_delay = 0;
  int hw_acc = 1;
  int rtp_codec = 0;
  int handle_errors = 0;
  int rtp_payload_type = 0;
  QString rtmp_sdp = "mux1";
  QString rtmp_url = "0.0.0.0";
  int rtmp_port = 556;
  int is_deinterlace = 0;

  // The member name comes from enc_key, which is never set: the network
  // values have always lived under the empty-named member, and files written
  // by earlier runs keep them there.
  int key_len = 0;
  char enc_key[255] = {};

  // True when the file holds a sealed password that this user's key cannot
  // open (missing or changed key). It reads as empty, and is written back
  // unchanged until a new password is entered.
  bool password_unreadable() const { return !unreadable_password_.isEmpty(); }

 protected:
  QString member_name() const override;

 private:
  QString unreadable_password_;
  bool told_unreadable_ = false;
  bool told_unsealed_ = false;
};

class recordCfg : public cfg_list {
 public:
  explicit recordCfg(Config* cfg);
  void read() override;
  void write() override;

  QString directory_path;  // the user's videos folder until set
  int trick_mode = 1;
};

class videoCfg : public cfg_list {
 public:
  explicit videoCfg(Config* cfg) : cfg_list(cfg, "video") {}
  void read() override;
  void write() override;

  int stabilizer_state = 0;
};

class volumeCfg : public cfg_list {
 public:
  enum { VOLUME_OFF = 0, VOLUME_ON = 1 };

  explicit volumeCfg(Config* cfg) : cfg_list(cfg, "volume") {}
  void read() override;
  void write() override;

  int volume_val = 30;
  int volume_on = VOLUME_ON;
};

class playbackCfg : public cfg_list {
 public:
  explicit playbackCfg(Config* cfg) : cfg_list(cfg, "playback") {}
  void read() override;
  void write() override;

  QString path = "/";
  int is_trick_mode = 0;
  int direction = 0;
  int speed = 1;
  int is_stream = 0;
  int port = 1234;
  QString ip = "192.168.0.8";
  int is_display_stream = 0;  // written, never read back
  int loop_playback = 1;
};

class board_ip : public cfg_list {
 public:
  explicit board_ip(Config* cfg) : cfg_list(cfg, "board_ip") {}
  void read() override;
  void write() override;

  QString ip = "0";  // "0" or empty: no board
};

class stream_data_save : public cfg_list {
 public:
  explicit stream_data_save(Config* cfg) : cfg_list(cfg, "stream_data_save") {}
  void read() override;
  void write() override;

  QString ip = "127.0.0.1";
  int is_send_by_eth = 0;
  int is_save_by_file = 0;
  QString file_name = "/data.bin";
  int port = 1234;
  int rtp_max_err = 10;
};

class AIEncodeCfg : public cfg_list {
 public:
  enum { BG_FPS = 0, FG_FPS = 1 };

  explicit AIEncodeCfg(Config* cfg) : cfg_list(cfg, "AI_Encode") {}
  void Read();
  void Write();
  void read() override { Read(); }
  void write() override { Write(); }

  QString path = "/";
  int track_fps = BG_FPS;
  int jitter_buffer_smoothing_enable = 0;
};

class Config {
 public:
  // The file in the player's per-user data folder.
  Config();
  // The file in `folder` (created with its parents when missing).
  explicit Config(const QString& folder);
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  int load_cfg();
  void read_cfg();
  int save_cfg();

  // Folder of the file; the password key lives there too.
  QString folder() const { return folder_; }

  QString file_name;
  QList<cfg_list*> p_cfg_list;
  networkCfg* p_networkCfg;
  recordCfg* p_recordCfg;
  volumeCfg* p_volume;
  playbackCfg* p_playbackCfg;
  board_ip* p_board_ip;
  videoCfg* p_videoCfg;
  stream_data_save* p_stream_data;
  AIEncodeCfg* p_AIEncodeCfg;
  QJsonDocument json_doc;

 private:
  QString folder_;
};

// Name of the settings file inside the folder.
extern const char* const kConfigFileName;

// The per-user folder the player keeps its settings in.
QString default_config_folder();

#endif
