// The main window's file playback: the "Play File" flow through the playback
// dialog, the tag button, and the pop-up list of tags.
#include <string.h>

#include <set>

#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>

#include "config/jsncfg.h"
#include "dialogs/playback_setting.h"
#include "mainwindow.h"
#include "socket.h"
#include "ui_mainwindow.h"

namespace {

constexpr int kPlaybackMask = 1 << PLAYBACK_BIT;
constexpr int kPlaybackStreamingMask = 1 << PLAYBACK_STREAMING_BIT;
// The engine keeps at most this many tags a recording.
constexpr int kTagIndexes = 128;
constexpr int kTagRowHeight = 20;
// Where the list's top sits for a given count, in a window of the designed
// size; the whole list moves with the control bar.
constexpr int kDesignedBarTop = 635;
// Recordings of the encoder board need its live input running as well.
constexpr const char* kBoardRecordingSuffix = "ai";
// The engine keeps paths of at most this many bytes; a recording in a
// folder adds "/" and a name made from the time, and its index ".sdx".
constexpr int kEnginePathBytes = 199;
constexpr int kRecordingNameBytes = sizeof("/D2025_03_03T14_05_09.sdx") - 1;

int tag_list_top(int entries) {
  if (entries <= 2) return 570;
  if (entries == 3) return 550;
  if (entries == 4) return 540;
  return 520;
}

}  // namespace

bool record_folder_fits(QWidget* parent, const QString& dir) {
  const int bytes = QFile::encodeName(dir).size();
  const int most = kEnginePathBytes - kRecordingNameBytes;
  if (bytes <= most) return true;
  QMessageBox::warning(parent, "Record folder",
                       QString("The folder's path is %1 bytes long; recordings and their index need a folder of at "
                               "most %2 bytes. Choose a shorter one.")
                           .arg(bytes)
                           .arg(most));
  return false;
}

playback_setup_t MainWindow::playback_from_settings(int* mask) {
  const playbackCfg* pb = m_mpCfg->p_playbackCfg;
  playback_setup_t setup{};
  setup.direction = pb->direction;
  setup.speed = pb->speed;
  pback_dir = pb->direction;
  pback_spd = pb->speed;
  const QByteArray name = QFile::encodeName(pb->path);
  const size_t n = qMin(static_cast<size_t>(name.size()), sizeof setup.file_name - 1);
  memcpy(setup.file_name, name.constData(), n);
  setup.file_name[n] = '\0';
  setup.is_trick_mode = pb->is_trick_mode;
  setup.port = pb->port;
  setup.ip = static_cast<int32_t>(Socket_Str2Addr(pb->ip.toLatin1().constData()));
  setup.loop_playback = pb->loop_playback;
  pback_loop = pb->loop_playback;
  if (pb->is_stream) setup.play_type = pb->is_display_stream ? DISPLAY_AND_STREAM : STREAM;
  *mask = pb->is_stream ? kPlaybackMask | kPlaybackStreamingMask : kPlaybackMask;
  return setup;
}

void MainWindow::on_actionOpen_File_triggered() {
  if (!m_VidDisp && init_vid_app() == -1) return;
  auto* dlg = new playback_setting(this);
  const int result = dlg->exec();
  delete dlg;
  if (result != QDialog::Accepted) return;

  stop_playback();
  int mask = kPlaybackMask;
  playback_setup_t setup = playback_from_settings(&mask);
  // By its extension: a folder or a name with ".ai" inside is no board recording.
  if (QFileInfo(QFile::decodeName(setup.file_name)).suffix() == kBoardRecordingSuffix) init_video();
  ui->wait_lbl->hide();
  if (m_corvano) m_corvano->Corvano_set_playback_param(m_VidDisp, setup);
  start_open_file_task(mask);
}

void MainWindow::on_tag_playback_clicked() {
  if (!m_corvano || !m_VidDisp) return;
  playback_event_t ev{};
  if (active_app == PLAYBACK_APP) {
    ev.event_type = PLAYBACK_TAG_EVENT;
  } else if (active_app == STREAMING_APP) {
    ev.event_type = RECORD_TAG_EVENT;
  } else {
    // A zeroed event would be a seek to the start, not a tag.
    qDebug("%s.%d no tag: source %d is neither playback nor live", __func__, __LINE__, active_app);
    return;
  }
  m_corvano->Corvano_set_event(m_VidDisp, ev);
}

void MainWindow::on_tagin_list_clicked() {
  QListWidget* list = ui->tag_list;
  if (list->isVisible()) {
    list->hide();
    return;
  }
  list->clear();
  std::set<int> seconds;
  if (m_corvano && m_VidDisp) {
    for (int i = 0; i < kTagIndexes; ++i) {
      const int sec = m_corvano->Corvano_get_tag_by_i(m_VidDisp, i);
      if (sec < 0) break;
      seconds.insert(sec);
    }
  }
  for (int sec : seconds) list->addItem(QString::number(sec));
  const int n = static_cast<int>(seconds.size());
  if (n == 0) return;

  const int x = ui->tagin_list->x() + ui->play_speed->x() + 25;
  const int y = tag_list_top(n) + (ui->grayFrm->y() - kDesignedBarTop);
  list->setGeometry(x, y, list->width(), n * kTagRowHeight);
  list->show();
  list->raise();
}

void MainWindow::on_tag_list_clicked() {
  const QListWidgetItem* item = ui->tag_list->currentItem();
  if (item && m_corvano) {
    playback_event_t ev{};
    ev.event_type = SEEK_EVENT;
    ev.sec = item->text().toInt();
    m_corvano->Corvano_set_event(m_VidDisp, ev);
  }
  ui->tag_list->hide();
}
