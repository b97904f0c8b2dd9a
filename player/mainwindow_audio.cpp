// The main window's sound: the volume slider and mute buttons, kept in the
// settings, and the choice between the stream's two audio channels.
#include "config/jsncfg.h"
#include "mainwindow.h"
#include "sysvolume.h"
#include "ui_mainwindow.h"

// Any change of the slider also ends a mute: the buttons and the stored state go back to on, and
// the settings are written at every step of a drag.
void MainWindow::on_volume_slider_valueChanged(int value) {
  const QString text = QString::number(value) + "%";
  ui->volume_lable->setText(text);
  ui->volume_slider->setToolTip(text);
  ui->volume_btn->show();
  ui->volume_off_btn->hide();
  set_audio_volume(value);
  m_mpCfg->p_volume->volume_on = volumeCfg::VOLUME_ON;
  m_mpCfg->p_volume->volume_val = value;
  m_mpCfg->p_volume->write();
}

void MainWindow::on_volume_btn_clicked() {
  ui->volume_btn->hide();
  ui->volume_off_btn->show();
  // Only the output goes to 0; volume_val and the slider keep their level, so muting at 40 lets
  // on_volume_off_btn_clicked bring back 40.
  set_audio_volume(0);
  m_mpCfg->p_volume->volume_on = volumeCfg::VOLUME_OFF;
  m_mpCfg->p_volume->write();
}

void MainWindow::on_volume_off_btn_clicked() {
  ui->volume_btn->show();
  ui->volume_off_btn->hide();
  set_audio_volume(m_mpCfg->p_volume->volume_val);
  m_mpCfg->p_volume->volume_on = volumeCfg::VOLUME_ON;
  m_mpCfg->p_volume->write();
}

// Without an engine or an open instance the count stays 0, which disables both entries but leaves
// their ticks. A count outside 0 to 2 changes nothing.
void MainWindow::get_ch_info() {
  int n = 0;
  int active = 0;
  if (m_corvano && m_VidDisp) {
    n = m_corvano->Corvano_get_audio_ch_count(m_VidDisp);
    active = m_corvano->Corvano_get_active_audio_ch(m_VidDisp);
  }
  if (n == 0) {
    ui->actionChannel_1->setEnabled(false);
    ui->actionChannel_2->setEnabled(false);
  } else if (n == 1) {
    ui->actionChannel_1->setEnabled(true);
    ui->actionChannel_1->setChecked(true);
    ui->actionChannel_2->setEnabled(false);
    ui->actionChannel_2->setChecked(false);
  } else if (n == 2) {
    ui->actionChannel_1->setEnabled(true);
    ui->actionChannel_2->setEnabled(true);
    // The engine's index starts at 0, so active 0 ticks channel 1 and any other value ticks
    // channel 2.
    ui->actionChannel_1->setChecked(active == 0);
    ui->actionChannel_2->setChecked(active != 0);
  }
}

void MainWindow::set_audio_ch1() {
  // Channel 2's tick stands for the current choice; without it there is nothing to switch from,
  // and the engine is not called.
  if (!ui->actionChannel_2->isChecked()) return;
  ui->actionChannel_2->setChecked(false);
  if (m_corvano && m_VidDisp) m_corvano->Corvano_set_active_audio_ch(m_VidDisp, 0);
}

void MainWindow::set_audio_ch2() {
  // Mirrors set_audio_ch1: needs channel 1 ticked, then selects engine index 1.
  if (!ui->actionChannel_1->isChecked()) return;
  ui->actionChannel_1->setChecked(false);
  if (m_corvano && m_VidDisp) m_corvano->Corvano_set_active_audio_ch(m_VidDisp, 1);
}
