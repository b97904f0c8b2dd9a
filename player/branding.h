// Optional branding files in the working directory: "app_logo.png" replaces
// the built-in logo, "app_name.txt" the application name.
#ifndef PLAYER_BRANDING_H
#define PLAYER_BRANDING_H

#include <QPixmap>
#include <QString>

class QLabel;

struct Branding {
  bool has_logo = false;
  QPixmap logo;
  bool has_name = false;
  QString name;
};

// Reads the files of the working directory. A logo file that is not a
// readable picture leaves the built-in logo in place rather than a blank.
Branding load_branding();

// Puts the branding into a dialog's logo and name labels; without the files
// the labels keep the built-in logo and name.
void apply_branding(QLabel* symbol, QLabel* app_name);

#endif
