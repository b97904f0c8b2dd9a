#include "dialogs/log_menu.h"

#include <QListWidgetItem>

#include "mainwindow.h"
#include "ui_log_menu.h"

// Entry i is bit i of the engine's mask; the engine numbers its channels the
// same way.
const char* const CMD_STRING[kLogChannelCount + 1] = {
    "syslog_id_decode_info",   "syslog_id_decode_error",    "syslog_id_parser_info", "syslog_id_display_info",
    "syslog_id_rtp_inp_info",  "syslog_id_rtp_pkt_missing", "syslog_id_rtp_worng_order",
    "syslog_id_fec_pkt_info",  "syslog_id_fec_fixL",        "syslog_id_fec_fixD",    "syslog_id_fec_missing",
    "syslog_id_fec_worng_order", "syslog_id_fec_worng_fec", "syslog_id_log_count",
};

log_menu::log_menu(QWidget* parent) : QDialog(parent), ui(new Ui::log_menu) {
  ui->setupUi(this);
  for (int i = 0; i < kLogChannelCount; ++i) {
    auto* item = new QListWidgetItem(QString::fromLatin1(CMD_STRING[i]).remove("syslog_id_"), ui->log_list_w);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
  }
  for (int i = 0; i < kLogChannelCount; ++i)
    if (g_log_state & (1u << i)) ui->log_list_w->item(i)->setCheckState(Qt::Checked);
}

log_menu::~log_menu() { delete ui; }

uint32_t log_menu::checked_mask() const {
  uint32_t mask = 0;
  for (int i = 0; i < kLogChannelCount; ++i)
    if (ui->log_list_w->item(i)->checkState() == Qt::Checked) mask |= 1u << i;
  return mask;
}

void log_menu::on_checkBox_toggled(bool on) { setAll(on); }

void log_menu::setAll(bool on) {
  // Ticking all only changes the list; clearing takes effect at once.
  if (!on) g_log_state = 0;
  for (int i = 0; i < kLogChannelCount; ++i)
    ui->log_list_w->item(i)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
}

void log_menu::on_update_log_btn_clicked() {
  const uint32_t mask = checked_mask();
  accept();
  g_log_state = mask;
  if (m_corvano && m_VidDisp) m_corvano->Corvano_set_log_bits(m_VidDisp, mask);
}

void log_menu::on_cancle_log_btn_clicked() { reject(); }
