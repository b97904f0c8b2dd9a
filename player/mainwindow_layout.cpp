// The main window's layout: the window's size and place from the command
// line, the video frame fitted into the window, the control bar placed
// along the bottom, hidden and shown, the size options and staying on top.
#include <stdio.h>

#include <QGuiApplication>
#include <QResizeEvent>
#include <QScreen>
#include <QWindow>

#include "config/cmdline.h"
#include "mainwindow.h"
#include "mainwindow_shared.h"
#include "ui_mainwindow.h"

QSize fit_video(const QSize& video, const QSize& area) {
  const QSize room(qMax(0, area.width()), qMax(0, area.height()));
  if (video.width() <= 0 || video.height() <= 0) return room;
  return video.scaled(room, Qt::KeepAspectRatio);
}

// A size or place from outside is held to the free area of the screen: a
// window far larger than any screen costs the X server and the toolkit
// gigabytes and long seconds of painting, during which nothing answers.
void MainWindow::place_window(const QSize* size, const QPoint* pos) {
  const QScreen* screen = pos ? QGuiApplication::screenAt(*pos) : this->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) {
    if (size) resize(*size);
    if (pos) move(*pos);
    return;
  }
  // pos() and move() take the outer corner (frame included), resize() the
  // inner size; the frame is whatever the window manager has told so far.
  const QSize frame = frameGeometry().size() - geometry().size();
  const QRect wanted(pos ? *pos : this->pos(), (size ? *size : this->size()) + frame);
  const QRect fitted = fit_window(wanted, screen->availableGeometry());
  if (fitted != wanted)
    fprintf(stderr, "-size/-pos: %dx%d at %d,%d does not fit the screen; the window gets %dx%d at %d,%d\n",
            wanted.width() - frame.width(), wanted.height() - frame.height(), wanted.x(), wanted.y(),
            fitted.width() - frame.width(), fitted.height() - frame.height(), fitted.x(), fitted.y());
  if (size || fitted.size() != wanted.size()) resize(fitted.size() - frame);
  if (pos || fitted.topLeft() != wanted.topLeft()) move(fitted.topLeft());
}

int MainWindow::bar_height() const { return ui->grayFrm->height() * isOut; }

void MainWindow::centre_logo() {
  const QRect f = ui->playerFrame->geometry();
  ui->symbole->move(f.x() + f.width() / 2 - ui->symbole->width() / 2,
                    f.y() + f.height() / 2 - ui->symbole->height() / 2);
  ui->app_name_lbl->move(f.x() + f.width() / 2 - ui->app_name_lbl->width() / 2,
                         ui->symbole->y() + ui->symbole->height());
}

void MainWindow::resizePlayer() {
  const int bar = bar_height();
  const QSize area(ui->centralwidget->width(), ui->centralwidget->height() - bar);
  QSize frame(width_screen, height_screen);
  if (ui->actionFit_Window->isChecked() || ui->actionFit_to_Window->isChecked()) {
    qDebug("%s.%d src: video_w(%d) video_h(%d)", __func__, __LINE__, ui->playerFrame->width(),
           ui->playerFrame->height());
    frame = fit_video(frame, area);
    qDebug("%s.%d dst: video_w(%d) video_h(%d)", __func__, __LINE__, frame.width(), frame.height());
  } else {
    qDebug("%s.%d video_w(%d) video_h(%d)", __func__, __LINE__, frame.width(), frame.height());
  }
  ui->playerFrame->resize(frame);
  ui->playerFrame->move((area.width() - frame.width()) / 2, (area.height() - frame.height()) / 2);
  resize_display_menu();
}

void MainWindow::resize_display_menu() {
  const int W = width();
  const int H = height();
  const int left = static_cast<int>(W * 0.11);
  const int right = static_cast<int>(W * 0.89);
  ui->action_group->setVisible(W > 540);

  ui->sof_lbl->move(left - 40, ui->sof_lbl->y());
  ui->eof_lbl->move(right + 10, ui->eof_lbl->y());
  ui->status_slider->setGeometry(left, ui->status_slider->y(), right - left, ui->status_slider->height());

  const int speed_x = qMax(260, static_cast<int>(W * 0.5 - ui->play_speed->width() * 0.5));
  ui->play_speed->move(speed_x, ui->play_speed->y());
  const int port_x = qMax(270, (W - ui->play_speed->width()) / 2);
  ui->Port_lbl->move(port_x, ui->Port_lbl->y());

  ui->inBtn->move(W - 25, H - 50);
  ui->outBtn->setGeometry(W - 25, H - 50, ui->inBtn->width(), ui->inBtn->height());
  ui->action_group->setGeometry(ui->eof_lbl->x() - 120, 10, 90, 80);
  ui->pinBtn->move(ui->pinBtn->x(), H - 50);
  ui->unpinBtn->setGeometry(ui->pinBtn->x(), H - 50, ui->pinBtn->width(), ui->pinBtn->height());

  ui->grayFrm->setGeometry(ui->grayFrm->x(), ui->centralwidget->height() - ui->grayFrm->height(), W,
                           ui->grayFrm->height());
  // The control strip spans the seek bar: transport buttons at its left end,
  // volume at its right end.
  ui->control->setGeometry(ui->status_slider->x(), ui->control->y(), ui->status_slider->width(),
                           ui->control->height());

  if (isOut == 1) {
    ui->grayFrm->show();
    ui->inBtn->show();
    ui->outBtn->hide();
  } else {
    ui->grayFrm->hide();
    ui->tag_list->hide();
    ui->symbole->raise();
    ui->app_name_lbl->raise();
    ui->playerFrame->raise();
    ui->outBtn->show();
    ui->outBtn->raise();
  }

  ui->playerFrame->raise();
  if (isOut) ui->grayFrm->raise();

  centre_logo();
  ui->symbole->raise();
  ui->app_name_lbl->raise();

  // The status group sits over the video, so it goes above the frame too.
  ui->action_group->raise();
  ui->inBtn->raise();
  ui->outBtn->raise();
  ui->pinBtn->raise();
  ui->unpinBtn->raise();
  ui->tag_list->hide();
}

void MainWindow::imp_video_frame_size(int w, int h) {
  const int bar = bar_height();
  if (ui->actionFit_Window->isChecked()) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect sg = screen ? screen->geometry() : QRect(0, 0, w, h + bar);
    const int sw = sg.width();
    const int sh = sg.height();
    QSize v(w, h);
    if (sw < w || sh - bar < h) v = fit_video(v, QSize(sw, sh - bar));
    w = v.width();
    h = v.height();
    qDebug("%s.%d video_w(%d) video_h(%d)", __func__, __LINE__, w, h);
    setGeometry((sw - w) / 2, (sh - h) / 2, w, h);
    ui->playerFrame->resize(w, h);
  }
  width_screen = w;
  height_screen = h;
  resizePlayer();
  resize_display_menu();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  resize_param = event->oldSize();
  if (!checkResize.isActive()) checkResize.start(kResizeSettleMs);
}

void MainWindow::check_resize() {
  if (resize_param == size()) {
    checkResize.stop();
    if (isOut == 1) ui->grayFrm->show();
  } else {
    resizePlayer();
    resize_param = size();
    ui->grayFrm->hide();
  }
}

void MainWindow::set_video_fit() {
  ui->actionFit_to_Window->setChecked(false);
  resizePlayer();
}

void MainWindow::set_video_fit2window() {
  ui->actionFit_Window->setChecked(false);
  resizePlayer();
}

void MainWindow::set_video_full() { showMaximized(); }

void MainWindow::setSizeFromWindow() {
  option_size = 2;
  ui->actionSize_From_Window->setChecked(true);
  ui->actionSize_From_Video->setChecked(false);
}

void MainWindow::setSizeFromVideo() {
  option_size = 0;
  ui->actionSize_From_Video->setChecked(true);
  ui->actionSize_From_Window->setChecked(false);
}

void MainWindow::on_inBtn_clicked() {
  isOut = 0;
  ui->inBtn->raise();
  resizePlayer();
}

void MainWindow::on_outBtn_clicked() {
  isOut = 1;
  resizePlayer();
}

// Changing the flags through QWidget would recreate the top-level window and
// take the video frame's X window (the one the engine draws into) with it;
// the platform window takes the new flags in place instead.
void MainWindow::set_stay_on_top(bool on) {
  Qt::WindowFlags flags = windowFlags();
  flags.setFlag(Qt::WindowStaysOnTopHint, on);
  overrideWindowFlags(flags);
  if (QWindow* w = windowHandle()) w->setFlags(flags);
}

void MainWindow::on_pinBtn_clicked() {
  set_stay_on_top(true);
  show();
  ui->pinBtn->hide();
  ui->unpinBtn->show();
}

void MainWindow::on_unpinBtn_clicked() {
  set_stay_on_top(false);
  show();
  raise();
  ui->pinBtn->show();
  ui->unpinBtn->hide();
}
