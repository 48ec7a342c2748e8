// The remote-download receiver: a push notification that a user asked, from elsewhere,
// for a download to be added ("qz:service:remoteDownload:new...") or cancelled
// ("qz:service:remoteDownload:cancel") boots the main processor at once with wake
// cause 16 and a 36-byte payload (the local user id, then "add" or "cancel" NUL-padded
// to 32 bytes). It registers the prefix "qz:service:remoteDownload:" with the push
// dispatcher; the "ZOVI" row calls these two after the transfer engine has started.
#pragma once

#include <cstdint>

// Registers the receiver with the push dispatcher: 0, or the dispatcher's negative result
// (also printed as "[TejOxaCore] tejQzPushDakRegisterNotificationPacketCallback: 0x%x").
int32_t tejZoviRegisterPushNotificationCallback();
// Removes the registration: 0, or the dispatcher's negative result (printed likewise).
int32_t tejZoviUnregisterPushNotificationCallback();
