// "About": the player's and the engine's versions and the build date.
#ifndef PLAYER_DIALOGS_ABOAT_H
#define PLAYER_DIALOGS_ABOAT_H

#include <QDialog>
#include <QString>

namespace Ui {
class aboat;
}

// The player's own version number.
constexpr int kPlayerVersion = 255;

// The decimal digits of `version` joined by dots: 260368 gives
// "2.6.0.3.6.8"; 0 (no engine) gives an empty text.
QString dotted_version(int version);

class aboat : public QDialog {
  Q_OBJECT

 public:
  explicit aboat(QWidget* parent = nullptr);
  ~aboat() override;

 private slots:
  void on_closeBtn_clicked();

 private:
  Ui::aboat* ui;
};

#endif
