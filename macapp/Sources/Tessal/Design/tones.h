#pragma once
// The tones of the kit's status marks, seen from QML as BadgeTone.Good,
// PillTone.Danger, … (values in this order).

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace tessal::app {

namespace BadgeTone {
Q_NAMESPACE
QML_ELEMENT
enum Value { Neutral, Good, Warning, Bad };
Q_ENUM_NS(Value)
}  // namespace BadgeTone

namespace PillTone {
Q_NAMESPACE
QML_ELEMENT
enum Value { Signal, Mist, Inert, Danger };
Q_ENUM_NS(Value)
}  // namespace PillTone

}  // namespace tessal::app
