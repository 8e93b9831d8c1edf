#pragma once
// The set-up notices' emphasis for their fixed texts: the text escaped
// whole, then each "**x**" turned into bold, as rich text. A text that
// came from state (an error message, a name) is never passed here: it is
// shown as plain text, so nothing it holds becomes markup.

#include <QString>

namespace tessal::app {

QString boldMarkup(const QString& fixedText);

}  // namespace tessal::app
