/*
 * Runs a background task that asks the engine for a data packet, finds the KLV time stamp in it
 * and publishes how far it lies from the packet's time. It also holds the dialog that edits the
 * stored data output settings, which does not touch the task. One mutex guards the run flag and
 * the task handle, while the result is atomic and can be read without the lock.
 */
#include "dialogs/stream_data.h"

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <QFileDialog>

#include "config/jsncfg.h"
#include "klv_time.h"
#include "mainwindow.h"
#include "oslite.h"
#include "ui_stream_data.h"

namespace {

// The engine copies at most 10240 bytes; the rest is slack.
constexpr int kPacketBufferSize = 10252;
constexpr int kCheckPeriodMs = 1000;
constexpr int kNoDiff = 65535;

std::atomic<int> diff_ms{kNoDiff};

// The task's run flag and the sleep it is woken from.
std::mutex task_lock;
std::condition_variable task_wake;
bool task_run = false;
OS_Task_t read_task = nullptr;
// The table the task calls, taken when it starts.
const corvano_t* task_engine = nullptr;

}  // namespace

// Keeps the last measured value when later packets carry no stamp and after the task has stopped.
int sla_api_get_ms_diff() { return diff_ms.load(); }

void* corvano_read_data(void* handle) {
  const corvano_handle_t h = reinterpret_cast<corvano_handle_t>(handle);
  static_assert(kPacketBufferSize >= 10240, "the engine copies up to 10240 bytes");
  uint8_t buffer[kPacketBufferSize];
  memset(buffer, 0, sizeof buffer);
  int64_t time_ms = 0;

  std::unique_lock<std::mutex> lk(task_lock);
  while (task_run) {
    // The engine call and the parsing run unlocked, so starting, stopping and asking for the state
    // need not wait for them.
    lk.unlock();
    const corvano_t* engine = task_engine;
    int size = engine ? engine->Corvano_read_data(h, buffer, &time_ms) : 0;
    // Keeps the parser inside the buffer. A size of 0 or less fails its 16-byte key check, so
    // bytes left from an earlier packet are not parsed again.
    if (size > kPacketBufferSize) size = kPacketBufferSize;
    int64_t stamp = 0;
    if (klv_precision_time(buffer, size, &stamp)) {
      qDebug("frame_time=%lld", static_cast<long long>(stamp));
      // A stamp of 5000250 us with a packet time of 4900 ms gives 5000 - 4900 = 100.
      diff_ms = klv_time_diff_ms(stamp, time_ms);
    }
    lk.lock();
    // The flag is tested before sleeping as well as on waking, so a stop made during the engine
    // call is not missed.
    task_wake.wait_for(lk, std::chrono::milliseconds(kCheckPeriodMs), [] { return !task_run; });
  }
  return nullptr;
}

// The lock is held across the creation, so the new task cannot test the flag before its handle is
// stored. After a failed creation the handle is still null and a later call may try again.
bool read_data_task_start(corvano_handle_t handle) {
  std::lock_guard<std::mutex> lk(task_lock);
  if (read_task || !m_corvano) return false;
  task_engine = m_corvano;
  task_run = true;
  read_task = OS_TaskCreate(4096, "resd_dsta", corvano_read_data, 0, reinterpret_cast<void*>(handle));
  if (!read_task) task_run = false;
  return read_task != nullptr;
}

void read_data_task_stop() {
  OS_Task_t task;
  {
    std::lock_guard<std::mutex> lk(task_lock);
    task = read_task;
    read_task = nullptr;
    task_run = false;
  }
  // Done after the lock is released, because the task needs it to see the cleared flag and return.
  task_wake.notify_all();
  OS_TaskDelete(task);
}

bool read_data_task_running() {
  std::lock_guard<std::mutex> lk(task_lock);
  return read_task != nullptr;
}

stream_data::stream_data(QWidget* parent) : QDialog(parent), ui(new Ui::stream_data) {
  setWindowTitle("Stream Data");
  ui->setupUi(this);
  const stream_data_save* ds = m_mpCfg->p_stream_data;
  ui->data_file_enable->setChecked(ds->is_save_by_file != 0);
  ui->data_eth_enable->setChecked(ds->is_send_by_eth != 0);
  ui->data_eth_ip->setText(ds->ip);
  ui->data_eth_port->setText(QString::number(ds->port));
  ui->data_file_name->setText(ds->file_name);
}

stream_data::~stream_data() { delete ui; }

void stream_data::on_data_btowes_clicked() {
  ui->data_file_name->setText(QFileDialog::getSaveFileName(this, "Open Image", "/home/data", "Binary File (*.bin)"));
}

void stream_data::on_save_data_param_clicked() {
  stream_data_save* ds = m_mpCfg->p_stream_data;
  ds->is_save_by_file = ui->data_file_enable->isChecked() ? 1 : 0;
  ds->is_send_by_eth = ui->data_eth_enable->isChecked() ? 1 : 0;
  ds->ip = QString::fromLatin1(ui->data_eth_ip->text().toLatin1());
  // Text that is not a number is stored as port 0.
  ds->port = ui->data_eth_port->text().toInt();
  ds->file_name = ui->data_file_name->text();
  ds->write();
  accept();
}

void stream_data::on_data_cancel_clicked() { reject(); }
