/*
 * Builds the popover's storage sentence and byte counts. The QML-facing methods convert their
 * QVariant or double arguments and hand them to the free storageDetail and to TrafficFormat.
 */
#include "Views/Popover/popover_format.h"

#include <cmath>

#include "Core/user_text.h"
#include "Models/traffic_format.h"

namespace tessal::app {

// Rounds the fraction times 100 with std::round, halves away from zero, e.g. 0.125 gives 12.5 and
// then 13. Values above 1 are not clamped, so 1.5 prints 150%.
QString storageDetail(std::optional<double> fraction, bool critical) {
  // The first sentence is built, not translated.
  const QString used = fraction ? QString::number(static_cast<long long>(std::round(*fraction * 100))) +
                                      QStringLiteral("% of the disk that holds your apps is used.")
                                : QStringLiteral("The disk that holds your apps is nearly full.");
  const QString advice = critical ? userText("Installs will start failing. Free up space on it.")
                                  : userText("Free up space on it before installs start failing.");
  return used + u' ' + advice;
}

QString PopoverFormat::storageDetail(const QVariant& fraction, bool critical) {
  // An invalid or null QVariant means the fill is unknown, which gives the nearly-full sentence.
  return tessal::app::storageDetail(fraction.isValid() && !fraction.isNull() ? std::optional(fraction.toDouble()) : std::nullopt,
                       critical);
}

// Truncates the byte count toward zero before formatting.
QString PopoverFormat::gigabytes(double bytes) { return TrafficFormat::gigabytes(static_cast<int64_t>(bytes)); }

}  // namespace tessal::app
