#include "dialogs/playback_setting.h"

#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QStringList>

#include "config/jsncfg.h"
#include "mainwindow.h"
#include "ui_playback_setting.h"

namespace {

constexpr const char* kAddressMask = "000.000.000.000;0";
constexpr int kAddressParts = 4;
constexpr int kAddressPartMax = 255;
constexpr int kPortMin = 1;
constexpr int kPortMax = 65535;
constexpr int kPathBytesMax = 199;

}  // namespace

QString pad_address(const QString& address) {
  QStringList parts = address.split(".");
  for (QString& part : parts) part = part.rightJustified(3, '0');
  return parts.join(".");
}

bool unpad_address(const QString& shown, QString* out) {
  const QStringList parts = shown.split(".");
  if (parts.size() != kAddressParts) return false;
  QStringList plain;
  for (const QString& part : parts) {
    const int value = part.trimmed().toInt();  // blank or garbage: 0
    if (value > kAddressPartMax) return false;
    plain << QString::number(value);
  }
  *out = plain.join(".");
  return true;
}

playback_setting::playback_setting(QWidget* parent) : QDialog(parent), ui(new Ui::playback_setting) {
  ui->setupUi(this);
  ui->warning_file->hide();
  ui->input_warning->hide();
  ui->ip->setInputMask(kAddressMask);

  const playbackCfg* pb = m_mpCfg->p_playbackCfg;
  ui->trick_mode_enable->setChecked(pb->is_trick_mode != 0);
  ui->dir->setCurrentIndex(pb->direction);
  ui->speed->setCurrentIndex(pb->speed);
  ui->streaming->setChecked(pb->is_stream != 0);
  ui->loop_playback->setChecked(pb->loop_playback != 0);

  // Always offered switched on: the stored choice is not shown.
  display_streaming = new QCheckBox(ui->streaming);
  display_streaming->setObjectName("display_streaming");
  display_streaming->setGeometry(210, 32, 61, 20);
  display_streaming->setMinimumWidth(140);
  display_streaming->setText("display streaming");
  display_streaming->setChecked(true);

  ui->ip->setText(pad_address(pb->ip));
  ui->port->setText(QString::number(pb->port));
  ui->file->clear();
}

playback_setting::~playback_setting() { delete ui; }

void playback_setting::tell(const QString& text) {
  ui->input_warning->setText(text);
  ui->input_warning->setVisible(!text.isEmpty());
}

void playback_setting::on_browes_clicked() {
  const QString chosen = QFileDialog::getOpenFileName(this, "Open File", m_mpCfg->p_recordCfg->directory_path,
                                                      "TS Files (*.ts);;AI Files (*.ai);;All Files (*.*)");
  if (!chosen.isEmpty()) {
    m_mpCfg->p_playbackCfg->path = ui->file->text();
    ui->file->setText(chosen);
  }
  ui->warning_file->setVisible(ui->file->text().isEmpty());
}

void playback_setting::on_play_clicked() {
  // The address and port only matter while re-sending, and can only be
  // edited then (an unchecked group disables its fields).
  QString address;
  const bool address_ok = unpad_address(ui->ip->displayText(), &address);
  bool port_ok = false;
  int port = ui->port->text().trimmed().toInt(&port_ok);
  if (!port_ok) port = 0;
  if (ui->streaming->isChecked()) {
    if (!address_ok) {
      tell("Ip: each of the four parts must be 0 to 255.");
      ui->ip->setFocus();
      return;
    }
    if (port < kPortMin || port > kPortMax) {
      tell(QString("Port: must be %1 to %2.").arg(kPortMin).arg(kPortMax));
      ui->port->setFocus();
      return;
    }
  }
  tell(QString());

  playbackCfg* pb = m_mpCfg->p_playbackCfg;
  pb->is_trick_mode = 1;
  pb->direction = ui->dir->currentIndex();
  pb->speed = ui->speed->currentIndex();
  pb->is_stream = ui->streaming->isChecked() ? 1 : 0;
  pb->port = port;
  // Not re-sending, an unreadable address keeps the stored one.
  if (address_ok) pb->ip = QString::fromLatin1(address.toLatin1());
  pb->loop_playback = ui->loop_playback->isChecked() ? 1 : 0;
  pb->is_display_stream = display_streaming->isChecked() ? 1 : 0;
  pb->write();

  if (ui->file->text().isEmpty()) {
    ui->warning_file->show();
    return;
  }
  // The engine takes at most this many bytes of a path; a cut one would
  // name another file.
  if (QFile::encodeName(ui->file->text()).size() > kPathBytesMax) {
    tell(QString("File: the path is longer than %1 bytes.").arg(kPathBytesMax));
    return;
  }
  // Kept in memory; the next write of the section stores it.
  pb->path = ui->file->text();
  accept();
}

void playback_setting::on_cancel_clicked() { reject(); }
