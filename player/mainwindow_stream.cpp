// The main window's live streaming and recording: the stream's settings
// handed to the engine, the start, pause and stop buttons, the record
// button, the network dialog, the record folder and the trick-mode index.
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QTimer>

#include "config/jsncfg.h"
#include "dialogs/errors_chart.h"
#include "dialogs/network_stream.h"
#include "dialogs/stream_data.h"
#include "mainwindow.h"
#include "mainwindow_shared.h"
#include "socket.h"
#include "ui_mainwindow.h"

namespace {

// Announcement group of uncompressed RTP video senders.
constexpr const char* kSapGroup = "224.2.127.254";

const char* const kIconPlay = ":/new/menuebar/bitmap/play.png";

// "%s:%s@%s" when both credentials are set, else the bare host.
QByteArray with_credentials(const QString& user, const QString& password, const QString& host) {
  if (user.isEmpty() || password.isEmpty()) return host.toLatin1();
  return (user + ":" + password + "@" + host).toLatin1();
}

}  // namespace

// Applies the stored settings and starts the live stream, also starting a recording if the
// settings ask for one. The Play and Record buttons, the network dialog and the opening of board
// recordings all come through here. A nonzero return means the engine could not be opened; a
// failed start still returns 0.
int MainWindow::init_video() {
  // The engine calls below use m_corvano and m_VidDisp without a check, so they rely on a zero
  // result here.
  const int opened = init_vid_app();
  if (opened != 0) return opened;

  // Zeroed first, because the branches below fill only the fields of the chosen protocol; the URL
  // and background pointers of the others stay null.
  streaming_setup_t s{};
  data_setup_t d{};
  const stream_data_save* ds = m_mpCfg->p_stream_data;
  const networkCfg* net = m_mpCfg->p_networkCfg;

  // The engine copies every text; these buffers only need to live through
  // the calls below.
  const QByteArray data_file = QFile::encodeName(ds->file_name);
  d.is_send_by_eth = ds->is_send_by_eth;
  d.is_save_by_file = ds->is_save_by_file;
  d.ip = Socket_Str2Addr(ds->ip.toLatin1().constData());
  d.port = ds->port;
  d.file_name = data_file.constData();

  // Both menu entries are switched off before the protocol is looked at, and only the matching
  // case turns its own on again, so changing protocol leaves no entry over from the previous
  // stream.
  ui->menuAi_Encoder->menuAction()->setVisible(false);
  ui->actionRTP_Errors->setEnabled(false);

  // Declared outside the switch because s.background_path points into it until
  // Corvano_set_streaming_param has returned.
  const QByteArray background = QFile::encodeName(m_mpCfg->p_AIEncodeCfg->path);
  switch (net->ts) {
    case networkCfg::PRIVATE:
      s.protocol = Protocol_PRIVATE;
      break;
    case networkCfg::TRANSPORT:
      s.protocol = Protocol_UDPTS;
      break;
    case networkCfg::RTP:
      s.protocol = Protocol_RTPUDP;
      ui->actionRTP_Errors->setEnabled(true);
      break;
    case networkCfg::SPLIT:
      s.protocol = Protocol_Split;
      break;
    case networkCfg::RTSP:
      s.protocol = net->rtsp_mode ? Protocol_RTSPTCP : Protocol_RTSPUDP;
      break;
    case networkCfg::ROW_H265:
      s.protocol = Protocol_RAW_H265;
      s.background_path = background.constData();
      s.pid_controler_enable = m_mpCfg->p_AIEncodeCfg->jitter_buffer_smoothing_enable;
      ui->menuAi_Encoder->menuAction()->setVisible(true);
      break;
    case networkCfg::ROW_H264:
      s.protocol = Protocol_RAW_H264;
      break;
    case networkCfg::RTMP:
      s.protocol = Protocol_RTMP;
      break;
    case networkCfg::GIGE:
      s.protocol = Protocol_Gige;
      break;
    case networkCfg::STAN82:
      s.protocol = Protocol_Stan82;
      break;
    // A value outside the known list is treated like PRIVATE.
    default:
      s.protocol = Protocol_PRIVATE;
      break;
  }

  if (net->mode == networkCfg::MULTICAST) s.multicast_addr = Socket_Str2Addr(net->ip.toLatin1().constData());
  // Runs after the general multicast line and overrides it: with STAN82 in multicast mode the
  // configured address gives way to the announcement group, and in unicast mode the address is 0.
  // Other protocols keep the configured address in multicast mode and zero otherwise.
  if (net->ts == networkCfg::STAN82) s.multicast_addr = net->mode == networkCfg::UNICAST ? 0 : Socket_Str2Addr(kSapGroup);
  s.port = net->port;
  s.delay_frame_ms = net->sync_delay;
  s.reorder_frames = net->reorder_frames;
  s.dropseq_mode = net->handle_errors;
  s.rtp_payload_type = net->rtp_payload_type;

  // These four hold the bytes the setup points to, so they sit outside the branches; declared
  // inside, they would be destroyed before the engine reads them.
  QByteArray rtsp_url, rtsp_sdp, rtmp_url, rtmp_sdp;
  if (net->ts == networkCfg::RTSP) {
    rtsp_url = with_credentials(net->rtsp_userName, net->rtsp_password, net->rtsp_url);
    rtsp_sdp = net->rtsp_sdp.toLatin1();
    s.rtsp_url = rtsp_url.constData();
    s.rtsp_sdp = rtsp_sdp.constData();
    s.rtsp_port = net->rtsp_serial_port;
  }
  if (net->ts == networkCfg::RTMP) {
    // The RTMP connection reuses the RTSP user name and password.
    rtmp_url = with_credentials(net->rtsp_userName, net->rtsp_password, net->rtmp_url);
    rtmp_sdp = net->rtmp_sdp.toLatin1();
    s.rtmp_url = rtmp_url.constData();
    s.rtmp_sdp = rtmp_sdp.constData();
    s.rtmp_port = net->rtmp_port;
  }
  s.deinterlace_flag = net->is_deinterlace;

  // Data and streaming parameters are handed over before Corvano_start, which takes only the mask
  // of what to run.
  m_corvano->Corvano_set_data_param(m_VidDisp, d);
  m_corvano->Corvano_set_streaming_param(m_VidDisp, s);

  int mask = kStreamingMask;
  // The record bit joins the streaming bit, so one start call launches both; the record parameters
  // therefore have to be set before it.
  if (net->is_recording) {
    record_setup_t rec{};
    // copy_text cuts a path that is too long without a word, which is why selectRecordDirectory
    // checks the length when the folder is chosen.
    copy_text(rec.directory_path, sizeof rec.directory_path, QFile::encodeName(m_mpCfg->p_recordCfg->directory_path));
    rec.file_name = nullptr;  // the engine names the recording
    rec.time_seconds = 0;
    rec.is_cyclic = 0;
    rec.cyclic_time_sec = 0;
    rec.is_trick_mode = m_mpCfg->p_recordCfg->trick_mode;
    m_corvano->Corvano_set_record_param(m_VidDisp, rec);
    mask |= kRecordMask;
  }

  // A running stream is restarted with the new settings.
  m_corvano->Corvano_stop(m_VidDisp, kStreamingMask);
  if (m_corvano->Corvano_start(m_VidDisp, mask) == CORVANO_ERR_PORT_IN_USE) {
    // Said in words: nothing else would tell why no picture comes.
    auto* box = new QMessageBox(QMessageBox::Warning, windowTitle(),
                                QString("UDP port %1 is in use by another program.\n"
                                        "Close that program or choose another port under Media > Network Stream.")
                                    .arg(s.port),
                                QMessageBox::Ok, this);
    box->setObjectName("port_in_use_box");
    // Nobody waits for this box or keeps a pointer to it, so it frees itself when closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    // Shown from the event loop instead of with exec(), so the rest of this start is not held up
    // by the message. With the box as context, the call is dropped if the box is destroyed first.
    QTimer::singleShot(0, box, &QWidget::show);
  }
  m_corvano->Corvano_set_log_bits(m_VidDisp, g_log_state);

  // One time check for the run; later starts leave it running.
  read_data_task_start(m_VidDisp);

  ui->symbole->hide();
  ui->app_name_lbl->hide();
  return 0;
}

// The mask covers recording too, so pausing or stopping the live stream also ends a running
// recording.
void MainWindow::term_video_stream() {
  ui->actionRTP_Errors->setEnabled(false);
  getVideoSize.stop();
  if (m_corvano && m_VidDisp) m_corvano->Corvano_stop(m_VidDisp, kStreamingMask | kRecordMask);
}

// Stops live and file playback whichever is active, then selects the live source, so the Play
// button starts the stream again once active_app has followed.
void MainWindow::stop_all() {
  term_video_stream();
  stop_playback();
  if (m_corvano) m_corvano->Corvano_switch_dispatch(m_VidDisp, STREAMING_APP);
  ui->actionRTP_Errors->setEnabled(false);
  drop_err_chart();
}

// The chart may be the sender of the signal that got us here: it goes once
// control is back in the event loop.
void MainWindow::drop_err_chart() {
  if (!rtp_err_chart) return;
  rtp_err_chart->hide();
  // Cut off at once, since the chart lives on until the event loop deletes it and could otherwise
  // still reach reload_err_chart.
  rtp_err_chart->disconnect(this);
  rtp_err_chart->deleteLater();
  // Cleared right away, so a second call before the deletion returns at the top.
  rtp_err_chart = nullptr;
}

errors_chart* MainWindow::new_err_chart() {
  // Without a parent the chart is a window of its own and is not deleted with the main window;
  // drop_err_chart has to free it. The old pointer is overwritten here, so an existing chart must
  // be dropped first.
  rtp_err_chart = new errors_chart(nullptr);
  connect(rtp_err_chart, &errors_chart::Event_reload_graph, this, &MainWindow::reload_err_chart);
  return rtp_err_chart;
}

void MainWindow::on_stop_clicked() { stop_all(); }

void MainWindow::on_playButton_clicked() {
  if (active_app == PLAYBACK_APP) {
    if (m_info.player_info.state != PLAYRE_STATUS_PAUSING) {
      on_actionOpen_File_triggered();
    } else {
      // Resumes with the remembered direction and speed. on_pause_clicked sends the pause speed
      // without storing it, so pausing after "Fast" leaves pback_spd at the fast speed and
      // playback continues with that.
      update_playback(pback_dir, pback_spd);
      ui->symbole->hide();
      ui->app_name_lbl->hide();
    }
  } else if (active_app == STREAMING_APP) {
    // init_video restarts a running stream, so Play leaves one that is already running alone.
    if (!isStream) init_video();
  }
}

void MainWindow::on_pause_clicked() {
  if (active_app == PLAYBACK_APP) {
    update_playback(pback_dir, PLAYER_SPD_PAUSE);
    ui->pause->hide();
    ui->playButton->show();
    ui->actionStartStream->setIcon(QIcon(kIconPlay));
    ui->actionStartStream->setText("Start");
  } else if (active_app == STREAMING_APP) {
    // Live has no held state: pausing ends the stream, and Play runs init_video from the
    // beginning.
    term_video_stream();
  }
}

// ---- recording

// An empty path would name the working directory: it counts as missing.
bool MainWindow::record_dir_exists() const {
  const QString& dir = m_mpCfg->p_recordCfg->directory_path;
  return !dir.isEmpty() && QDir(dir).exists();
}

// Four cases, in order: a running recording is stopped; a running stream gets a recording added;
// with no stream but a valid folder, both are started together; with no folder, only the network
// dialog opens.
void MainWindow::on_Record_clicked() {
  if (isRecord == 1) {
    stop_record();
  } else if (isStream) {
    start_record();
  } else if (record_dir_exists()) {
    // init_video takes no argument for this; it reads the flag to add the record bit to its start
    // mask.
    m_mpCfg->p_networkCfg->is_recording = 1;
    init_video();
  } else {
    network_stream dlg(this);
    dlg.exec();
  }
}

void MainWindow::start_record() {
  if (!record_dir_exists()) {
    network_stream dlg(this);
    if (dlg.exec() != QDialog::Accepted) return;
  }
  // Zeroing leaves the time and cyclic fields at 0, the values init_video writes out explicitly.
  record_setup_t rec{};
  copy_text(rec.directory_path, sizeof rec.directory_path, QFile::encodeName(m_mpCfg->p_recordCfg->directory_path));
  rec.is_trick_mode = m_mpCfg->p_recordCfg->trick_mode;
  rec.file_name = nullptr;  // the engine names the recording
  if (!m_corvano) return;
  m_corvano->Corvano_set_record_param(m_VidDisp, rec);
  // Only the record bit is given, so the stream already running is not restarted.
  m_corvano->Corvano_start(m_VidDisp, kRecordMask);
  m_corvano->Corvano_set_log_bits(m_VidDisp, g_log_state);
}

void MainWindow::stop_record() {
  if (m_corvano) m_corvano->Corvano_stop(m_VidDisp, kRecordMask);
}

void MainWindow::setNetworkStream() {
  network_stream dlg(this);
  if (dlg.exec() != QDialog::Accepted) return;
  qDebug("%s.%d streaming with the new network settings", __func__, __LINE__);
  init_video();
}

// The folder limit is 199 bytes less 25 for the longest name added, thus 174. A longer choice
// returns before anything is stored, and the previous folder stays in use.
void MainWindow::selectRecordDirectory() {
  const QString chosen = QFileDialog::getExistingDirectory(this, "Save File", "/");
  // Refused now rather than failing at the first recording or playback.
  if (!chosen.isEmpty() && !record_folder_fits(this, chosen)) return;
  dir_path = chosen;
  m_mpCfg->p_recordCfg->directory_path = dir_path;
  m_mpCfg->p_recordCfg->write();
}

void MainWindow::enable_sdx() {
  // Saved as 0 or 1 and copied into is_trick_mode when the next recording is set up; no engine
  // call is made here, so a running recording is not told.
  m_mpCfg->p_recordCfg->trick_mode = ui->actionTrickMode->isChecked() ? 1 : 0;
  m_mpCfg->p_recordCfg->write();
}
