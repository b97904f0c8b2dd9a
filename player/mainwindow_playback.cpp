// The main window's file playback: the "Play File" flow through the playback
// dialog and the task that opens the recording, the transport buttons, the
// seek bar, re-sending a recording, the source switch, dropped files, the
// tag button and the pop-up list of tags.
#include <atomic>
#include <set>

#include <QCursor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>

#include "config/jsncfg.h"
#include "dialogs/playback_setting.h"
#include "mainwindow.h"
#include "mainwindow_shared.h"
#include "socket.h"
#include "ui_mainwindow.h"

namespace {

// Opening a recording: one wait-animation step and one look at the
// open-file task's outcome per period.
constexpr int kOpenFileAnimateMs = 200;
constexpr int kOpenFileCheckMs = 100;
constexpr int kWaitSteps = 6;
// The engine's fast speed, used by the "Fast" button.
constexpr int kFastSpeed = PLAYER_SPD_FAST;
// Drops are taken only for recordings of this exact suffix.
constexpr const char* kRecordingSuffix = "ts";

const char* const kIconPause = ":/new/menuebar/bitmap/pause.png";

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

QString min_sec(int seconds) { return QString::asprintf("%02d:%02d", seconds / 60, seconds % 60); }

// Outcome of the open-file task: written by the task, read by the GUI.
std::atomic<int> open_file_state{OPEN_FILE_IDLE};

}  // namespace

int open_file_outcome() { return open_file_state.load(); }

void* open_file_task(void* flags) {
  const int mask = static_cast<int>(reinterpret_cast<intptr_t>(flags));
  if (!m_corvano) {
    open_file_state = OPEN_FILE_FAILED;
    return nullptr;
  }
  if (mask & kPlaybackStreamingMask) set_streaming_opertion(0);
  const int result = m_corvano->Corvano_start(m_VidDisp, mask);
  m_corvano->Corvano_set_log_bits(m_VidDisp, g_log_state);
  open_file_state = result == 0 ? OPEN_FILE_FINISHED : OPEN_FILE_FAILED;
  return nullptr;
}

bool accepts_dropped_name(const QString& local_file) {
  return QFileInfo(local_file).completeSuffix() == kRecordingSuffix;
}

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
  copy_text(setup.file_name, sizeof setup.file_name, QFile::encodeName(pb->path));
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

void MainWindow::stop_playback() {
  if (!m_corvano || !m_VidDisp) return;
  ui->animate_frame->hide();
  m_corvano->Corvano_stop(m_VidDisp, kPlaybackMask | kPlaybackStreamingMask);
  set_streaming_opertion(1);
}

void MainWindow::set_playback_status(int state, int total_sec, int cur_sec) {
  if (cur_sec < 0) return;
  static const char* const kRed = "color: rgb(250, 0, 0);";
  static const char* const kWhite = "QLabel{color:rgb(255,255,255)};";
  ui->eof_lbl->setStyleSheet(state == PLAYRE_STATUS_EOF ? kRed : kWhite);
  ui->sof_lbl->setStyleSheet(state == PLAYRE_STATUS_SOF ? kRed : kWhite);
  if (state == PLAYRE_STATUS_PAUSING) {
    ui->pause->hide();
    ui->playButton->show();
  } else if (state != PLAYRE_STATUS_OFF) {
    ui->pause->show();
    ui->playButton->hide();
  } else {
    ui->pause->hide();
    ui->playButton->show();
  }
  ui->status_slider->setMaximum(total_sec);
  ui->status_slider->setValue(cur_sec);
  ui->sof_lbl->setText(min_sec(cur_sec));
  ui->eof_lbl->setText(min_sec(total_sec));
}

void MainWindow::play_file(playback_setup_t* setup) {
  if (m_corvano) m_corvano->Corvano_set_playback_param(m_VidDisp, *setup);
  start_open_file_task(kPlaybackMask);
}

void MainWindow::start_open_file_task(int mask) {
  finish_open_file_task();
  open_file_state = OPEN_FILE_OPENING;
  open_file_t = OS_TaskCreate(4096, "open_file_task", open_file_task, 0, reinterpret_cast<void*>(intptr_t{mask}));
  if (!open_file_t) open_file_state = OPEN_FILE_FAILED;

  // The wait animation runs until the completion check sees the outcome.
  wait_step = 0;
  for (QLabel* l : wait_labels()) l->hide();
  ui->animate_frame->show();
  ui->animate_frame->raise();
  animate_TM.start(kOpenFileAnimateMs);
  open_file_TM.start(kOpenFileCheckMs);
}

void MainWindow::finish_open_file_task() {
  if (!open_file_t) return;
  OS_TaskDelete(open_file_t);  // the task only starts the playback: it ends soon
  open_file_t = nullptr;
}

QList<QLabel*> MainWindow::wait_labels() const {
  return {ui->wait_1, ui->wait_2, ui->wait_3, ui->wait_4, ui->wait_5, ui->wait_6};
}

void MainWindow::open_file_animate() {
  const QList<QLabel*> labels = wait_labels();
  wait_step += 1;
  if (wait_step > kWaitSteps) {
    for (QLabel* l : labels) l->hide();
    wait_step = 0;
  } else {
    labels.at(wait_step - 1)->show();
  }
}

void MainWindow::wait_finish() {
  const int state = open_file_state;
  if (state == OPEN_FILE_OPENING) return;
  open_file_TM.stop();
  animate_TM.stop();
  finish_open_file_task();
  ui->animate_frame->hide();
  if (state != OPEN_FILE_FINISHED) return;

  ui->sof_lbl->setEnabled(true);
  ui->eof_lbl->setEnabled(true);
  ui->status_slider->setEnabled(true);
  ui->symbole->hide();
  ui->app_name_lbl->hide();
  ui->actionStartStream->setIcon(QIcon(kIconPause));
  ui->actionStartStream->setText("Pause");
  ui->playButton->hide();
  ui->pause->show();
}

void MainWindow::update_playback(int dir, int speed) {
  if (!m_VidDisp || !m_corvano) return;
  playback_event_t ev{};
  ev.event_type = UPDATE_EVENT;
  ev.sec = 0;
  ev.dir = dir;
  ev.speed = speed;
  // The engine takes loop from every update: keep the playback's own.
  ev.loop_playback = pback_loop;
  m_corvano->Corvano_set_event(m_VidDisp, ev);
}

void MainWindow::on_forward_playback_clicked() {
  // Backwards at normal speed; the stored speed stays for later resumes.
  pback_dir = PLAYER_DIR_PREVWARD;
  update_playback(PLAYER_DIR_PREVWARD, PLAYER_SPD_NORMAL);
}

void MainWindow::on_fast_playback_clicked() {
  pback_dir = PLAYER_DIR_FORWARD;
  pback_spd = kFastSpeed;
  update_playback(PLAYER_DIR_FORWARD, kFastSpeed);
}

void MainWindow::on_forward_playback_2_clicked() {
  pback_dir = PLAYER_DIR_FORWARD;
  pback_spd = PLAYER_SPD_NORMAL;
  update_playback(PLAYER_DIR_FORWARD, PLAYER_SPD_NORMAL);
}

// Every value change comes here, the poll's too: only a held left button
// over the bar seeks, and then to the clicked spot rather than a page on.
void MainWindow::mySliderValueChanged(int value) {
  if (!m_corvano || !m_VidDisp) return;
  if (!(QGuiApplication::mouseButtons() & Qt::LeftButton)) return;
  QSlider* bar = ui->status_slider;
  const QPoint at = bar->mapFromGlobal(QCursor::pos());
  if (at.x() < 0 || at.y() < 0 || at.x() >= bar->width() || at.y() >= bar->height()) return;
  const int target = static_cast<int>((bar->maximum() - bar->minimum()) *
                                          (static_cast<float>(at.x()) / static_cast<float>(bar->width())) +
                                      bar->minimum());
  if (target == value) return;
  bar->setValue(target);
  playback_event_t ev{};
  ev.event_type = SEEK_EVENT;
  ev.sec = target;
  m_corvano->Corvano_set_event(m_VidDisp, ev);
}

void MainWindow::on_stream_clicked() {
  if (isStreamPlayback) {
    if (m_corvano) m_corvano->Corvano_stop(m_VidDisp, kPlaybackStreamingMask);
    set_streaming_opertion(1);
  } else if (isPlayback) {
    set_streaming_opertion(0);
    if (m_corvano) {
      m_corvano->Corvano_start(m_VidDisp, kPlaybackStreamingMask);
      m_corvano->Corvano_set_log_bits(m_VidDisp, g_log_state);
    }
  }
}

void MainWindow::on_switch_dispatch_clicked() {
  if (m_corvano && m_VidDisp) {
    // The next poll picks up the new source.
    m_corvano->Corvano_switch_dispatch(m_VidDisp, active_app != PLAYBACK_APP ? PLAYBACK_APP : STREAMING_APP);
  } else {
    active_app = active_app == PLAYBACK_APP ? STREAMING_APP : PLAYBACK_APP;
  }
}

void MainWindow::on_actionSwitch_Dispuch_triggered() { on_switch_dispatch_clicked(); }

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  const QList<QUrl> urls = event->mimeData()->urls();
  if (!urls.isEmpty() && accepts_dropped_name(urls.first().toLocalFile())) {
    event->setDropAction(Qt::MoveAction);
    event->accept();
  } else {
    event->ignore();
  }
}

void MainWindow::dragMoveEvent(QDragMoveEvent* event) { QMainWindow::dragMoveEvent(event); }

void MainWindow::dropEvent(QDropEvent* event) {
  const QList<QUrl> urls = event->mimeData()->urls();
  if (urls.isEmpty()) return;
  const QString path = urls.first().toLocalFile();
  event->acceptProposedAction();
  if (init_vid_app() != 0) return;

  playback_setup_t setup{};
  copy_text(setup.file_name, kEnginePathBytes + 1, QFile::encodeName(path));
  setup.direction = PLAYER_DIR_FORWARD;
  setup.speed = PLAYER_SPD_NORMAL;
  setup.is_trick_mode = 0;
  setup.loop_playback = 0;
  pback_spd = PLAYER_SPD_NORMAL;
  pback_dir = PLAYER_DIR_FORWARD;
  pback_loop = 0;
  ui->wait_lbl->hide();
  play_file(&setup);
}

// ---- tags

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
