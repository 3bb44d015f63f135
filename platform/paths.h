// Conversion between the Windows-form paths the system stores and the native paths the file system uses,
// and the folders the programs live in.
#pragma once

#include <QString>

namespace platform {

// "C:\Users\ann\a.txt" -> "<root of C:>/Users/ann/a.txt"; "C:\" and "C:" -> the drive root.
// Forward slashes in the input are taken as separators too. Empty when the letter is not in the drive table
// or the text is not a drive-rooted path.
QString toNativePath(const QString& windowsPath);

// The reverse: "<root of C:>/Users/ann/a.txt" -> "C:\Users\ann\a.txt"; a drive root gives "C:\".
// Empty when no drive holds the path or a name in it cannot be part of a Windows path (it contains '\').
QString toWindowsPath(const QString& nativePath);

// True when a native file name can stand in a Windows path (no '\', no invalid UTF-8 after decoding).
bool isWindowsCompatibleName(const QByteArray& nativeName);

// Absolute native path of the running executable ("/opt/koriva/KRService").
QString exePath();

// Folder of the running executable (where every program of the system and its helpers are installed).
QString exeDir();

// The application folder for data (config.db, log databases, Language/, default index folder): exeDir()
// when writable, else $XDG_DATA_HOME/koriva (~/.local/share/koriva), created when missing.
// The environment variable KR_APP_DIR overrides both (portable setups and tests).
QString appDataDir();

// The user's runtime folder for lock files and sockets that only this user may reach: $XDG_RUNTIME_DIR when it is
// set and is a folder, else /tmp/kr-<uid>, created with mode 0700. The fallback is refused (empty result) when it
// exists as something else than a folder owned by this user, or cannot be made private.
QString runtimeDir();

// The file in runtimeDir() that stands for a named kernel object ("Global\KRService_KRFS" ->
// "<runtimeDir>/Global_KRService_KRFS<suffix>"): '\' and '/' become '_'. Empty when runtimeDir() is.
QString namedObjectPath(const QString& name, const QString& suffix);

}  // namespace platform
