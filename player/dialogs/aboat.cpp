#include "dialogs/aboat.h"

#include "branding.h"
#include "mainwindow.h"
#include "ui_aboat.h"

QString dotted_version(int version) {
  if (version <= 0) return QString();
  const QString digits = QString::number(version);
  QString out;
  for (int i = 0; i < digits.size(); ++i) {
    if (i) out += '.';
    out += digits[i];
  }
  return out;
}

aboat::aboat(QWidget* parent) : QDialog(parent), ui(new Ui::aboat) {
  ui->setupUi(this);
  apply_branding(ui->symbol, ui->app_name_lbl);

  int32_t engine_version = 0;
  if (m_corvano) m_corvano->Corvano_get_dll_ver(&engine_version);
  ui->dll_ver_lbl->setText(QString::asprintf("Dll Version: %s ", qUtf8Printable(dotted_version(engine_version))));
  ui->mp_ver_lbl->setText(QString::asprintf("Version: %s ", qUtf8Printable(dotted_version(kPlayerVersion))));
  ui->built_on_lbl->setText(QString::asprintf("Built on: %s %s", __DATE__, __TIME__));
}

aboat::~aboat() { delete ui; }

void aboat::on_closeBtn_clicked() { close(); }
