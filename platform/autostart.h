// The login entry of the service manager: an XDG autostart entry ($XDG_CONFIG_HOME/autostart, else
// ~/.config/autostart) that runs `krsc --root <registry> boot` when the user logs in, so that services of
// automatic start start with the session (there is no boot-time start without root).
#pragma once

#include <QString>

namespace platform {

// The entry's path: <autostart folder>/koriva-services.desktop.
QString autostartEntryPath();

// The entry's text for the krsc program at `krscPath` and the registry at `root` (both absolute): the Exec line
// quotes and escapes both as the desktop entry format requires, so any path survives.
QByteArray autostartEntryText(const QString& krscPath, const QString& root);

// Writes the entry (atomically, mode 0600; the folder is made when missing). False on failure.
bool writeAutostartEntry(const QString& krscPath, const QString& root);

// Removes the entry; true when it is gone (also when there was none).
bool removeAutostartEntry();

}  // namespace platform
