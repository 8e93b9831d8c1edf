/*
 * Escapes the whole text as HTML first, then turns each **x** into bold.
 */
#include "Onboarding/notice_markup.h"

#include <QRegularExpression>

namespace tessal::app {

QString boldMarkup(const QString& fixedText) {
  // The match is lazy, so "**a** and **b**" becomes two bold runs.
  static const QRegularExpression emphasis(QStringLiteral(R"(\*\*(.+?)\*\*)"));
  return fixedText.toHtmlEscaped().replace(emphasis, QStringLiteral("<b>\\1</b>"));
}

}  // namespace tessal::app
