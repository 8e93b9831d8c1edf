/*
 * Builds the polkit policy XML that holds the app's two actions, each rendered by actionText with
 * the same defaults.
 */
#include "macapp/Sources/TessalHelperInstall/polkit_policy.h"

#include <fmt/format.h>

namespace tessal::helperinstall {

namespace {

// Only a user at the active seat is asked; nobody else may ever pass.
std::string actionText(std::string_view id, std::string_view description, std::string_view message) {
  // The id, description and message are inserted as given, with no XML escaping, so they must hold
  // no markup characters.
  return fmt::format(R"(  <action id="{}">
    <description>{}</description>
    <message>{}</message>
    <defaults>
      <allow_any>no</allow_any>
      <allow_inactive>no</allow_inactive>
      <allow_active>auth_self</allow_active>
    </defaults>
  </action>
)",
                     id, description, message);
}

}  // namespace

std::string polkitPolicyText() {
  // The header comes first, then the clear-leftovers and leave-account actions in that order, then
  // the closing tag and a line feed.
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE policyconfig PUBLIC
 "-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd">
<policyconfig>
  <vendor>Tessal</vendor>
)" + actionText(kClearLeftoversAction, "Delete data of an earlier Tessal setup",
                "delete data from an earlier Tessal setup on this computer") +
         actionText(kLeaveAccountAction, "Remove this computer from the Tessal account",
                    "remove this computer from your Tessal account and delete its data") +
         "</policyconfig>\n";
}

}  // namespace tessal::helperinstall
