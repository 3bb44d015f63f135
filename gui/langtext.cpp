/*
 * Looks up texts by numeric id through one process-wide source, guarded by a read-write lock.
 * setTextSource replaces the source, and while it is empty langText falls back to a built-in
 * English table. The overload with arguments fetches the text the same way and then fills its %1
 * to %9 placeholders in a single left-to-right pass.
 */
#include "gui/langtext.h"

#include <QHash>
#include <QReadWriteLock>

namespace kr::gui {
namespace {

QReadWriteLock g_lock;
std::function<QString(int)> g_source;  // guarded by g_lock

QString builtInText(int id) {
    // A function-local static, so the table is built once, on first use, and the language makes
    // that first build thread-safe.
    static const QHash<int, QString> texts = {
        {kTextMessageTitle, QStringLiteral("Koriva Searcher")},
        {kTextQueryTooShort, QStringLiteral("Please type at least %1 characters.")},
        {kTextQueryCleaned, QStringLiteral("Characters that cannot be searched were removed from the text.")},
        {kTextOk, QStringLiteral("OK")},
        {kTextDriveLoaded, QStringLiteral("Index of drive %1 loaded.")},
        {kTextDriveLoading, QStringLiteral("Loading the index of drive %1...")},
        {kTextWaitConsistency, QStringLiteral("The indexing service is checking the index, please wait...")},
        {kTextWaitFirstIndex, QStringLiteral("Nothing is indexed yet, the indexing service is building the index.")},
        {kTextLoadedBusy, QStringLiteral("Indexes loaded; the indexing service is still indexing.")},
        {kTextLoadedIdle, QStringLiteral("Indexes loaded.")},
        {kTextSearching, QStringLiteral("Searching...")},
        {kTextScopeNotLoaded, QStringLiteral("No index for %1.")},
        {kTextSearchDone, QStringLiteral("%1 documents found in %2 seconds.")},
        {kTextCountMany, QStringLiteral("More than 10000 documents (%1) found in %2 seconds, loading...")},
        {kTextCount, QStringLiteral("%1 documents found in %2 seconds, loading...")},
        {kTextIndexerBusy, QStringLiteral("The indexing service is still indexing; the results may be incomplete.")},
    };
    // An id missing from the table gives an empty string.
    return texts.value(id);
}

}  // namespace

void setTextSource(std::function<QString(int)> source) {
    QWriteLocker lock(&g_lock);
    g_source = std::move(source);
}

QString langText(int id) {
    QReadLocker lock(&g_lock);
    // The source runs while the read lock is held, so several threads may call it at the same
    // time, and setTextSource waits until every such call has returned.
    return g_source ? g_source(id) : builtInText(id);
}

QString langText(int id, const QStringList& args) {
    // One pass, so an argument that itself holds "%2" is never substituted again.
    const QString text = langText(id);
    QString out;
    out.reserve(text.size());
    // Only a digit 1 to 9 after % counts as a placeholder. With args {"5","0.3"}, "%1 documents
    // found in %2 seconds" gives "5 documents found in 0.3 seconds", "%10" gives "50", and "%3"
    // stays as written because there is no third argument.
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'%' && i + 1 < text.size() && text[i + 1] >= u'1' && text[i + 1] <= u'9') {
            const int n = text[i + 1].unicode() - u'1';
            if (n < args.size()) {
                out += args[n];
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace kr::gui
