#pragma once
// The logo: three rounded bars, drawn from one set of geometry as a shape
// in a 101 by 90 frame, as a glyph cropped to its bars, and as the tray's
// image. Nothing is loaded from files.

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QRectF>
#include <array>
#include <optional>

namespace tessal::app::TessalLogo {

// x, y, width, height in logo units, y growing downwards.
using Bars = std::array<QRectF, 3>;

// The bars placed in the 101 by 90 frame.
inline constexpr Bars kBars{QRectF(24.926, 13.6, 50.925, 12.425), QRectF(9.176, 38.1, 82.426, 12.425),
                            QRectF(24.926, 62.6, 50.925, 12.425)};
// The same bars cropped to their 82.425 by 61.425 bounding box.
inline constexpr Bars kTightBars{QRectF(15.75, 0, 50.925, 12.425), QRectF(0, 24.5, 82.425, 12.425),
                                 QRectF(15.75, 49, 50.925, 12.425)};
inline constexpr qreal kCornerRadius = 1.5;
inline constexpr qreal kTightWidth = 82.425;
inline constexpr qreal kTightHeight = 61.425;
// Width over height of the glyph.
inline constexpr qreal kGlyphRatio = 1.341880341880342;

// The shape scaled into `rect` by width/101 and height/90, not re-fitted:
// the logo keeps its place in the frame.
QPainterPath shapePath(const QRectF& rect);
// The glyph stretched to `size`, corners scaled by the horizontal factor.
QPainterPath glyphPath(const QSizeF& size);

// The glyph `height` pixels high at `devicePixelRatio`, in `color`; without
// a colour black, for the tray to use as a mask (see isMaskImage).
QImage statusBarImage(qreal height, std::optional<QColor> color, qreal devicePixelRatio);
// The same at the primary screen's ratio.
QImage statusBarImage(qreal height, std::optional<QColor> color = std::nullopt);
bool isMaskImage(const QImage& image);

}  // namespace tessal::app::TessalLogo
