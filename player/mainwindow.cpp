#include "mainwindow.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include <QCloseEvent>
#include <QCursor>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QResizeEvent>
#include <QScreen>
#include <QShortcut>
#include <QUrl>
#include <QWindow>

#include "board/ai_encoder.h"
#include "branding.h"
#include "config/cmdline.h"
#include "config/jsncfg.h"
#include "dialogs/aboat.h"
#include "dialogs/errors_chart.h"
#include "dialogs/help.h"
#include "dialogs/log_menu.h"
#include "dialogs/network_stream.h"
#include "dialogs/stabilizer_setting.h"
#include "dialogs/statistic.h"
#include "dialogs/stream_data.h"
#include "loadlib.h"
#include "socket.h"
#include "sysvolume.h"
#include "ui_mainwindow.h"

LoadLib* corvano = nullptr;
corvano_t* m_corvano = nullptr;
corvano_handle_t m_VidDisp = 0;
corvano_window_t windowid = 0;
Config* m_mpCfg = nullptr;
int option_size = 2;
uint32_t g_log_state = 0;
uint32_t velmora_board = 0;
int tx_soxket = -1;

// Resources live in a static library: pull them in explicitly. Must be
// called from the global namespace.
static void init_player_resources() { Q_INIT_RESOURCE(player); }

namespace {

constexpr int kPlaybackMask = 1 << PLAYBACK_BIT;
constexpr int kPlaybackStreamingMask = 1 << PLAYBACK_STREAMING_BIT;
constexpr int kStreamingMask = 1 << STREAMING_BIT;
constexpr int kRecordMask = 1 << RECORD_BIT;

constexpr int kPollMs = 1000;
constexpr int kBlinkMs = 500;
constexpr int kResizeSettleMs = 1;
constexpr int kLogoSize = 80;
// Opening a recording: one wait-animation step and one look at the
// open-file task's outcome per period.
constexpr int kOpenFileAnimateMs = 200;
constexpr int kOpenFileCheckMs = 100;
constexpr int kWaitSteps = 6;
// A path handed to the engine fits its 200-byte fields.
constexpr int kPathMax = 199;
// The engine's fast speed, used by the "Fast" button.
constexpr int kFastSpeed = PLAYER_SPD_FAST;
// Drops are taken only for recordings of this exact suffix.
constexpr const char* kRecordingSuffix = "ts";

// The board's start/stop-stream command for mux 0: sync, command 43,
// checksum (sum of the other bytes), data length 2, mux, operation.
constexpr unsigned char kBoardResumeStream[6] = {0xA5, 0x2B, 0xD3, 0x02, 0x00, 0x01};
constexpr unsigned char kBoardStopStream[6] = {0xA5, 0x2B, 0xD2, 0x02, 0x00, 0x00};

// Announcement group of uncompressed RTP video senders.
constexpr const char* kSapGroup = "224.2.127.254";

const char* const kIconRecord = ":/new/menuebar/bitmap/record.png";
const char* const kIconRecord2 = ":/new/menuebar/bitmap/record2.png";
const char* const kIconPlay = ":/new/menuebar/bitmap/play.png";
const char* const kIconPause = ":/new/menuebar/bitmap/pause.png";
const char* const kIconStream[4] = {":/new/menuebar/bitmap/stream1.png", ":/new/menuebar/bitmap/stream2.png",
                                    ":/new/menuebar/bitmap/stream3.png", ":/new/menuebar/bitmap/stream.png"};

// "%s:%s@%s" when both credentials are set, else the bare host.
QByteArray with_credentials(const QString& user, const QString& password, const QString& host) {
  if (user.isEmpty() || password.isEmpty()) return host.toLatin1();
  return (user + ":" + password + "@" + host).toLatin1();
}

// Copies at most size - 1 bytes and always terminates.
void copy_text(char* dst, size_t size, const QByteArray& src) {
  const size_t n = qMin(static_cast<size_t>(src.size()), size - 1);
  memcpy(dst, src.constData(), n);
  dst[n] = '\0';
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

QSize fit_video(const QSize& video, const QSize& area) {
  const QSize room(qMax(0, area.width()), qMax(0, area.height()));
  if (video.width() <= 0 || video.height() <= 0) return room;
  return video.scaled(room, Qt::KeepAspectRatio);
}

void video_change_callback(void* context, int32_t width, int32_t height) {
  static_cast<MainWindow*>(context)->set_video_frame_size(width, height);
}

int set_streaming_opertion(int op) {
  if (velmora_board == 0) return 0;
  const unsigned char* cmd = op == 1 ? kBoardResumeStream : kBoardStopStream;
  return Socket_SendTo(tx_soxket, cmd, sizeof kBoardStopStream, velmora_board, kBoardCommandPort) == 6 ? 6 : -1;
}

// ---- construction

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(new Ui::MainWindow) {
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

  m_mpCfg = new Config();
  if (m_corvano)
    dll_msg->hide();
  else
    ui->symbole->hide();
  m_mpCfg->load_cfg();
  m_mpCfg->read_cfg();
  if (m_mpCfg->p_networkCfg->password_unreadable()) tell_password_unreadable();

  // Tool windows of their own, created hidden and shown on demand.
  rtp_err_chart = new errors_chart(nullptr);
  statisticform = new statistic(nullptr);
  stabilizerform = new stabilizer_setting(nullptr);

  ui->actionTrickMode->setChecked(m_mpCfg->p_recordCfg->trick_mode != 0);

  // Moving the slider to the stored value runs its slot, which also turns
  // the sound on: a stored mute is not kept across runs.
  av_volume = m_mpCfg->p_volume->volume_val;
  ui->volume_slider->setRange(0, 100);
  ui->volume_slider->setValue(av_volume);
  set_audio_volume(av_volume);
  ui->volume_btn->setVisible(m_mpCfg->p_volume->volume_on != 0);
  ui->volume_off_btn->setVisible(m_mpCfg->p_volume->volume_on == 0);
  ui->volume_lable->setText(QString::number(av_volume) + "%");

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
  if (m_mpCfg->p_networkCfg->hw_acc) ui->actionHW_Acceleration->setChecked(true);
  centre_logo();
  ui->app_name_lbl->setAlignment(Qt::AlignCenter);

  connect(ui->status_slider, &QSlider::valueChanged, this, &MainWindow::mySliderValueChanged);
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

  if (m_mpCfg->p_networkCfg->ts != networkCfg::ROW_H265) ui->menuAi_Encoder->menuAction()->setVisible(false);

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
  get_action_info_timer.setObjectName("get_action_info_timer");
  get_action_info_timer.start(kPollMs);

  if (!m_mpCfg->p_board_ip->ip.isEmpty()) {
    velmora_board = Socket_Str2Addr(m_mpCfg->p_board_ip->ip.toLatin1().constData());
    if (tx_soxket < 0) tx_soxket = Socket_UDPSocket();
  }

  new QShortcut(QKeySequence("Ctrl+O"), this, this, &MainWindow::on_playButton_clicked);
  new QShortcut(QKeySequence("Ctrl+S"), this, this, &MainWindow::stop_all);
}

// Said once per start, without holding the window up: the stored value stays
// in the file, so putting the old key back is enough to have it again.
void MainWindow::tell_password_unreadable() {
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
  if (m_VidDisp) return 0;
  if (!m_corvano) {
    dll_msg->show();
    return -1;
  }
  dll_msg->hide();

  corvano_setup_t setup{};
  setup.flags = 1 << option_size;
  setup.self_draw = 0;
  windowid = ui->playerFrame->winId();
  // The engine talks to the X server on its own connection: the frame's
  // window must exist there before the id is handed over.
  QGuiApplication::sync();
  setup.hwnd = windowid;
  setup.width = 0;
  setup.height = 0;
  setup.hw_acc = m_mpCfg->p_networkCfg->hw_acc;

  const int result = m_corvano->Corvano_open(setup, &m_VidDisp);
  if (m_corvano && m_VidDisp) {
    stabilizer_params_t stab{};
    stab.state = m_mpCfg->p_videoCfg->stabilizer_state;
    m_corvano->Corvano_set_stabilizer(m_VidDisp, stab);
  }
  p_bitmap = nullptr;
  if (m_corvano && m_VidDisp) m_corvano->Corvano_set_video_event_callback(m_VidDisp, video_change_callback, this);
  return result;
}

void MainWindow::set_video_frame_size(int w, int h) { emit Event_videoSizeChange(w, h); }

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
  if (sized || placed) place_window(sized ? &size : nullptr, placed ? &pos : nullptr);
  if (!accepted) return 0;

  if (const char* rec = getCmdOption(argv, end, "-rec")) {
    const QString dir = QFile::decodeName(rec);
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

// ---- streaming

int MainWindow::init_video() {
  const int opened = init_vid_app();
  if (opened != 0) return opened;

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

  ui->menuAi_Encoder->menuAction()->setVisible(false);
  ui->actionRTP_Errors->setEnabled(false);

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
    default:
      s.protocol = Protocol_PRIVATE;
      break;
  }

  if (net->mode == networkCfg::MULTICAST) s.multicast_addr = Socket_Str2Addr(net->ip.toLatin1().constData());
  if (net->ts == networkCfg::STAN82) s.multicast_addr = net->mode == networkCfg::UNICAST ? 0 : Socket_Str2Addr(kSapGroup);
  s.port = net->port;
  s.delay_frame_ms = net->sync_delay;
  s.reorder_frames = net->reorder_frames;
  s.dropseq_mode = net->handle_errors;
  s.rtp_payload_type = net->rtp_payload_type;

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

  m_corvano->Corvano_set_data_param(m_VidDisp, d);
  m_corvano->Corvano_set_streaming_param(m_VidDisp, s);

  int mask = kStreamingMask;
  if (net->is_recording) {
    record_setup_t rec{};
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
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    QTimer::singleShot(0, box, &QWidget::show);
  }
  m_corvano->Corvano_set_log_bits(m_VidDisp, g_log_state);

  // One time check for the run; later starts leave it running.
  read_data_task_start(m_VidDisp);

  ui->symbole->hide();
  ui->app_name_lbl->hide();
  return 0;
}

void MainWindow::term_video_stream() {
  ui->actionRTP_Errors->setEnabled(false);
  getVideoSize.stop();
  if (m_corvano && m_VidDisp) m_corvano->Corvano_stop(m_VidDisp, kStreamingMask | kRecordMask);
}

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
  rtp_err_chart->disconnect(this);
  rtp_err_chart->deleteLater();
  rtp_err_chart = nullptr;
}

errors_chart* MainWindow::new_err_chart() {
  rtp_err_chart = new errors_chart(nullptr);
  connect(rtp_err_chart, &errors_chart::Event_reload_graph, this, &MainWindow::reload_err_chart);
  return rtp_err_chart;
}

void MainWindow::stop_playback() {
  if (!m_corvano || !m_VidDisp) return;
  ui->animate_frame->hide();
  m_corvano->Corvano_stop(m_VidDisp, kPlaybackMask | kPlaybackStreamingMask);
  set_streaming_opertion(1);
}

void MainWindow::on_stop_clicked() { stop_all(); }

void MainWindow::on_playButton_clicked() {
  if (active_app == PLAYBACK_APP) {
    if (m_info.player_info.state != PLAYRE_STATUS_PAUSING) {
      on_actionOpen_File_triggered();
    } else {
      update_playback(pback_dir, pback_spd);
      ui->symbole->hide();
      ui->app_name_lbl->hide();
    }
  } else if (active_app == STREAMING_APP) {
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
    term_video_stream();
  }
}

// ---- the poll

void MainWindow::get_action_info() {
  m_info = corvano_info_t{};
  if (m_corvano && m_VidDisp) {
    m_corvano->Corvano_get_info(m_VidDisp, &m_info, 0);
    active_app = m_info.active_app;
  }

  const int bits = m_info.action_bit;
  isStream = (bits & kStreamingMask) != 0;
  isRecord = (bits & kRecordMask) != 0 && (bits & kStreamingMask) != 0;
  isPlayback = (bits & kPlaybackMask) != 0;
  isStreamPlayback = (bits & kPlaybackStreamingMask) != 0 && (bits & kPlaybackMask) != 0;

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
    if (isStreamPlayback == 1 && !StreamAnimateQtimer.isActive()) StreamAnimateQtimer.start(kBlinkMs);
  }

  if (isStreamPlayback == 0) {
    StreamAnimateQtimer.stop();
    ui->stream->setIcon(QIcon(kIconStream[3]));
  }

  if (active_app == STREAMING_APP) {
    ui->tag_list->hide();
    const networkCfg* net = m_mpCfg->p_networkCfg;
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

  if (bits == 0) {
    ui->playButton->show();
    ui->pause->hide();
  }

  if (m_info.inp_width != width_screen || m_info.inp_height != height_screen) {
    width_screen = m_info.inp_width;
    height_screen = m_info.inp_height;
    resizePlayer();
  }
}

void MainWindow::playAnimate() {
  ui->Record->setIcon(QIcon(animatStutuse == 1 ? kIconRecord2 : kIconRecord));
  animatStutuse = -animatStutuse;
}

void MainWindow::streamAnimate() {
  ui->stream->setIcon(QIcon(kIconStream[stream_animate & 3]));
  stream_animate = stream_animate >= 3 ? 0 : stream_animate + 1;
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

void MainWindow::on_actionHW_Acceleration_toggled(bool on) {
  m_mpCfg->p_networkCfg->hw_acc = on ? 1 : 0;
  m_mpCfg->p_networkCfg->write();
  if (m_VidDisp && m_corvano) {
    m_corvano->Corvano_stop(m_VidDisp, -1);
    m_corvano->Corvano_set_hw_acc(m_VidDisp, m_mpCfg->p_networkCfg->hw_acc);
  }
}

// ---- recording

// An empty path would name the working directory: it counts as missing.
bool MainWindow::record_dir_exists() const {
  const QString& dir = m_mpCfg->p_recordCfg->directory_path;
  return !dir.isEmpty() && QDir(dir).exists();
}

void MainWindow::on_Record_clicked() {
  if (isRecord == 1) {
    stop_record();
  } else if (isStream) {
    start_record();
  } else if (record_dir_exists()) {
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
  record_setup_t rec{};
  copy_text(rec.directory_path, sizeof rec.directory_path, QFile::encodeName(m_mpCfg->p_recordCfg->directory_path));
  rec.is_trick_mode = m_mpCfg->p_recordCfg->trick_mode;
  rec.file_name = nullptr;  // the engine names the recording
  if (!m_corvano) return;
  m_corvano->Corvano_set_record_param(m_VidDisp, rec);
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

void MainWindow::selectRecordDirectory() {
  const QString chosen = QFileDialog::getExistingDirectory(this, "Save File", "/");
  // Refused now rather than failing at the first recording or playback.
  if (!chosen.isEmpty() && !record_folder_fits(this, chosen)) return;
  dir_path = chosen;
  m_mpCfg->p_recordCfg->directory_path = dir_path;
  m_mpCfg->p_recordCfg->write();
}

// ---- file playback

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

void MainWindow::enable_sdx() {
  m_mpCfg->p_recordCfg->trick_mode = ui->actionTrickMode->isChecked() ? 1 : 0;
  m_mpCfg->p_recordCfg->write();
}

void MainWindow::get_video_size() {}

void MainWindow::updatePlayerUI(QImage image) { (void)image; }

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
  copy_text(setup.file_name, kPathMax + 1, QFile::encodeName(path));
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

// ---- the other windows

void MainWindow::on_actionData_triggered() {
  stream_data dlg(nullptr);
  dlg.exec();
}

void MainWindow::showStatistic() {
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

void MainWindow::showAi_encoder() {
  // Created on first use and kept: discovery runs from then on.
  if (!ai_encoderForm) ai_encoderForm = new Ai_Encoder(nullptr);
  ai_encoderForm->show();
  ai_encoderForm->raise();
}

void MainWindow::openDebug() {}

void MainWindow::closeEvent(QCloseEvent* event) {
  delete statisticform;
  statisticform = nullptr;
  delete rtp_err_chart;
  rtp_err_chart = nullptr;
  // A stabiliser window left open would keep the program running with no
  // main window.
  if (stabilizerform) stabilizerform->close();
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

// ---- layout and video sizing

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

// ---- volume and audio channels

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
    ui->actionChannel_1->setChecked(active == 0);
    ui->actionChannel_2->setChecked(active != 0);
  }
}

void MainWindow::set_audio_ch1() {
  if (!ui->actionChannel_2->isChecked()) return;
  ui->actionChannel_2->setChecked(false);
  if (m_corvano && m_VidDisp) m_corvano->Corvano_set_active_audio_ch(m_VidDisp, 0);
}

void MainWindow::set_audio_ch2() {
  if (!ui->actionChannel_1->isChecked()) return;
  ui->actionChannel_1->setChecked(false);
  if (m_corvano && m_VidDisp) m_corvano->Corvano_set_active_audio_ch(m_VidDisp, 1);
}
