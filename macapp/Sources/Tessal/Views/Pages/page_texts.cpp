/*
 * Fills one translatable address-count text, adding the plural ending to every count except 1, so
 * that 0 and 2 both read as plural.
 */
#include "Views/Pages/page_texts.h"

#include "Core/user_text.h"

namespace tessal::app {

QString addressesBoundText(int count) {
  return userText("%1 address%2 bound").arg(QString::number(count), count == 1 ? QString() : QStringLiteral("es"));
}

}  // namespace tessal::app
