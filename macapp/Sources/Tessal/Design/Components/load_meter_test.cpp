/*
 * Checks the load meter component. Its QML `fill` function turns any value into a fraction held to
 * 0–1. The bar is drawn full width with track and fill colours. The label and value sit above the
 * bar. The fraction cases call `fill` directly through the meta-object system. The drawing cases
 * read pixels of the gallery meters at fixed points.
 */
#include <gtest/gtest.h>

#include <QJSValue>
#include <QQmlEngine>
#include <cmath>

#include "tests/support/app/qml_window.h"

namespace tessal::app {
namespace {

using LoadMeterTest = testing::KitGalleryTest;

// The empty track is white and the filled part is a light tint. The bar tests compare exact pixels
// against these two colours.
const QColor kTrack(Qt::white);
const QColor kFill(199, 207, 252);

TEST_F(LoadMeterTest, FillIsTheFractionHeldToZeroToOne) {
  QQuickItem* meter = item("meterHalf");
  ASSERT_TRUE(meter);
  QJSEngine* engine = qmlEngine(meter);
  // Each row wraps a JavaScript value in a QVariant. This is how QML would pass it to `fill`,
  // including undefined and null.
  struct Row {
    const char* name;
    QJSValue fraction;
    double want;
  } rows[] = {
      {"inside", QJSValue(0.4), 0.4},       {"above one", QJSValue(1.7), 1},
      {"below zero", QJSValue(-0.2), 0},    {"absent", QJSValue(QJSValue::UndefinedValue), 0},
      {"null", QJSValue(QJSValue::NullValue), 0}, {"not a number", QJSValue(std::nan("")), 0},
      {"text", engine->toScriptValue(QStringLiteral("0.5")), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QVariant out;
    // `invokeMethod` returns false if `fill` is missing or its signature differs, so that failure
    // stops the row rather than reading an empty `out`.
    ASSERT_TRUE(QMetaObject::invokeMethod(meter, "fill", Q_RETURN_ARG(QVariant, out),
                                          Q_ARG(QVariant, QVariant::fromValue(row.fraction))));
    EXPECT_DOUBLE_EQ(out.toDouble(), row.want);
  }
}

// Each meter is sampled 6 px in from both ends and at 52% of the width. A fill ending at or before
// the midpoint leaves track showing there. The over-one meter is fill at all three points; the
// under-zero and absent meters are track at all three.
TEST_F(LoadMeterTest, BarIsFullOverOneAndAnEmptyTrackBelowZeroOrAbsent) {
  struct Row {
    const char* name;
    QColor nearStart, middle, nearEnd;
  } rows[] = {
      {"meterHalf", kFill, kTrack, kTrack},
      {"meterOver", kFill, kFill, kFill},
      {"meterUnder", kTrack, kTrack, kTrack},
      {"meterAbsent", kTrack, kTrack, kTrack},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QQuickItem* meter = item(row.name);
    ASSERT_TRUE(meter);
    QQuickItem* bar = meter->findChild<QQuickItem*>("meterBar");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->height(), 6);
    EXPECT_DOUBLE_EQ(bar->width(), meter->width()) << "the bar takes the full width";
    const double y = bar->height() / 2, w = bar->width();
    EXPECT_EQ(window_.pixel(bar, QPointF(6, y)), row.nearStart);
    EXPECT_EQ(window_.pixel(bar, QPointF(w * 0.52, y)), row.middle);
    EXPECT_EQ(window_.pixel(bar, QPointF(w - 6, y)), row.nearEnd);
  }
}

// The label's left edge must sit at x ≈ 0 and the value's right edge at the meter's width, both
// within half a pixel. The bar's top must lie 4 px below the value's bottom.
TEST_F(LoadMeterTest, LabelMutedAtTheLeadingEdgeValueAtTheTrailingEdge) {
  QQuickItem* meter = item("meterOver");
  ASSERT_TRUE(meter);
  QQuickItem* label = meter->findChild<QQuickItem*>("meterLabel");
  QQuickItem* value = meter->findChild<QQuickItem*>("meterValue");
  ASSERT_TRUE(label && value);
  // "Memory" has no translation, so the lookup returns the English key as it stands.
  EXPECT_EQ(label->property("text").toString(), "Memory") << "a key without translation shows as itself";
  EXPECT_EQ(label->property("color").value<QColor>(), QColor(89, 89, 99));
  EXPECT_NEAR(label->mapToItem(meter, QPointF(0, 0)).x(), 0, 0.5);
  EXPECT_NEAR(value->mapToItem(meter, QPointF(value->width(), 0)).x(), meter->width(), 0.5);
  QQuickItem* bar = meter->findChild<QQuickItem*>("meterBar");
  ASSERT_NE(bar, nullptr);
  EXPECT_NEAR(bar->mapToItem(meter, QPointF(0, 0)).y(), value->mapToItem(meter, QPointF(0, value->height())).y() + 4,
              0.5);
}

}  // namespace
}  // namespace tessal::app
