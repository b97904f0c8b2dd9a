#include "dialogs/stabilizer_setting.h"

#include "config/jsncfg.h"
#include "mainwindow.h"
#include "ui_stabilizer_setting.h"

namespace {
constexpr int kDefaultStabilizerCount = 2;
}

stabilizer_setting::stabilizer_setting(QWidget* parent) : QDialog(parent), ui(new Ui::stabilizer_setting) {
  ui->setupUi(this);
  refresh();
}

stabilizer_setting::~stabilizer_setting() { delete ui; }

// The window is made once and kept, while the engine instance may come
// later: what it offers and shows is read again every time it opens, so a
// choice left by Cancel is not shown as if it were taken.
void stabilizer_setting::showEvent(QShowEvent* event) {
  refresh();
  QDialog::showEvent(event);
}

void stabilizer_setting::refresh() {
  algCount = kDefaultStabilizerCount;
  if (m_corvano && m_VidDisp) {
    const int engine_count = m_corvano->Corvano_get_stabilizer_alg_cnt(m_VidDisp);
    if (engine_count >= 0) algCount = engine_count;
  }
  updateMenu();
}

void stabilizer_setting::updateMenu() {
  ui->algCnt->clear();
  ui->algCnt->addItem("Off");
  for (int i = 1; i <= algCount; ++i) ui->algCnt->addItem(QString::number(i));
  // What the engine uses where there is one; the stored choice otherwise
  // (the engine takes it when it is opened).
  int state = m_mpCfg->p_videoCfg->stabilizer_state;
  stabilizer_params_t engine{};
  if (m_corvano && m_VidDisp && m_corvano->Corvano_get_stabilizer(m_VidDisp, &engine) == 0) state = engine.state;
  // A choice beyond the offered ones picks the last; a negative one (only a
  // hand-edited file holds one) picks "Off".
  stateSelected = qBound(0, state, qMax(0, algCount));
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
