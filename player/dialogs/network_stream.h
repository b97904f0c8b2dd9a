// The network stream dialog: what the player receives (stream kind,
// addresses, server and credentials, recording, RTP and board options).
// It edits the settings in memory and writes them on "Play".
#ifndef PLAYER_DIALOGS_NETWORK_STREAM_H
#define PLAYER_DIALOGS_NETWORK_STREAM_H

#include <QDialog>
#include <QList>

namespace Ui {
class network_stream;
}

// 0 when the RTSP/RTMP user name and password can go into a URL as they
// are, -1 when either holds a blank, "+", "&" or "#". Empty texts pass.
int rtspUserPassword_validity_check(const char* user, const char* password);

class network_stream : public QDialog {
  Q_OBJECT

 public:
  explicit network_stream(QWidget* parent = nullptr);
  ~network_stream() override;

 private slots:
  void on_playNetwork_clicked();
  void on_cancelNetwork_clicked();
  void on_multicastRD_clicked(bool checked);
  void on_unicasRd_clicked();
  void on_rtspRD_toggled(bool on);
  void on_rtpRD_toggled(bool on);
  void on_rtmpRD_toggled(bool on);
  void on_rowRD_toggled(bool on);
  void on_stan82_RD_toggled(bool on);
  void on_record_browes_clicked();
  void on_brows_background_clicked();
  void on_showPassword_cb_stateChanged();

 private:
  QList<QWidget*> address_group() const;
  QList<QWidget*> server_group() const;
  QList<QWidget*> rtp_group() const;
  QList<QWidget*> board_group() const;
  // Shows the address group again with the stored unicast/multicast choice.
  void restore_address_group();
  void check_payload_radio(int payload_type);
  // Stores the credentials when they pass the check; the stored ones stay
  // otherwise.
  void store_credentials();

  Ui::network_stream* ui;
};

#endif
