/*
 * Offers "Off" and the engine's numbered stabilisers; the list index is itself the stored state,
 * with 0 for off. The constructor must settle the count before updateMenu() builds the list. OK
 * stores the choice and hands it to the engine if there is one, while Cancel leaves the settings
 * alone.
 */
#include "stabilizer_setting.h"

#include "jsncfg.h"
#include "mainwindow.h"
#include "ui_stabilizer_setting.h"

namespace {
constexpr int kDefaultStabilizerCount = 2;
}

stabilizer_setting::stabilizer_setting(QWidget* parent) : QDialog(parent), ui(new Ui::stabilizer_setting) {
  ui->setupUi(this);
  algCount = kDefaultStabilizerCount;
  if (m_corvano && m_VidDisp) algCount = m_corvano->Corvano_get_stabilizer_alg_cnt(m_VidDisp);
  updateMenu();
}

stabilizer_setting::~stabilizer_setting() { delete ui; }

void stabilizer_setting::updateMenu() {
  // Emptying and refilling the box fires on_algCnt_currentIndexChanged(), which overwrites
  // stateSelected, so the stored state is read after the last item is in.
  ui->algCnt->clear();
  ui->algCnt->addItem("Off");
  for (int i = 1; i <= algCount; ++i) ui->algCnt->addItem(QString::number(i));
  // A stored choice beyond the offered ones picks the last; a negative one
  // (only a hand-edited file holds one) picks "Off".
  stateSelected = qBound(0, m_mpCfg->p_videoCfg->stabilizer_state, qMax(0, algCount));
  ui->algCnt->setCurrentIndex(stateSelected);
}

void stabilizer_setting::on_algCnt_currentIndexChanged(int index) { stateSelected = index; }

void stabilizer_setting::on_okBtn_clicked() {
  m_mpCfg->p_videoCfg->stabilizer_state = stateSelected;
  m_mpCfg->p_videoCfg->write();
  if (m_corvano && m_VidDisp) {
    stabilizer_params_t params{};
    params.state = stateSelected;
    m_corvano->Corvano_set_stabilizer(m_VidDisp, params);
  }
  close();
}

void stabilizer_setting::on_cancleBtn_clicked() { close(); }
