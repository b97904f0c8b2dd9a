// The main window's construction and teardown, the engine instance and the
// command line, the one-second poll that keeps the controls in step with
// the engine, and the tool windows opened from the menus. The controls are
// driven from mainwindow_stream.cpp, mainwindow_playback.cpp,
// mainwindow_board.cpp, mainwindow_layout.cpp and mainwindow_audio.cpp.
#include "mainwindow.h"

#include <stdio.h>

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QShortcut>

#include "board/ai_encoder.h"
#include "branding.h"
#include "config/cmdline.h"
#include "config/jsncfg.h"
#include "dialogs/aboat.h"
#include "dialogs/errors_chart.h"
#include "dialogs/help.h"
#include "dialogs/log_menu.h"
#include "dialogs/stabilizer_setting.h"
#include "dialogs/statistic.h"
#include "dialogs/stream_data.h"
#include "loadlib.h"
#include "mainwindow_shared.h"
#include "sysvolume.h"
#include "ui_mainwindow.h"

// The loaded library, its function table and the open instance are shared with the dialogs. main()
// sets the first two before it builds the window, and the table stays null when loading fails.
// m_VidDisp stays 0 until init_vid_app() opens an instance, so code that calls the engine tests
// both the table and the handle.
LoadLib* corvano = nullptr;
corvano_t* m_corvano = nullptr;
corvano_handle_t m_VidDisp = 0;
corvano_window_t windowid = 0;
Config* m_mpCfg = nullptr;
// Used as a bit number: init_vid_app() passes 1 << option_size, so 2 gives the flags value 4.
int option_size = 2;
uint32_t g_log_state = 0;

// Resources live in a static library: pull them in explicitly. Must be
// called from the global namespace.
static void init_player_resources() { Q_INIT_RESOURCE(player); }

namespace {

constexpr int kPollMs = 1000;
constexpr int kBlinkMs = 500;
constexpr int kLogoSize = 80;

const char* const kIconRecord = ":/new/menuebar/bitmap/record.png";
const char* const kIconRecord2 = ":/new/menuebar/bitmap/record2.png";
// The frames of the re-sending animation in order. The last one, index 3, is also the resting icon
// that the poll puts back.
const char* const kIconStream[4] = {":/new/menuebar/bitmap/stream1.png", ":/new/menuebar/bitmap/stream2.png",
                                    ":/new/menuebar/bitmap/stream3.png", ":/new/menuebar/bitmap/stream.png"};

}  // namespace

// `context` is the MainWindow pointer registered in init_vid_app(). The destructor unregisters it,
// so the cast does not meet a destroyed window.
void video_change_callback(void* context, int32_t width, int32_t height) {
  static_cast<MainWindow*>(context)->set_video_frame_size(width, height);
}

// ---- construction

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(new Ui::MainWindow) {
  // Has to come before anything that loads a ":/new/..." icon, as those paths resolve only once
  // the resources are registered.
  init_player_resources();
  ui->setupUi(this);
  setAcceptDrops(true);

  ui->actionFit_to_Window->setChecked(true);
  ui->actionFit_Window->setChecked(false);
  ui->actionRTP_Errors->setEnabled(false);
  ui->actionChannel_1->setChecked(false);
  ui->actionChannel_1->setEnabled(false);
  ui->actionChannel_2->setChecked(false);
  ui->actionChannel_2->setEnabled(false);

  dll_msg = new QLabel(ui->app_name_lbl);
  dll_msg->setObjectName("dll_msg");
  dll_msg->resize(210, 35);
  dll_msg->move(250, 0);
  dll_msg->setStyleSheet("background-color:black;color:red;font-size:15px;font-weight:bold");
  dll_msg->setText("          Library loading failed!");
  // Wide enough for the whole notice in this platform's font.
  dll_msg->resize(qMax(210, dll_msg->sizeHint().width()), 35);

  // Created before the tool windows, because stabilizer_setting reads m_mpCfg in its constructor.
  m_mpCfg = new Config();
  // The notice and the logo exclude each other. The window opens without an engine too, and
  // init_vid_app() shows the notice again when something needs one.
  if (m_corvano)
    dll_msg->hide();
  else
    ui->symbole->hide();
  m_mpCfg->load_cfg();
  m_mpCfg->read_cfg();
  if (m_mpCfg->p_networkCfg->password_unreadable()) tell_password_unreadable();

  // Tool windows of their own, created hidden and shown on demand.
  rtp_err_chart = new errors_chart(nullptr);
  // Without a parent these are top-level windows that Qt does not delete along with this one, so
  // closeEvent() and the destructor have to deal with them.
  statisticform = new statistic(nullptr);
  stabilizerform = new stabilizer_setting(nullptr);

  ui->actionTrickMode->setChecked(m_mpCfg->p_recordCfg->trick_mode != 0);

  // Moving the slider to the stored value runs its slot, which also turns
  // the sound on: a stored mute is not kept across runs.
  av_volume = m_mpCfg->p_volume->volume_val;
  ui->volume_slider->setRange(0, 100);
  ui->volume_slider->setValue(av_volume);
  // setValue() emits nothing when the slider already stands at the stored value, so the volume is
  // also set directly.
  set_audio_volume(av_volume);
  ui->volume_btn->setVisible(m_mpCfg->p_volume->volume_on != 0);
  ui->volume_off_btn->setVisible(m_mpCfg->p_volume->volume_on == 0);
  ui->volume_lable->setText(QString::number(av_volume) + "%");

  // Logo and name are independent and optional; where one is absent, what the form provides stays
  // in place.
  const Branding brand = load_branding();
  if (brand.has_logo) {
    ui->symbole->setPixmap(brand.logo);
    setWindowIcon(QIcon(brand.logo));
    ui->symbole->setStyleSheet("");
  }
  if (brand.has_name) {
    setWindowTitle(brand.name);
    ui->app_name_lbl->setText(brand.name);
  }

  ui->symbole->resize(kLogoSize, kLogoSize);
  // Checking the action emits toggled(), so on_actionHW_Acceleration_toggled() runs and writes the
  // setting back. No instance is open yet when main() builds the window, so the engine is not
  // touched.
  if (m_mpCfg->p_networkCfg->hw_acc) ui->actionHW_Acceleration->setChecked(true);
  centre_logo();
  ui->app_name_lbl->setAlignment(Qt::AlignCenter);

  connect(ui->status_slider, &QSlider::valueChanged, this, &MainWindow::mySliderValueChanged);
  // triggered() is emitted when the user picks an action but not by setChecked(), so code that
  // sets a check mark does not run these slots.
  connect(ui->actionNetwork_Stream, &QAction::triggered, this, &MainWindow::setNetworkStream);
  connect(ui->actionStopStreaming, &QAction::triggered, this, &MainWindow::on_stop_clicked);
  connect(ui->actionStartRecord, &QAction::triggered, this, &MainWindow::on_Record_clicked);
  connect(ui->actionSize_From_Window, &QAction::triggered, this, &MainWindow::setSizeFromWindow);
  connect(ui->actionSize_From_Video, &QAction::triggered, this, &MainWindow::setSizeFromVideo);
  connect(ui->actionDirectory, &QAction::triggered, this, &MainWindow::selectRecordDirectory);
  connect(ui->actionDebug, &QAction::triggered, this, &MainWindow::openDebug);
  connect(ui->actionStatistic, &QAction::triggered, this, &MainWindow::showStatistic);
  connect(ui->actionRTP_Errors, &QAction::triggered, this, &MainWindow::showRTP_Errors);
  connect(ui->actionLog, &QAction::triggered, this, &MainWindow::showLog);
  connect(ui->actionAi_encoder, &QAction::triggered, this, &MainWindow::showAi_encoder);
  connect(ui->actionHelp, &QAction::triggered, this, &MainWindow::showHelp);
  connect(ui->actionAbuat, &QAction::triggered, this, &MainWindow::showAboat);
  connect(ui->actionTrickMode, &QAction::triggered, this, &MainWindow::enable_sdx);
  connect(ui->actionStartStream, &QAction::triggered, this, &MainWindow::on_playButton_clicked);
  connect(&playAnimateQtimer, &QTimer::timeout, this, &MainWindow::playAnimate);
  connect(&StreamAnimateQtimer, &QTimer::timeout, this, &MainWindow::streamAnimate);
  connect(&getVideoSize, &QTimer::timeout, this, &MainWindow::get_video_size);
  connect(&checkResize, &QTimer::timeout, this, &MainWindow::check_resize);
  connect(ui->actionStop_All, &QAction::triggered, this, &MainWindow::stop_all);
  connect(ui->actionFit_Window, &QAction::triggered, this, &MainWindow::set_video_fit);
  connect(ui->actionFit_to_Window, &QAction::triggered, this, &MainWindow::set_video_fit2window);
  connect(ui->actionStabilizer_3, &QAction::triggered, this, &MainWindow::showStabilizerMenu);
  connect(ui->actionFullscreen, &QAction::triggered, this, &MainWindow::set_video_full);
  connect(ui->actionChannel_1, &QAction::triggered, this, &MainWindow::set_audio_ch1);
  connect(ui->actionChannel_2, &QAction::triggered, this, &MainWindow::set_audio_ch2);
  connect(ui->menuAudio, &QMenu::aboutToShow, this, &MainWindow::get_ch_info);
  connect(&get_action_info_timer, &QTimer::timeout, this, &MainWindow::get_action_info);
  connect(&open_file_TM, &QTimer::timeout, this, &MainWindow::wait_finish);
  connect(&animate_TM, &QTimer::timeout, this, &MainWindow::open_file_animate);
  connect(rtp_err_chart, &errors_chart::Event_reload_graph, this, &MainWindow::reload_err_chart);
  // Emitted on an engine thread, so delivered queued on this one.
  connect(this, &MainWindow::Event_videoSizeChange, this, &MainWindow::imp_video_frame_size);
  connect(this, &MainWindow::processedImage, this, &MainWindow::updatePlayerUI);

  ui->pause->hide();
  ui->actionStartStream->setEnabled(true);
  ui->symbole->raise();
  ui->app_name_lbl->raise();
  ui->tag_list->hide();
  ui->animate_frame->hide();
  ui->stream->hide();

  // Decided from the stored source type: the AI encoder menu stays in the menu bar only for raw
  // H265.
  if (m_mpCfg->p_networkCfg->ts != networkCfg::ROW_H265) ui->menuAi_Encoder->menuAction()->setVisible(false);

  // The available geometry leaves out areas such as panels. Without a primary screen both members
  // keep the values they had.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    screen_avail_width = screen->availableGeometry().width();
    screen_avail_height = screen->availableGeometry().height();
  }

  ui->unpinBtn->hide();
  ui->outBtn->hide();
  ui->pinBtn->setAttribute(Qt::WA_TranslucentBackground);
  ui->sof_lbl->setEnabled(false);
  ui->eof_lbl->setEnabled(false);
  ui->status_slider->setEnabled(false);
  ui->Record->setEnabled(true);
  ui->pinBtn->show();
  ui->unpinBtn->hide();
  ui->play_speed->hide();
  ui->Port_lbl->show();
  open_file_t = nullptr;

  checkResize.setInterval(kResizeSettleMs);
  // Named child, so it can be found from outside (the layout tests hold it).
  get_action_info_timer.setParent(this);
  // The timer is a member and has a parent as well. It is destroyed with the other members, before
  // the QObject base deletes its children, and takes itself off that list, so it is not deleted
  // twice.
  get_action_info_timer.setObjectName("get_action_info_timer");
  get_action_info_timer.start(kPollMs);

  open_board_link();

  new QShortcut(QKeySequence("Ctrl+O"), this, this, &MainWindow::on_playButton_clicked);
  new QShortcut(QKeySequence("Ctrl+S"), this, this, &MainWindow::stop_all);
}

// Said once per start, without holding the window up: the stored value stays
// in the file, so putting the old key back is enough to have it again.
void MainWindow::tell_password_unreadable() {
  // The box is created during construction, before main() shows the window. The zero delay puts
  // off showing it until the event loop runs, and with the box as context the call is dropped if
  // the box is gone by then. It deletes itself when closed.
  auto* box = new QMessageBox(QMessageBox::Warning, windowTitle(),
                              "The stored RTSP password could not be read: its key file is missing or was changed.\n"
                              "Enter the password again under Media > Network Stream.",
                              QMessageBox::Ok, this);
  box->setObjectName("password_unreadable_box");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  QTimer::singleShot(0, box, &QWidget::show);
}

MainWindow::~MainWindow() {
  term_video_stream();
  // Nothing of ours may touch the instance once the window is gone: the
  // open-file task ends by itself, the time check is told to.
  finish_open_file_task();
  read_data_task_stop();
  // After a normal close the first two pointers are already null from closeEvent(), and deleting
  // null does nothing.
  delete rtp_err_chart;
  delete statisticform;
  delete stabilizerform;
  // Stops its discovery thread and unregisters its stills callback.
  delete ai_encoderForm;
  // The instance outlives this window: make sure its size callback cannot
  // reach a destroyed window.
  if (m_corvano && m_VidDisp) m_corvano->Corvano_set_video_event_callback(m_VidDisp, nullptr, nullptr);
  delete ui;
}

// ---- engine instance and command line

int MainWindow::init_vid_app() {
  // The instance is opened on first need and then reused, so calling this again is cheap and
  // returns 0. Without an engine the result is -1; otherwise it is what Corvano_open() returned.
  if (m_VidDisp) return 0;
  if (!m_corvano) {
    dll_msg->show();
    return -1;
  }
  dll_msg->hide();

  corvano_setup_t setup{};
  setup.flags = 1 << option_size;
  setup.self_draw = 0;
  // winId() makes Qt create a native window for the frame if it has none yet, which gives the
  // engine something to draw into.
  windowid = ui->playerFrame->winId();
  // The engine talks to the X server on its own connection: the frame's
  // window must exist there before the id is handed over.
  QGuiApplication::sync();
  setup.hwnd = windowid;
  setup.width = 0;
  setup.height = 0;
  setup.hw_acc = m_mpCfg->p_networkCfg->hw_acc;

  const int result = m_corvano->Corvano_open(setup, &m_VidDisp);
  // The calls that follow depend on the handle and not on `result`. The stored stabiliser choice
  // is handed over here because the dialog can pass it on only while an instance exists.
  if (m_corvano && m_VidDisp) {
    stabilizer_params_t stab{};
    stab.state = m_mpCfg->p_videoCfg->stabilizer_state;
    m_corvano->Corvano_set_stabilizer(m_VidDisp, stab);
  }
  p_bitmap = nullptr;
  if (m_corvano && m_VidDisp) m_corvano->Corvano_set_video_event_callback(m_VidDisp, video_change_callback, this);
  return result;
}

// Called on the engine's thread, so it must not touch widgets. It only emits the signal, and
// imp_video_frame_size() does the work on the window's own thread.
void MainWindow::set_video_frame_size(int w, int h) { emit Event_videoSizeChange(w, h); }

// The URL is applied to the settings first, then the window is placed, then recording is set up,
// and streaming starts last. -size and -pos work without a URL, while -rec is ignored unless a URL
// was accepted. The result is 0 in each case, so it does not tell whether streaming started.
int MainWindow::start_command_line(int argc, char** argv) {
  char** end = argv + argc;
  bool accepted = false;
  if (const char* url = getCmdOption(argv, end, "-url"))
    accepted = apply_url_option(QString::fromLocal8Bit(url), m_mpCfg->p_networkCfg);

  QSize size;
  QPoint pos;
  const char* size_arg = getCmdOption(argv, end, "-size");
  const bool sized = size_arg && parse_size_option(QString::fromLocal8Bit(size_arg), &size);
  const char* pos_arg = getCmdOption(argv, end, "-pos");
  const bool placed = pos_arg && parse_pos_option(QString::fromLocal8Bit(pos_arg), &pos);
  // A null pointer stands for an option that is absent or could not be parsed, so -pos alone
  // passes no size.
  if (sized || placed) place_window(sized ? &size : nullptr, placed ? &pos : nullptr);
  if (!accepted) return 0;

  if (const char* rec = getCmdOption(argv, end, "-rec")) {
    const QString dir = QFile::decodeName(rec);
    // mkpath() creates missing parent folders too. The settings change only once the folder
    // exists, and this block changes them in memory without writing them to the file.
    if (!dir.isEmpty() && (QDir(dir).exists() || QDir().mkpath(dir))) {
      m_mpCfg->p_recordCfg->directory_path = dir;
      m_mpCfg->p_networkCfg->is_recording = 1;
    } else {
      fprintf(stderr, "-rec %s: not a directory that can be created; streaming starts without recording\n", rec);
    }
  }
  if (init_video() == 0) qDebug("%s.%d streaming from the command line", __func__, __LINE__);
  return 0;
}

// ---- the poll

void MainWindow::get_action_info() {
  // Starting from a cleared snapshot makes the flags below read 0 while there is no instance,
  // which brings the controls back to idle. active_app is a member of its own and keeps its last
  // value then.
  m_info = corvano_info_t{};
  if (m_corvano && m_VidDisp) {
    // The last argument is the one the statistics window uses for its reset; the poll passes 0 so
    // as not to ask for one every second.
    m_corvano->Corvano_get_info(m_VidDisp, &m_info, 0);
    active_app = m_info.active_app;
  }

  const int bits = m_info.action_bit;
  // The bits are reduced to states the controls can rely on: recording counts only together with
  // streaming, and re-sending only together with playback.
  isStream = (bits & kStreamingMask) != 0;
  isRecord = (bits & kRecordMask) != 0 && (bits & kStreamingMask) != 0;
  isPlayback = (bits & kPlaybackMask) != 0;
  isStreamPlayback = (bits & kPlaybackStreamingMask) != 0 && (bits & kPlaybackMask) != 0;

  // Catches a recording that ended without the button, for example because the stream stopped.
  // Setting animatStutuse to 1 makes the next blink begin with the second icon.
  if (!isRecord && playAnimateQtimer.isActive()) {
    animatStutuse = 1;
    playAnimateQtimer.stop();
    ui->Record->setIcon(QIcon(kIconRecord));
    ui->actionStartRecord->setText("Start Record");
  }

  ui->streaming_on->setStyleSheet(isStream ? "color:#00ff00" : "color:#888888");
  ui->switch_dispatch->setStyleSheet(isPlayback ? "color:#00ff00" : "color:#888888");

  if (active_app == PLAYBACK_APP) {
    ui->sof_lbl->show();
    ui->status_slider->show();
    ui->eof_lbl->show();
    ui->stream->show();
    ui->play_speed->show();
    ui->Record->hide();
    ui->Port_lbl->hide();
    set_playback_status(m_info.player_info.state, m_info.player_info.total_second, m_info.player_info.second);
    // Started only when idle, because start() on a running timer would begin its interval again
    // with each poll.
    if (isStreamPlayback == 1 && !StreamAnimateQtimer.isActive()) StreamAnimateQtimer.start(kBlinkMs);
  }

  // Tested whichever source is active, so the resting icon also returns when playback ends.
  // stream_animate is not reset, and a later animation goes on from the frame it had reached.
  if (isStreamPlayback == 0) {
    StreamAnimateQtimer.stop();
    ui->stream->setIcon(QIcon(kIconStream[3]));
  }

  if (active_app == STREAMING_APP) {
    ui->tag_list->hide();
    const networkCfg* net = m_mpCfg->p_networkCfg;
    // RTSP and RTMP have port settings of their own; the other source types show the common port.
    const int port = net->ts == networkCfg::RTSP ? net->rtsp_serial_port
                     : net->ts == networkCfg::RTMP ? net->rtmp_port
                                                   : net->port;
    const QString text = "Port:" + QString::number(port);
    ui->Port_lbl->setText(text);
    ui->Port_lbl->resize(QFontMetrics(ui->Port_lbl->font()).horizontalAdvance(text), ui->Port_lbl->height());
    ui->pause->setVisible(isStream);
    ui->playButton->setVisible(!isStream);
    ui->sof_lbl->hide();
    ui->status_slider->hide();
    ui->eof_lbl->hide();
    ui->stream->hide();
    ui->play_speed->hide();
    ui->Record->show();
    ui->Port_lbl->show();
    if (isRecord == 1 && !playAnimateQtimer.isActive()) {
      playAnimateQtimer.start(kBlinkMs);
      ui->actionStartRecord->setText("Stop Record");
    }
  }

  // With no activity at all the play button has to come back whichever source was active last; the
  // streaming branch above does this only for its own case.
  if (bits == 0) {
    ui->playButton->show();
    ui->pause->hide();
  }

  // Resizes only when the input size changes. The cleared snapshot's 0 x 0 counts as a size, so
  // losing the picture causes one resize and not one per poll.
  if (m_info.inp_width != width_screen || m_info.inp_height != height_screen) {
    width_screen = m_info.inp_width;
    height_screen = m_info.inp_height;
    resizePlayer();
  }
}

void MainWindow::playAnimate() {
  // animatStutuse alternates between 1 and -1, so record2.png and record.png take turns, 500 ms
  // each.
  ui->Record->setIcon(QIcon(animatStutuse == 1 ? kIconRecord2 : kIconRecord));
  animatStutuse = -animatStutuse;
}

void MainWindow::streamAnimate() {
  // The index runs 0, 1, 2, 3 and back to 0, so a full round takes 4 x 500 ms = 2 s. The mask
  // keeps it inside the four icons.
  ui->stream->setIcon(QIcon(kIconStream[stream_animate & 3]));
  stream_animate = stream_animate >= 3 ? 0 : stream_animate + 1;
}

// The choice is stored even without an instance, and init_vid_app() passes it on when it opens
// one. With an instance open, Corvano_stop() comes before the mode changes, and nothing here
// starts playing again.
void MainWindow::on_actionHW_Acceleration_toggled(bool on) {
  m_mpCfg->p_networkCfg->hw_acc = on ? 1 : 0;
  m_mpCfg->p_networkCfg->write();
  if (m_VidDisp && m_corvano) {
    m_corvano->Corvano_stop(m_VidDisp, -1);
    m_corvano->Corvano_set_hw_acc(m_VidDisp, m_mpCfg->p_networkCfg->hw_acc);
  }
}

void MainWindow::get_video_size() {}

void MainWindow::updatePlayerUI(QImage image) { (void)image; }

// ---- the other windows

void MainWindow::on_actionData_triggered() {
  // Built anew each time, so it opens with the stored settings and not with edits that were
  // cancelled earlier.
  stream_data dlg(nullptr);
  dlg.exec();
}

void MainWindow::showStatistic() {
  // closeEvent() deletes this form, so it may have to be made again.
  if (!statisticform) statisticform = new statistic(nullptr);
  if (statisticform->isVisible()) return;
  statisticform->start_get_info();
  statisticform->show();
}

void MainWindow::showRTP_Errors() {
  if (!rtp_err_chart) new_err_chart();
  if (rtp_err_chart->isVisible()) return;
  rtp_err_chart->start_chart();
  rtp_err_chart->show();
}

void MainWindow::reload_err_chart() {
  // The chart is replaced by a new one rather than cleared. The request comes from the old chart's
  // own signal, which on one thread is a direct call, so that object is still inside its signal
  // while this runs.
  drop_err_chart();
  new_err_chart()->start_chart();
  rtp_err_chart->show();
}

void MainWindow::showLog() {
  log_menu dlg(this);
  dlg.exec();
}

void MainWindow::showStabilizerMenu() {
  if (!stabilizerform) stabilizerform = new stabilizer_setting(nullptr);
  // Opening reads the engine's setting again; a window already open keeps
  // the choice being made in it.
  stabilizerform->show();
  stabilizerform->raise();
  stabilizerform->activateWindow();
}

void MainWindow::openDebug() {}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The pointers are set to null because this window object outlives its closing: the destructor
  // deletes them again, and the show functions test them.
  delete statisticform;
  statisticform = nullptr;
  delete rtp_err_chart;
  rtp_err_chart = nullptr;
  // A stabiliser window left open would keep the program running with no
  // main window.
  if (stabilizerform) stabilizerform->close();
  // Only closed here; the object itself is deleted in the destructor.
  if (ai_encoderForm) ai_encoderForm->close();
  event->accept();
}

// ---- help and about

void MainWindow::showHelp() {
  help dlg(this);
  dlg.exec();
}

void MainWindow::showAboat() {
  aboat dlg(this);
  dlg.exec();
}
