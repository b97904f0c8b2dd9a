/*
 * Shows the engine's figures in two columns, one for the live stream and one for file playback. A
 * timer drives get_info(), which takes one snapshot, files it under the source that is active and
 * then redraws both columns, so the live column keeps its last figures while a file plays. The two
 * stored snapshots are globals that outlive the window. A reset is only a flag here, handed to the
 * engine with the next poll.
 */
#include "dialogs/statistic.h"

#include <QCloseEvent>

#include "mainwindow.h"
#include "ui_statistic.h"

corvano_info_t streming_info{};
corvano_info_t pb_info{};

namespace {

constexpr int kRefreshMs = 500;

// FFmpeg codec ids the window names.
constexpr int kCodecH264 = 27;
constexpr int kCodecHevc = 173;
constexpr int kCodecG726 = 0x1100B;
constexpr int kCodecMp2 = 0x15000;
constexpr int kCodecMp3 = 0x15001;
constexpr int kCodecOpus = 0x1503C;

void set_text(QLabel* label, const QString& text) {
  if (!text.isEmpty()) label->setText(text);
}

}  // namespace

// Raw H265 is named only on request: the live column passes true, while the playback column passes
// false and so keeps its earlier protocol text.
QString protocol_text(int protocol, bool with_raw_h265) {
  switch (protocol) {
    case Protocol_PRIVATE:
      return "PRIVATE";
    case Protocol_UDPTS:
      return "MPEG2TS";
    case Protocol_RTPUDP:
      return "RTP";
    case Protocol_RTSPUDP:
      return "RTSP/UDP";
    case Protocol_RTSPTCP:
      return "RTSP/TCP";
    case Protocol_RTMP:
      return "RTMP";
    case Protocol_Split:
      return "SPLIT";
    case Protocol_RAW_H265:
      return with_raw_h265 ? "Raw/H265" : QString();
    case Protocol_Gige:
      return "GIGE";
    case Protocol_Stan82:
      return "STAN 0082";
    default:
      return QString();
  }
}

// An unknown id, such as the 0 of a cleared snapshot, reads as "No Video".
QString video_codec_text(int codec_id) {
  if (codec_id == kCodecH264) return "H264";
  if (codec_id == kCodecHevc) return "HEVC";
  return "No Video";
}

// Both columns compare the result with "No Audio" to decide whether to show zeros, so that text
// must change in all three places together.
QString audio_codec_text(int codec_id) {
  switch (codec_id) {
    case kCodecG726:
      return "G726";
    case kCodecMp2:
      return "MP2";
    case kCodecMp3:
      return "MP3";
    case kCodecOpus:
      return "OPUS";
    default:
      return "No Audio";
  }
}

statistic::statistic(QWidget* parent) : QDialog(parent), ui(new Ui::statistic) {
  ui->setupUi(this);
  connect(&refresh_, &QTimer::timeout, this, &statistic::get_info);
  // Runs while hidden too, so both columns are current when the window opens.
  refresh_.start(kRefreshMs);
}

statistic::~statistic() { delete ui; }

// Closing the window stops the timer, so showing it again has to go through here. A running timer
// is left alone, as start() would begin its interval afresh.
void statistic::start_get_info() {
  if (!refresh_.isActive()) refresh_.start(kRefreshMs);
}

// Returns early without an engine instance, which leaves a requested reset pending until a poll
// reaches the engine.
void statistic::get_info() {
  if (!m_corvano || !m_VidDisp) return;
  m_corvano->Corvano_get_info(m_VidDisp, &p_info, my_reset);
  const int active = m_corvano->Corvano_get_active_audio_ch(m_VidDisp);

  // A non-zero active_app means playback. Only the snapshot of the active source is overwritten.
  if (p_info.active_app)
    pb_info = p_info;
  else
    streming_info = p_info;
  // With the playback bit clear, the column drops to zeros and "No Audio" rather than keeping the
  // figures of a finished file. This also discards a copy made just above.
  if (!(p_info.action_bit & (1 << PLAYBACK_BIT))) pb_info = corvano_info_t{};

  show_streaming(active);
  show_playback();
  // Cleared once it has been passed on, so one press asks for one reset.
  my_reset = 0;
}

void statistic::show_streaming(int active_audio) {
  const get_stream_info& s = streming_info.get_strm_info;
  ui->st_width_lbl->setText(QString::number(streming_info.inp_width));
  ui->st_height_lbl->setText(QString::number(streming_info.inp_height));
  ui->st_fps_lbl->setText(QString::number(s.inp_fps));
  ui->st_bitrate_lbl->setText(QString::number(s.imp_bitrate));
  ui->st_dec_err_lbl->setText(QString::number(s.inp_dec_error));
  ui->st_dec_frame_lbl->setText(QString::number(s.inp_dec_frame));
  ui->st_disp_frame_lbl->setText(QString::number(s.inp_disp_frames));
  ui->st_codec_lbl->setText(video_codec_text(s.v_codec));
  set_text(ui->st_protocol_lbl, protocol_text(s.protocol, true));

  const QString audio = audio_codec_text(s.a_codec);
  ui->st_a_codec_lbl->setText(audio);
  if (audio == "No Audio") {
    ui->st_a_channels_lbl->setText("0");
    ui->st_a_rate_lbl->setText("0");
    ui->st_a_packets_lbl->setText("0");
  } else {
    ui->st_a_channels_lbl->setText(QString::number(s.a_channles));
    ui->st_a_rate_lbl->setText(QString::number(s.a_sample_rate));
    ui->st_a_packets_lbl->setText(QString::number(s.a_bitrate));
    // The engine's channel index counts from 0 and the label from 1: index 0 is shown as 1.
    ui->st_a_channel_lbl->setText(QString::number(active_audio + 1));
  }
  ui->st_d_packets_lbl->setText(QString::number(s.d_packets));
}

void statistic::show_playback() {
  const get_stream_info& s = pb_info.get_strm_info;
  ui->pb_width_lbl->setText(QString::number(pb_info.inp_width));
  ui->pb_height_lbl->setText(QString::number(pb_info.inp_height));
  ui->pb_fps_lbl->setText(QString::number(s.inp_fps));
  ui->pb_bitrate_lbl->setText(QString::number(s.imp_bitrate));
  ui->pb_disp_frame_lbl->setText(QString::number(s.inp_disp_frames));
  ui->pb_codec_lbl->setText("codec1");
  set_text(ui->pb_protocol_lbl, protocol_text(s.protocol, false));

  const QString audio = audio_codec_text(s.a_codec);
  ui->pb_a_codec_lbl->setText(audio);
  if (audio == "No Audio") {
    ui->pb_a_rate_lbl->setText("0");
    ui->pb_a_packets_lbl->setText("0");
  } else {
    ui->pb_a_rate_lbl->setText(QString::number(s.a_sample_rate));
    ui->pb_a_packets_lbl->setText(QString::number(s.a_bitrate));
  }
}

void statistic::on_resetStatisticBtn_clicked() { my_reset = 1; }

void statistic::on_closeBtn_clicked() {
  refresh_.stop();
  close();
}

// Also reached when the window is closed by other means than the button; a second stop() does
// nothing.
void statistic::closeEvent(QCloseEvent* event) {
  refresh_.stop();
  QDialog::closeEvent(event);
}
