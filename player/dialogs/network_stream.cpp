#include "dialogs/network_stream.h"

#include <string.h>

#include <QDebug>
#include <QFileDialog>

#include "config/jsncfg.h"
#include "mainwindow.h"
#include "ui_network_stream.h"

namespace {

void set_visible(const QList<QWidget*>& widgets, bool visible) {
  for (QWidget* w : widgets) w->setVisible(visible);
}

const char* const kUnicastText = "Unicast";
const char* const kUnicastSapText = "Unicast (RX Sap Msg)";

}  // namespace

int rtspUserPassword_validity_check(const char* user, const char* password) {
  // These characters would change how the URL "user:password@host" is read.
  static const char kRefused[] = " +&#";
  for (const char* text : {user, password})
    if (text && strpbrk(text, kRefused)) return -1;
  return 0;
}

network_stream::network_stream(QWidget* parent) : QDialog(parent), ui(new Ui::network_stream) {
  ui->setupUi(this);
  const networkCfg* net = m_mpCfg->p_networkCfg;

  set_visible(server_group(), false);
  ui->rtsp_tcpRD->hide();
  ui->rtsp_udpRD->hide();
  set_visible(rtp_group(), false);
  set_visible(board_group(), false);

  ui->unicasRd->setChecked(true);
  ui->ipLbl->setEnabled(false);
  ui->ipLE->setEnabled(false);
  ui->sync_delay->setValue(net->sync_delay);
  ui->rtp_reorder_le->setValue(net->reorder_frames);
  ui->handle_err_cb->setCurrentIndex(net->handle_errors);
  ui->unicasRd->setText(kUnicastText);

  if (net->mode == networkCfg::MULTICAST) {
    ui->multicastRD->setChecked(true);
    ui->ipLbl->setEnabled(true);
    ui->ipLE->setEnabled(true);
  }

  switch (net->ts) {
    case networkCfg::TRANSPORT:
      ui->transportRD->setChecked(true);
      break;
    case networkCfg::RTP:
      ui->rtpRD->setChecked(true);
      set_visible(rtp_group(), true);
      check_payload_radio(net->rtp_payload_type);
      break;
    case networkCfg::SPLIT:
      ui->splitRD->setChecked(true);
      break;
    case networkCfg::RTSP:
      ui->rtspRD->setChecked(true);
      set_visible(address_group(), false);
      set_visible(server_group(), true);
      ui->rtsp_udpRD->show();
      ui->rtsp_tcpRD->show();
      ui->rtsp_urlLE->setText(net->rtsp_url);
      ui->rtsp_sdpLE->setText(net->rtsp_sdp);
      ui->rtsp_serial_portLE->setText(QString::number(net->rtsp_serial_port));
      (net->rtsp_mode ? ui->rtsp_tcpRD : ui->rtsp_udpRD)->setChecked(true);
      break;
    case networkCfg::ROW_H265:
      ui->rowRD->setChecked(true);
      set_visible(board_group(), true);
      ui->jitter_buffer_smoothing_cb->setChecked(m_mpCfg->p_AIEncodeCfg->jitter_buffer_smoothing_enable != 0);
      break;
    case networkCfg::ROW_H264:
      // No radio for raw H.264: the dialog opens with no kind chosen and
      // "Play" keeps the stored kind.
      break;
    case networkCfg::RTMP:
      ui->rtmpRD->setChecked(true);
      set_visible(address_group(), false);
      set_visible(server_group(), true);
      ui->label->hide();
      ui->sync_delay->hide();
      ui->rtsp_urlLE->setText(net->rtmp_url);
      ui->rtsp_sdpLE->setText(net->rtmp_sdp);
      ui->rtsp_serial_portLE->setText(QString::number(net->rtmp_port));
      break;
    case networkCfg::GIGE:
      ui->GigeRD->setChecked(true);
      break;
    case networkCfg::STAN82:
      ui->stan82_RD->setChecked(true);
      ui->unicasRd->setText(kUnicastSapText);
      for (QWidget* w : {static_cast<QWidget*>(ui->portLbl), static_cast<QWidget*>(ui->portLE),
                         static_cast<QWidget*>(ui->ipLbl), static_cast<QWidget*>(ui->ipLE),
                         static_cast<QWidget*>(ui->label), static_cast<QWidget*>(ui->sync_delay)})
        w->hide();
      break;
    default:
      ui->transportRD->setChecked(true);
      break;
  }

  ui->record_grp->setChecked(net->is_recording == 1);
  ui->portLE->setText(QString::number(net->port));
  ui->ipLE->setText(net->ip);
  ui->rtspUserName_le->setText(net->rtsp_userName);
  ui->rtspPassword_le->setText(net->rtsp_password);
  ui->rec_path->setText(m_mpCfg->p_recordCfg->directory_path);
  ui->record_index_mode->setChecked(m_mpCfg->p_recordCfg->trick_mode == 1);
  ui->deinterlace_cb->setChecked(net->is_deinterlace != 0);
}

network_stream::~network_stream() { delete ui; }

QList<QWidget*> network_stream::address_group() const {
  return {ui->unicasRd, ui->multicastRD, ui->ipLE, ui->ipLbl, ui->portLE, ui->portLbl};
}

QList<QWidget*> network_stream::server_group() const {
  return {ui->rtsp_urlLE,       ui->rtsp_urlLbl,     ui->rtsp_sdpLbl,      ui->rtsp_sdpLE,
          ui->rtsp_serial_portLbl, ui->rtsp_serial_portLE, ui->rtspUserName_lbl, ui->rtspUserName_le,
          ui->rtspPassword_lbl, ui->rtspPassword_le, ui->showPassword_cb};
}

QList<QWidget*> network_stream::rtp_group() const {
  return {ui->rtp_reorder_lbl, ui->rtp_reorder_le, ui->handle_err_lbl, ui->handle_err_cb,
          ui->rtp_groupBox,    ui->h265_rd,        ui->h264_rd,        ui->stan82_rd};
}

QList<QWidget*> network_stream::board_group() const {
  return {ui->uploadBGToStream, ui->jitter_buffer_smoothing_cb};
}

void network_stream::check_payload_radio(int payload_type) {
  switch (payload_type) {
    case RTP_P_TYPE_H265:
      ui->h265_rd->setChecked(true);
      break;
    case RTP_P_TYPE_H264:
      ui->h264_rd->setChecked(true);
      break;
    case RTP_P_TYPE_STAN82:
      ui->stan82_rd->setChecked(true);
      break;
    default:
      break;
  }
}

void network_stream::restore_address_group() {
  set_visible(address_group(), true);
  set_visible(server_group(), false);
  ui->rtsp_udpRD->hide();
  ui->rtsp_tcpRD->hide();
  ui->unicasRd->setChecked(true);
  const bool multicast = m_mpCfg->p_networkCfg->mode == networkCfg::MULTICAST;
  if (multicast) ui->multicastRD->setChecked(true);
  ui->ipLE->setEnabled(multicast);
  ui->ipLbl->setEnabled(multicast);
}

void network_stream::on_multicastRD_clicked(bool) {
  ui->ipLE->setEnabled(true);
  ui->ipLbl->setEnabled(true);
}

void network_stream::on_unicasRd_clicked() {
  ui->ipLE->setEnabled(false);
  ui->ipLbl->setEnabled(false);
}

void network_stream::on_rtspRD_toggled(bool on) {
  const networkCfg* net = m_mpCfg->p_networkCfg;
  if (on) {
    set_visible(address_group(), false);
    set_visible(server_group(), true);
    ui->rtsp_udpRD->show();
    ui->rtsp_tcpRD->show();
    set_visible(board_group(), false);
    ui->rtsp_urlLE->setText(net->rtsp_url);
    ui->rtsp_sdpLE->setText(net->rtsp_sdp);
    ui->rtsp_serial_portLE->setText(QString::number(net->rtsp_serial_port));
    (net->rtsp_mode ? ui->rtsp_tcpRD : ui->rtsp_udpRD)->setChecked(true);
  } else {
    restore_address_group();
  }
}

void network_stream::on_rtmpRD_toggled(bool on) {
  const networkCfg* net = m_mpCfg->p_networkCfg;
  if (on) {
    set_visible(address_group(), false);
    set_visible(server_group(), true);
    set_visible(board_group(), false);
    ui->sync_delay->hide();
    ui->label->hide();
    ui->rtsp_urlLE->setText(net->rtmp_url);
    ui->rtsp_sdpLE->setText(net->rtmp_sdp);
    ui->rtsp_serial_portLE->setText(QString::number(net->rtmp_port));
  } else {
    restore_address_group();
    ui->sync_delay->show();
    ui->label->show();
  }
}

void network_stream::on_rtpRD_toggled(bool on) {
  set_visible(rtp_group(), on);
  if (on) {
    set_visible(board_group(), false);
    check_payload_radio(m_mpCfg->p_networkCfg->rtp_payload_type);
  }
}

void network_stream::on_rowRD_toggled(bool on) { set_visible(board_group(), on); }

void network_stream::on_stan82_RD_toggled(bool on) {
  ui->unicasRd->setText(on ? kUnicastSapText : kUnicastText);
  for (QWidget* w : {static_cast<QWidget*>(ui->portLbl), static_cast<QWidget*>(ui->portLE),
                     static_cast<QWidget*>(ui->ipLbl), static_cast<QWidget*>(ui->ipLE),
                     static_cast<QWidget*>(ui->label), static_cast<QWidget*>(ui->sync_delay)})
    w->setVisible(!on);
}

void network_stream::on_showPassword_cb_stateChanged() {
  ui->rtspPassword_le->setEchoMode(ui->showPassword_cb->isChecked() ? QLineEdit::Normal : QLineEdit::Password);
}

void network_stream::on_record_browes_clicked() {
  const QString dir = QFileDialog::getExistingDirectory(this, "Open_file", m_mpCfg->p_recordCfg->directory_path,
                                                        QFileDialog::ShowDirsOnly);
  if (!dir.isEmpty() && !record_folder_fits(this, dir)) return;
  m_mpCfg->p_recordCfg->directory_path = dir;
  ui->rec_path->setText(dir);
}

void network_stream::on_brows_background_clicked() {
  const QString file =
      QFileDialog::getOpenFileName(this, "Open File", m_mpCfg->p_AIEncodeCfg->path, "PNG Files (*.png *.PNG)");
  if (!file.isEmpty()) {
    ui->file_path->setText(file);
    m_mpCfg->p_AIEncodeCfg->path = file;
  }
  ui->warning_file->setVisible(ui->file_path->text().isEmpty());
}

void network_stream::store_credentials() {
  networkCfg* net = m_mpCfg->p_networkCfg;
  const QByteArray user = ui->rtspUserName_le->text().toUtf8();
  const QByteArray password = ui->rtspPassword_le->text().toUtf8();
  if (rtspUserPassword_validity_check(user.constData(), password.constData()) == 0) {
    net->rtsp_userName = ui->rtspUserName_le->text();
    net->rtsp_password = ui->rtspPassword_le->text();
  }
}

void network_stream::on_playNetwork_clicked() {
  networkCfg* net = m_mpCfg->p_networkCfg;
  AIEncodeCfg* enc = m_mpCfg->p_AIEncodeCfg;

  if (ui->transportRD->isChecked()) {
    net->ts = networkCfg::TRANSPORT;
  } else if (ui->rtpRD->isChecked()) {
    net->ts = networkCfg::RTP;
    net->reorder_frames = ui->rtp_reorder_le->value();
  } else if (ui->rowRD->isChecked()) {
    net->ts = networkCfg::ROW_H265;
    if (ui->file_path->text().isEmpty())
      ui->warning_file->show();
    else
      enc->path = ui->file_path->text();
    enc->jitter_buffer_smoothing_enable = ui->jitter_buffer_smoothing_cb->isChecked() ? 1 : 0;
  } else if (ui->splitRD->isChecked()) {
    net->ts = networkCfg::SPLIT;
  } else if (ui->rtspRD->isChecked()) {
    net->ts = networkCfg::RTSP;
  } else if (ui->rtmpRD->isChecked()) {
    net->ts = networkCfg::RTMP;
  } else if (ui->GigeRD->isChecked()) {
    net->ts = networkCfg::GIGE;
  } else if (ui->stan82_RD->isChecked()) {
    net->ts = networkCfg::STAN82;
  }

  net->sync_delay = ui->sync_delay->value();

  // Text that is not a number is stored as port 0.
  if (net->ts == networkCfg::RTSP) {
    net->rtsp_mode = ui->rtsp_udpRD->isChecked() ? networkCfg::RTSP_UDP : networkCfg::RTSP_TCP;
    net->rtsp_serial_port = ui->rtsp_serial_portLE->text().toInt();
    net->rtsp_url = QString::fromLatin1(ui->rtsp_urlLE->text().toLatin1());
    net->rtsp_sdp = QString::fromLatin1(ui->rtsp_sdpLE->text().toLatin1());
    store_credentials();
  }
  if (net->ts == networkCfg::RTMP) {
    net->rtmp_port = ui->rtsp_serial_portLE->text().toInt();
    net->rtmp_url = QString::fromLatin1(ui->rtsp_urlLE->text().toLatin1());
    net->rtmp_sdp = QString::fromLatin1(ui->rtsp_sdpLE->text().toLatin1());
    // RTMP reuses the RTSP user name and password.
    store_credentials();
  } else {
    if (ui->unicasRd->isChecked()) net->mode = networkCfg::UNICAST;
    if (ui->multicastRD->isChecked()) net->mode = networkCfg::MULTICAST;
    net->port = ui->portLE->text().toInt();
    net->ip = ui->ipLE->text();
  }

  net->is_recording = ui->record_grp->isChecked() ? 1 : 0;
  m_mpCfg->p_recordCfg->trick_mode = ui->record_index_mode->isChecked() ? 1 : 0;
  net->handle_errors = ui->handle_err_cb->currentIndex();
  if (ui->h265_rd->isChecked()) net->rtp_payload_type = RTP_P_TYPE_H265;
  if (ui->h264_rd->isChecked()) net->rtp_payload_type = RTP_P_TYPE_H264;
  if (ui->stan82_rd->isChecked()) net->rtp_payload_type = RTP_P_TYPE_STAN82;
  qDebug("%s.%d rtp_payload_type = %d", __func__, __LINE__, net->rtp_payload_type);
  net->is_deinterlace = ui->deinterlace_cb->isChecked() ? 1 : 0;

  net->write();
  m_mpCfg->p_recordCfg->write();
  enc->Write();
  accept();
}

void network_stream::on_cancelNetwork_clicked() { reject(); }
