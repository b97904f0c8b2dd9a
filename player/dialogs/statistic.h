// The statistics window: the engine's figures for the live stream and for
// the file playback side by side, refreshed twice a second.
#ifndef PLAYER_DIALOGS_STATISTIC_H
#define PLAYER_DIALOGS_STATISTIC_H

#include <QDialog>
#include <QString>
#include <QTimer>

#include "corvanoapi.h"

namespace Ui {
class statistic;
}

// Last snapshots taken while the live stream / the playback was shown.
extern corvano_info_t streming_info;
extern corvano_info_t pb_info;

// Texts of the engine's numbers; an empty text leaves the label as it is.
QString protocol_text(int protocol, bool with_raw_h265);
QString video_codec_text(int codec_id);
QString audio_codec_text(int codec_id);

class statistic : public QDialog {
  Q_OBJECT

 public:
  explicit statistic(QWidget* parent = nullptr);
  ~statistic() override;

  // Restarts the refresh (the main window calls it when it shows us).
  void start_get_info();

  corvano_info_t p_info{};
  int my_reset = 0;

 public slots:
  void get_info();

 private slots:
  void on_closeBtn_clicked();
  void on_resetStatisticBtn_clicked();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void show_streaming(int active_audio);
  void show_playback();

  Ui::statistic* ui;
  QTimer refresh_;
};

#endif
