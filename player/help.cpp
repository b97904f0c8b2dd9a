/*
 * Shows the help dialog, replacing the form's symbol and program name with the branding's logo and
 * name where the branding has them.
 */
#include "help.h"

#include "branding.h"
#include "ui_help.h"

help::help(QWidget* parent) : QDialog(parent), ui(new Ui::help) {
  ui->setupUi(this);
  const Branding brand = load_branding();
  if (brand.has_logo) {
    ui->symbol->setPixmap(brand.logo.scaled(ui->symbol->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    ui->symbol->setStyleSheet("");
  }
  if (brand.has_name) ui->app_name_lbl->setText(brand.name);
}

help::~help() { delete ui; }

void help::on_pushButton_clicked() { close(); }
