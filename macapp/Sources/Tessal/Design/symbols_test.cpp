/*
 * Keeps the QML sources and the symbol table in step. Every symbol named in a QML file must appear
 * in `Design/symbols.txt`, and every table entry must resolve to an icon file. The tests also
 * check that names outside the symbol pattern resolve to nothing, and that a drawn icon really
 * carries its tint.
 */
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include "Design/symbol_icon.h"
#include "tests/support/app/qml_window.h"

namespace tessal::app {
namespace {

QSet<QString> mappedSymbols() {
  // The source directory is a compile-time definition, so the table is read from the source tree.
  QFile table(TESSAL_APP_SOURCE_DIR "/Design/symbols.txt");
  EXPECT_TRUE(table.open(QIODevice::ReadOnly));
  QSet<QString> names;
  for (const QString& line : QString::fromUtf8(table.readAll()).split('\n')) {
    if (line.isEmpty() || line.startsWith('#')) continue;
    // Blank lines and lines starting with '#' are skipped. The symbol is each line's first
    // space-separated word.
    names.insert(line.section(' ', 0, 0));
  }
  return names;
}

// A symbol shows as a property whose name ends in "symbol" (symbol:,
// checkmarkSymbol:) or as a SymbolIcon's name.
TEST(SymbolsTest, EverySymbolNamedInTheQmlSourcesHasAnIcon) {
  const QSet<QString> mapped = mappedSymbols();
  ASSERT_GT(mapped.size(), 40);
  // The pattern matches a quoted string after any property ending in "symbol" or "Symbol", or
  // after `name:`. Every quoted `name:` value in the QML sources is therefore taken as a symbol.
  const QRegularExpression use(R"(\b(?:\w*[sS]ymbol|name)\s*:\s*"([^"]+)\")");
  QDirIterator files(TESSAL_APP_SOURCE_DIR, {"*.qml"}, QDir::Files, QDirIterator::Subdirectories);
  int uses = 0;
  while (files.hasNext()) {
    const QString path = files.next();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    auto matches = use.globalMatch(QString::fromUtf8(file.readAll()));
    while (matches.hasNext()) {
      const QString symbol = matches.next().captured(1);
      ++uses;
      EXPECT_TRUE(mapped.contains(symbol)) << symbol.toStdString() << " in " << path.toStdString();
    }
  }
  // More than three matches shows the pattern found real uses, so passing can't come from matching
  // nothing.
  EXPECT_GT(uses, 3);
  for (const QString& symbol : mapped) {
    SymbolIcon icon;
    // Each table entry must exist as an SVG in the icon folder that is in effect for the test.
    icon.setName(symbol);
    EXPECT_TRUE(icon.resolved()) << symbol.toStdString();
  }
}

TEST(SymbolsTest, NamesThatAreNoSymbolResolveToNothing) {
  // These names fail for different reasons: emptiness, no file, a leading dot, a '/', and a
  // capital.
  for (const char* name : {"", "no.such.symbol", "../fonts/Inter-Regular", "/etc/passwd", "Checkmark"}) {
    SymbolIcon icon;
    icon.setName(name);
    EXPECT_FALSE(icon.resolved()) << name;
  }
}

TEST(SymbolsTest, IconIsTintedOnTheProcessor) {
  testing::QmlWindow window(testing::galleryFile("KitGallery.qml"));
  ASSERT_TRUE(window.errors().isEmpty()) << window.errors().toStdString();
  window.grab("symbols");
  QQuickItem* icon = window.item("symbolSeal");
  ASSERT_NE(icon, nullptr);
  int tinted = 0;
  for (int x = 0; x < icon->width(); ++x) {
    for (int y = 0; y < icon->height(); ++y) {
      // Only pixels exactly matching the gallery's tint are counted. Anti-aliased edges don't
      // count, so more than 20 exact pixels means the body of the icon was recoloured.
      if (window.pixel(icon, QPointF(x, y)) == QColor(40, 167, 69)) ++tinted;
    }
  }
  EXPECT_GT(tinted, 20);
}

}  // namespace
}  // namespace tessal::app
