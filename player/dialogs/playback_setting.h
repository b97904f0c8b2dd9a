// The playback dialog ("Playback"): the recording to play, speed and
// direction, re-sending to a network address while playing, and looping.
// "Play" writes the playback settings; the main window starts the playback.
#ifndef PLAYER_DIALOGS_PLAYBACK_SETTING_H
#define PLAYER_DIALOGS_PLAYBACK_SETTING_H

#include <QDialog>
#include <QString>

class QCheckBox;
namespace Ui {
class playback_setting;
}

// "192.168.0.8" -> "192.168.000.008": each dot-separated part padded to
// three characters to fit the address field's input mask.
QString pad_address(const QString& address);

// The address field's text back to plain decimal parts ("010.000.000.001"
// -> "10.0.0.1"). An empty or non-numeric part becomes 0. Returns false
// (and leaves `out` alone) when there are not four parts or one of them is
// above 255.
bool unpad_address(const QString& shown, QString* out);

class playback_setting : public QDialog {
  Q_OBJECT

 public:
  explicit playback_setting(QWidget* parent = nullptr);
  ~playback_setting() override;

 private slots:
  void on_browes_clicked();
  void on_play_clicked();
  void on_cancel_clicked();

 private:
  // Says what is wrong with the input below the streaming group; an empty
  // text hides the notice.
  void tell(const QString& text);

  Ui::playback_setting* ui;
  QCheckBox* display_streaming = nullptr;
};

#endif
