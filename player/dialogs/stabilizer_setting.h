// The stabiliser settings dialog: video stabiliser off or one of the
// engine's stabilisers, stored in the video settings and handed to the
// engine (which applies it when its display next starts).
#ifndef PLAYER_DIALOGS_STABILIZER_SETTING_H
#define PLAYER_DIALOGS_STABILIZER_SETTING_H

#include <QDialog>

class QShowEvent;

namespace Ui {
class stabilizer_setting;
}

class stabilizer_setting : public QDialog {
  Q_OBJECT

 public:
  explicit stabilizer_setting(QWidget* parent = nullptr);
  ~stabilizer_setting() override;

  // Reads the engine's stabiliser count, then fills the choice.
  void refresh();
  // Refills the choice: "Off", then 1 to algCount; selects the engine's
  // current one (the stored one without an engine instance).
  void updateMenu();

  int algCount = 2;
  int stateSelected = 0;

 protected:
  void showEvent(QShowEvent* event) override;

 private slots:
  void on_algCnt_currentIndexChanged(int index);
  void on_okBtn_clicked();
  void on_cancleBtn_clicked();

 private:
  Ui::stabilizer_setting* ui;
};

#endif
