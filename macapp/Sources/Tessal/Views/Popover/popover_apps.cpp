/*
 * Orders app instances for the popover by health group, then by normalised short name. shown cuts
 * that order to kShownApps, so errors reach the first rows before the cut. tileLetter picks a
 * whole grapheme.
 */
#include "Views/Popover/popover_apps.h"

#include <QTextBoundaryFinder>
#include <algorithm>
#include <string>
#include <vector>

namespace tessal::app {

namespace {

// Error ranks 0 and settingUp 1; anything else, a missing health included, ranks 2.
int group(const QVariantMap& instance) {
  const QString health = instance.value("health").toString();
  if (health == QLatin1String("error")) return 0;
  if (health == QLatin1String("settingUp")) return 1;
  return 2;
}

// UTF-8 bytes sort as their scalar values do; UTF-16 units would put
// characters beyond U+FFFF before U+E000…U+FFFF.
std::string sortKey(const QVariantMap& instance) {
  // NFC makes a composed and a decomposed "é" the same key.
  return instance.value("shortName").toString().normalized(QString::NormalizationForm_C).toStdString();
}

}  // namespace

QVariantList PopoverApps::ordered(const QVariantList& instances) {
  struct Entry {
    int group;
    std::string key;
    QVariant instance;
  };
  std::vector<Entry> entries;
  entries.reserve(instances.size());
  for (const QVariant& instance : instances) {
    const QVariantMap fields = instance.toMap();
    entries.push_back({group(fields), sortKey(fields), instance});
  }
  // stable_sort keeps the input order for an equal group and key; that is how equal names keep the
  // cloud's order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.group != b.group ? a.group < b.group : a.key < b.key;
  });
  QVariantList out;
  out.reserve(instances.size());
  for (Entry& entry : entries) out.push_back(std::move(entry.instance));
  return out;
}

QVariantList PopoverApps::shown(const QVariantList& instances) { return ordered(instances).mid(0, kShownApps); }

// Clamped at 0, so up to six instances hide nothing.
int PopoverApps::hiddenCount(int instanceCount) { return std::max(0, instanceCount - kShownApps); }

QString PopoverApps::tileLetter(const QString& name) {
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, name);
  // The end of the first grapheme boundary; a non-positive end, as for an empty name, gives an
  // empty letter. toUpper may lengthen it, e.g. "ß" becomes "SS".
  const qsizetype end = graphemes.toNextBoundary();
  return end > 0 ? name.left(end).toUpper() : QString();
}

}  // namespace tessal::app
