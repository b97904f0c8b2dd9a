// The data output dialog (where the stream's data packets go: a UDP
// destination and/or a file) and the metadata time check that measures how
// far the KLV time stamps are from the packets' time.
#ifndef PLAYER_DIALOGS_STREAM_DATA_H
#define PLAYER_DIALOGS_STREAM_DATA_H

#include <QDialog>

#include "corvanoapi.h"

namespace Ui {
class stream_data;
}

class stream_data : public QDialog {
  Q_OBJECT

 public:
  explicit stream_data(QWidget* parent = nullptr);
  ~stream_data() override;

 private slots:
  void on_data_btowes_clicked();
  void on_save_data_param_clicked();
  void on_data_cancel_clicked();

 private:
  Ui::stream_data* ui;
};

// Task body of the metadata time check: once a second, the engine's latest
// data packet; `handle` is the engine instance. Runs until
// read_data_task_stop().
void* corvano_read_data(void* handle);

// Starts the time check on `handle` unless it runs already; true when this
// call started it.
bool read_data_task_start(corvano_handle_t handle);
// Ends the time check (the player does so when its window goes away, before
// the instance may be closed).
void read_data_task_stop();
bool read_data_task_running();

// The last measured difference in milliseconds, 65535 until one is measured.
int sla_api_get_ms_diff();

#endif
