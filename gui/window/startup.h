// The start of the search program: its log and settings, the language and Qt's own translation, the command
// line, the application identity. main (gui/window/main.cpp) runs them in that order, then the window.
//
// Command line (switches are whole arguments, case-sensitive; only the first occurrence of a switch counts; the
// argument after /s, /d, /e, /l and /g is that switch's value, whatever it looks like, so "/s /di" searches "/di"):
//   /l <n>    store the language of Windows language number n (4, 7, 9, 10, 12, 17, 22) for the next start
//   /g <act>  send the installation event "Maint" / act / <system name>, wait for it at most about 5 s
//   /di       delete the drive indexes ("<A-Z>.db" with their -wal and -shm) of the index folder, and the folder
//             when it is then empty; nothing while the user's KRService or a window of this user runs (a line on
//             standard error says why)
//   /s <text> [/d <drive>] [/e <type>]   search, in a running window when there is one, else in this one
//   anything else (/?, an unknown word, /s without text): the command-line help box
// A switch that ends the process ends it with exit code 0, also /l and /g without a value (nothing is done); a
// search handed to a running window that has no scope or type entry for it ends it with exit code 1.
#pragma once

#include "platform/filelock.h"

#include <QString>
#include <QStringList>
#include <memory>

class QApplication;

namespace kr::gui {

// The window program's log "KRGLog.db" in the application folder (once per process).
void initLog();
// Chooses the language (setting Language, English when it is empty or its file is missing), makes it the
// process's language and installs Qt's own translation for it.
void loadLanguage(QApplication* app);
// Acts on the command line (program path first); true when the process must end now, with *exitCode.
bool handleCommandLine(const QStringList& args, int* exitCode);
// The search of a command line: true when /s gave a text. scope and type keep the caller's defaults unless /d
// and /e give values.
bool parseSearchArgs(const QStringList& args, QString& text, QString& scope, QString& type);
// Stores the language of a Windows language number in the setting Language; false for an unknown number.
bool setLanguageByNumber(unsigned int n);
// The display name stored for a language number; "" for an unknown one.
QString languageNameOfNumber(unsigned int n);
// The resource of Qt's translation for a language's display name; "" when none is installed for it.
QString qtTranslationResource(const QString& languageName);
// What became of a search offered to a running window.
enum class HandOver {
    NoInstance,  // no window serves (nothing listens, or no connection or no answer within 30 s): search here
    Accepted,    // the running window searches
    Refused,     // the running window has no scope or type entry for it: it shows the text, searches nothing
};
// Offers a search to the running window of this user (CRpcClient).
HandOver searchInRunningInstance(const QString& text, const QString& scope, const QString& type);
// Organisation, application name and version, and the session's usage-analytics client.
void initAppIdentity(QApplication* app);

// The mark of a running window: every window holds a shared lock on the lock file "KRGUI-Window" of the user's
// runtime folder for its life (the returned object; null when the lock cannot be had). A window that crashed
// leaves no mark behind.
std::unique_ptr<platform::CFileLock> takeWindowMark();
// Whether a window of this user runs: one holds the mark, or the mark's lock file cannot be opened.
bool isWindowRunning();

// The /di work on a native folder: deletes "<A-Z>.db" with its "-wal" and "-shm" (regular files only, no links,
// no hidden files, no subfolders), then the folder when it is empty. Returns the number of files deleted.
int deleteIndexFiles(const QString& folder);

}  // namespace kr::gui
