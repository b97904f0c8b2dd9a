#include "dialogs/help.h"

#include "branding.h"
#include "ui_help.h"

help::help(QWidget* parent) : QDialog(parent), ui(new Ui::help) {
  ui->setupUi(this);
  apply_branding(ui->symbol, ui->app_name_lbl);
}

help::~help() { delete ui; }

void help::on_pushButton_clicked() { close(); }
