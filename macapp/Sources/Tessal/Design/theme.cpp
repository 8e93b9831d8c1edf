#include "Design/theme.h"

#include <QGuiApplication>

#include "Design/font_registration.h"

namespace tessal::app {

QFont Theme::font(qreal size, int weight, qreal letterSpacing) {
  QFont font;
  if (FontRegistration::interAvailable()) {
    font = QFont(QStringLiteral("Inter"));
    // Never heavier than the semibold face: there is no bold one, and a
    // heavier request would be drawn as a synthetic bold.
    if (weight >= QFont::DemiBold) {
      font.setWeight(QFont::DemiBold);
    } else if (weight >= QFont::Medium) {
      font.setWeight(QFont::Medium);
    } else {
      font.setWeight(QFont::Normal);
    }
  } else {
    font = QGuiApplication::font();
    font.setWeight(static_cast<QFont::Weight>(weight));
  }
  font.setPixelSize(qMax(1, qRound(size)));
  if (letterSpacing != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
  return font;
}

}  // namespace tessal::app
