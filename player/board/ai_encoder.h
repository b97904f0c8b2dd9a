// The "AI Encoder" dialog: the boards heard on the discovery port, Connect
// with a reachability check, and stills from the connected board. Command
// exchanges and the reachability check run off the GUI thread, so the
// window stays responsive while a board does not answer.
#ifndef PLAYER_BOARD_AI_ENCODER_H
#define PLAYER_BOARD_AI_ENCODER_H

#include <QDialog>
#include <QString>
#include <QTimer>

#include <atomic>
#include <memory>
#include <thread>

#include "board/ai_encoder_api.h"
#include "board/board_discovery.h"

namespace Ui {
class Ai_Encoder;
}
class QLabel;
class QTcpSocket;

class Ai_Encoder : public QDialog {
  Q_OBJECT

 public:
  explicit Ai_Encoder(QWidget* parent = nullptr, unsigned short discovery_port = kDiscoveryPort);
  ~Ai_Encoder() override;

  // Called from the engine's stills callback (any thread).
  void set_save_stills_fidback(int success);
  // Whether the discovery list changed since last asked; clears the flag.
  int isUpdateIPList();

  // For tests and odd set-ups: the board's command port, the TCP port of
  // the reachability check and the exchange timing.
  void setCommandPort(int port);
  void setReachPort(int port) { reach_port_ = port; }
  void setExchangeTiming(int attempts, unsigned attempt_ms, unsigned pause_ms);
  unsigned boardIp() const { return board_ip_; }
  bool busy() const { return busy_; }
  QString stills_path;

 signals:
  void Event_updateIPList();
  void Event_saveStillsFidback(int success);

 public slots:
  void updateIPList();
  void save_stills_fidback(int success);

 private slots:
  void on_save_ipButton_clicked();
  void on_brows_PB_clicked();
  void on_save_stills_clicked();

 private:
  enum still_outcome_t { kNoStreaming, kStillRefused, kStillAccepted };
  void reachability_done(const QString& ip, bool reachable);
  void still_done(still_outcome_t outcome);
  void join_worker();

  Ai_encoder_api ai_enc_api;
  Ui::Ai_Encoder* ui;
  board_discovery_t discovery_;
  QLabel* discovery_label_ = nullptr;  // shown when the discovery port can't be bound
  QTimer refresh_;
  QString curr_ip;
  int m_show_first_ip_flag = 1;
  unsigned board_ip_ = 0;
  int reach_port_ = 80;
  QTcpSocket* reach_socket_ = nullptr;
  QTimer reach_timer_;
  std::thread worker_;
  std::atomic<bool> busy_{false};
};

// The engine's stills callback: `param` is the dialog.
void save_stills_fidback_callback(void* param, int success);

#endif
