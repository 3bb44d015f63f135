// Texts of the search core by numeric id. The window's language files supply the texts; until a source is set,
// built-in English texts are used. Callers keep to ids and fill the placeholders %1, %2 here, so a test can
// install a source that echoes the id and check ids and arguments.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

namespace kr::gui {

// Ids of the texts the search core and the query building show.
enum TextId : int {
    kTextMessageTitle = 1016,     // title of the information boxes of the search box
    kTextQueryTooShort = 1017,    // %1 = the minimum length
    kTextQueryCleaned = 1018,     // characters were removed from the search text
    kTextOk = 1069,
    kTextDriveLoaded = 1106,      // %1 = drive letter
    kTextDriveLoading = 1107,     // %1 = drive letter
    kTextWaitConsistency = 1108,  // the service checks the indexed documents
    kTextWaitFirstIndex = 1109,   // nothing is indexed yet
    kTextLoadedBusy = 1110,       // indexes loaded, the service is indexing
    kTextLoadedIdle = 1111,       // indexes loaded
    kTextSearching = 1112,
    kTextScopeNotLoaded = 1113,   // %1 = the scope
    kTextSearchDone = 1114,       // %1 = total, %2 = seconds
    kTextCountMany = 1115,        // %1 = total (more than 10000), %2 = seconds
    kTextCount = 1116,            // %1 = total, %2 = seconds
    kTextIndexerBusy = 1138,      // message box: results may be incomplete while the service indexes
};

// Replaces the source of the texts (the window sets its language lookup; tests set an echo). An empty function
// restores the built-in texts. Thread-safe.
void setTextSource(std::function<QString(int)> source);

// The text of `id` from the current source. Thread-safe.
QString langText(int id);

// The text of `id` with %1, %2, ... replaced by `args` in order. Thread-safe.
QString langText(int id, const QStringList& args);

}  // namespace kr::gui
