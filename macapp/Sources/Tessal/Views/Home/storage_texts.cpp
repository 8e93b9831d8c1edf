/*
 * Builds the storage row's value text and its explanatory note. Either missing size gives
 * "unknown". The note grows by one sentence for each known part and always ends with the warning.
 */
#include "Views/Home/storage_texts.h"

#include "Core/user_text.h"
#include "Models/traffic_format.h"

namespace tessal::app {

QString engineStorageText(std::optional<int64_t> total, std::optional<int64_t> free) {
  if (!total || !free) return userText("unknown");
  return userText("%1 free of %2").arg(TrafficFormat::gigabytes(*free), TrafficFormat::gigabytes(*total));
}

QString engineStorageNote(const std::optional<std::string>& dataRoot, std::optional<int64_t> appsUsed) {
  QString note = dataRoot
                     ? userText("The disk that holds the engine's data (%1).").arg(QString::fromStdString(*dataRoot))
                     : userText("The disk that holds the engine's data, known once the engine answers.");
  // The apps' share is added only when the engine reported it.
  if (appsUsed) note += u' ' + userText("Docker's image layers, volumes and build cache take %1 of it.").arg(TrafficFormat::gigabytes(*appsUsed));
  return note + u' ' + userText("If it fills up, installs start failing.");
}

}  // namespace tessal::app
