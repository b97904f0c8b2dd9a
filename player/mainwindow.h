// The player's main window: the video frame the engine draws into, the
// control bar, the menus, and the one-second poll that keeps them in step
// with the engine.
// One class, its members defined across files by the controls they drive:
// mainwindow.cpp (construction, the poll, the tool windows),
// mainwindow_stream.cpp (streaming and recording), mainwindow_playback.cpp,
// mainwindow_board.cpp (the encoder board), mainwindow_layout.cpp (sizes and
// places) and mainwindow_audio.cpp (volume and channels).
#ifndef PLAYER_MAINWINDOW_H
#define PLAYER_MAINWINDOW_H

#include <stdint.h>

#include <QImage>
#include <QList>
#include <QMainWindow>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QTimer>

#include "corvanoapi.h"
#include "oslite.h"

namespace Ui {
class MainWindow;
}
class Config;
class LoadLib;
class QLabel;
class errors_chart;
class statistic;
class stabilizer_setting;
// The encoder-board dialog, added with board discovery; null until then.
class Ai_Encoder;

// Player-wide state shared by the main window and its dialogs.
extern LoadLib* corvano;           // the loaded engine library, never deleted
extern corvano_t* m_corvano;       // the engine's table; null: engine missing
extern corvano_handle_t m_VidDisp; // the one engine instance; 0 until opened
extern corvano_window_t windowid;  // X11 window of the video frame
extern Config* m_mpCfg;            // the settings, one for the run
extern int option_size;            // engine open flags are 1 << option_size
extern uint32_t g_log_state;       // engine log channels
extern uint32_t velmora_board;     // encoder board address, 0: none
extern int tx_soxket;              // socket towards the board

// Engine thread -> GUI thread: the decoded picture size changed.
void video_change_callback(void* context, int32_t width, int32_t height);

// Tells the encoder board to stop (op 0) or resume (op 1) its own stream
// while a recording is re-sent. 6 on success, 0 without a board, -1 on a
// failed send.
int set_streaming_opertion(int op);

// The open-file task: starts the playback actions in the mask its parameter
// carries and records how that went for the window's completion check.
enum { OPEN_FILE_IDLE = 0, OPEN_FILE_OPENING, OPEN_FILE_FINISHED, OPEN_FILE_FAILED };
void* open_file_task(void* flags);
int open_file_outcome();

// A dropped file is taken when its complete suffix is exactly "ts".
bool accepts_dropped_name(const QString& local_file);
// Whether a recording folder leaves room for the recording's and its
// index's names within the engine's path limit; tells the user when not.
bool record_folder_fits(QWidget* parent, const QString& dir);

// Largest size of `video`'s shape inside `area`; an empty video size gives
// the whole area.
QSize fit_video(const QSize& video, const QSize& area);

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  int start_command_line(int argc, char** argv);
  // Sizes and places the window from the command line, held to the screen.
  void place_window(const QSize* size, const QPoint* pos);
  int init_vid_app();
  int init_video();
  void term_video_stream();
  void play_file(playback_setup_t* setup);
  // The playback record the settings section describes; the mask to
  // start it with (playback, plus re-sending when asked).
  playback_setup_t playback_from_settings(int* mask);
  // Called on an engine thread; only emits Event_videoSizeChange.
  void set_video_frame_size(int w, int h);

  // Window state, read by the poll and the layout (and by the tests).
  corvano_info_t m_info{};
  int active_app = 0;
  int isStream = 0;
  int isRecord = 0;
  int isPlayback = 0;
  int isStreamPlayback = 0;
  int animatStutuse = 1;
  int stream_animate = 0;
  int pback_dir = 0;
  int pback_spd = 0;
  int pback_loop = 0;  // the playback's loop setting, kept by speed and pause changes
  int width_screen = 720;
  int height_screen = 576;
  int isOut = 1;
  int av_volume = 0;
  QString dir_path;
  QSize resize_param;
  int screen_avail_width = 0;
  int screen_avail_height = 0;

 signals:
  void Event_videoSizeChange(int w, int h);
  void processedImage(QImage image);

 public slots:
  // Poll and streaming.
  void get_action_info();
  void stop_all();
  void stop_playback();
  void on_stop_clicked();
  void on_pause_clicked();
  void on_playButton_clicked();
  void playAnimate();
  void streamAnimate();

  // Recording, playback and the other windows.
  void on_Record_clicked();
  void start_record();
  void stop_record();
  void setNetworkStream();
  void selectRecordDirectory();
  void update_playback(int dir, int speed);
  void on_forward_playback_clicked();
  void on_fast_playback_clicked();
  void on_forward_playback_2_clicked();
  void mySliderValueChanged(int value);
  void set_playback_status(int state, int total_sec, int cur_sec);
  void on_stream_clicked();
  void on_switch_dispatch_clicked();
  void on_actionSwitch_Dispuch_triggered();
  void on_actionHW_Acceleration_toggled(bool on);
  void on_actionOpen_File_triggered();
  void on_tag_playback_clicked();
  void on_tagin_list_clicked();
  void on_tag_list_clicked();
  void on_actionData_triggered();
  void showStatistic();
  void showRTP_Errors();
  void reload_err_chart();
  void showLog();
  void showHelp();
  void showAboat();
  void showStabilizerMenu();
  void showAi_encoder();
  void openDebug();
  void enable_sdx();
  void wait_finish();
  void open_file_animate();
  void get_video_size();
  void updatePlayerUI(QImage image);

  // Layout, sizing and audio.
  void resizePlayer();
  void resize_display_menu();
  void imp_video_frame_size(int w, int h);
  void check_resize();
  void set_video_fit();
  void set_video_fit2window();
  void set_video_full();
  void setSizeFromWindow();
  void setSizeFromVideo();
  void on_inBtn_clicked();
  void on_outBtn_clicked();
  void on_pinBtn_clicked();
  void on_unpinBtn_clicked();
  void on_volume_btn_clicked();
  void on_volume_off_btn_clicked();
  void on_volume_slider_valueChanged(int value);
  void get_ch_info();
  void set_audio_ch1();
  void set_audio_ch2();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  // Height of the control bar while it is shown, 0 while it is hidden.
  int bar_height() const;
  bool record_dir_exists() const;
  // Starts the open-file task with `mask`, the wait animation and the
  // completion check.
  void start_open_file_task(int mask);
  // Joins a finished (or finishing) open-file task.
  void finish_open_file_task();
  QList<QLabel*> wait_labels() const;
  errors_chart* new_err_chart();
  void drop_err_chart();
  // Puts the logo and the name in the middle of the video frame.
  void centre_logo();
  void set_stay_on_top(bool on);
  // A notice that the stored RTSP password must be entered again.
  void tell_password_unreadable();
  // Addresses the encoder board of the settings, if one is set, for the
  // stop and resume of its own stream.
  void open_board_link();

  Ui::MainWindow* ui;
  QPixmap pixmap;
  QTimer animate_TM;
  QTimer open_file_TM;
  QTimer playAnimateQtimer;
  QTimer StreamAnimateQtimer;
  QTimer get_action_info_timer;
  QTimer getVideoSize;
  QTimer checkResize;
  QLabel* dll_msg = nullptr;
  errors_chart* rtp_err_chart = nullptr;
  statistic* statisticform = nullptr;
  stabilizer_setting* stabilizerform = nullptr;
  Ai_Encoder* ai_encoderForm = nullptr;
  OS_Task_t open_file_t = nullptr;
  uint8_t* p_bitmap = nullptr;
  int wait_step = 0;
};

#endif
