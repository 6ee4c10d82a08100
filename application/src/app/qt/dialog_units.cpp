#include "app/qt/dialog_units.h"

#include <QFontMetrics>

namespace halvorn {

DialogUnits::DialogUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  // Average width over the 52 letters, rounded, as the dialog manager measures it.
  const int letters = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  base_x_ = (letters / 26 + 1) / 2;
  base_y_ = metrics.height();
}

QFont DialogFont() {
  QFont font(QStringLiteral("MS Sans Serif"));
  font.setPointSize(8);
  font.setStyleHint(QFont::SansSerif);
  return font;
}

}  // namespace halvorn
