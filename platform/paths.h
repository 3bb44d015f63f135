// Conversion between the Windows-form paths the system stores and the native paths the file system uses. The
// folders the programs live in are platform/appfolders.h (included here for the callers that use both).
#pragma once

#include <QString>

#include "platform/appfolders.h"

namespace platform {

// "C:\Users\ann\a.txt" -> "<root of C:>/Users/ann/a.txt"; "C:\" and "C:" -> the drive root.
// Forward slashes in the input are taken as separators too; "." and ".." are resolved as Windows resolves them,
// never above the drive root ("C:\..\x" is "C:\x"). Empty when the letter is not in the drive table or the text
// is not a drive-rooted path.
QString toNativePath(const QString& windowsPath);

// The reverse: "<root of C:>/Users/ann/a.txt" -> "C:\Users\ann\a.txt"; a drive root gives "C:\".
// Empty when no drive holds the path or a name in it cannot be part of a Windows path: it contains '\', or
// U+FFFD, which is what bytes that are not UTF-8 decode to (such a name could not be found again from its text).
QString toWindowsPath(const QString& nativePath);

// True when a native file name can stand in a Windows path (no '\', no invalid UTF-8 after decoding).
bool isWindowsCompatibleName(const QByteArray& nativeName);

}  // namespace platform
