// "Help": a short getting-started text under the player's logo and name.
#ifndef PLAYER_DIALOGS_HELP_H
#define PLAYER_DIALOGS_HELP_H

#include <QDialog>

namespace Ui {
class help;
}

class help : public QDialog {
  Q_OBJECT

 public:
  explicit help(QWidget* parent = nullptr);
  ~help() override;

 private slots:
  void on_pushButton_clicked();

 private:
  Ui::help* ui;
};

#endif
