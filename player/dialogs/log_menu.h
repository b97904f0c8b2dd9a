// The log channel dialog: which of the engine's diagnostic channels write
// log files. The mask lives in g_log_state for the run only.
#ifndef PLAYER_DIALOGS_LOG_MENU_H
#define PLAYER_DIALOGS_LOG_MENU_H

#include <stdint.h>

#include <QDialog>

namespace Ui {
class log_menu;
}

// The engine's log channel identifiers in bit order, then the count marker.
constexpr int kLogChannelCount = 13;
extern const char* const CMD_STRING[kLogChannelCount + 1];

class log_menu : public QDialog {
  Q_OBJECT

 public:
  explicit log_menu(QWidget* parent = nullptr);
  ~log_menu() override;

  // The mask of the ticked entries (bit i for entry i).
  uint32_t checked_mask() const;

 public slots:
  void setAll(bool on);

 private slots:
  void on_checkBox_toggled(bool on);
  void on_update_log_btn_clicked();
  void on_cancle_log_btn_clicked();

 private:
  Ui::log_menu* ui;
};

#endif
