/*
 * Looks for the optional logo and name files and puts what was found on two labels. The has_ flags
 * decide which label is touched, and the files are read afresh on each apply_branding call.
 */
#include "branding.h"

#include <QFile>
#include <QLabel>

Branding load_branding() {
  Branding b;
  if (QFile::exists("app_logo.png")) {
    QPixmap logo("app_logo.png");
    if (logo.isNull()) {
      qDebug("%s.%d app_logo.png is not a readable picture; the built-in logo stays", __func__, __LINE__);
    } else {
      b.has_logo = true;
      b.logo = logo;
    }
  }
  QFile name("app_name.txt");
  if (name.open(QIODevice::ReadOnly)) {
    b.has_name = true;
    b.name = QString::fromUtf8(name.readAll());
  }
  return b;
}

void apply_branding(QLabel* symbol, QLabel* app_name) {
  const Branding brand = load_branding();
  if (brand.has_logo) {
    // The picture is scaled to the size the label has now, so the label should be laid out before
    // this call.
    symbol->setPixmap(brand.logo.scaled(symbol->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    symbol->setStyleSheet("");
  }
  if (brand.has_name) app_name->setText(brand.name);
}
