/*
 * Holds the table of text ids with their placeholder counts, one process-wide text source behind a
 * read-write lock, a built-in English fallback for the search core's texts, and the filler of %1
 * to %9. Every lookup goes through langText(int): under a shared lock it asks the installed
 * source, or the built-in texts when none is set. The overload with arguments makes that lookup
 * and then fills the placeholders. setTextSource takes the lock exclusively, so it waits for
 * running lookups to finish before it swaps the source.
 */
#include "common/langtext.h"

#include <QHash>
#include <algorithm>
#include <iterator>
#include <mutex>
#include <shared_mutex>

namespace kr::gui {

// The entries must stay in ascending id order: textPlaceholders binary-searches them, and an entry
// out of order can make an id that is present report -1. The enum's gaps, 1037-1038 and 1176-1179,
// are absent here too.
const TextInfo kTextTable[] = {
    {kTextAppName, 0},
    {kTextSearchHint, 0},
    {kTextSearchButton, 0},
    {kTextColumnName, 0},
    {kTextColumnFolder, 0},
    {kTextColumnType, 0},
    {kTextColumnModified, 0},
    {kTextColumnSize, 0},
    {kTextStatusStart, 0},
    {kTextAllTypesTip, 0},
    {kTextAllDrivesTip, 0},
    {kTextDriveTip, 1},
    {kTextErrorTitle, 0},
    {kTextServiceNotInstalled, 0},
    {kTextManageTypes, 0},
    {kTextManageTypesTip, 0},
    {kTextMessageTitle, 0},
    {kTextQueryTooShort, 1},
    {kTextQueryCleaned, 0},
    {kTextNewSearch, 0},
    {kTextNewSearchTip, 0},
    {kTextExit, 0},
    {kTextExitTip, 0},
    {kTextMenuFile, 0},
    {kTextCut, 0},
    {kTextCutTip, 0},
    {kTextCopy, 0},
    {kTextCopyTip, 0},
    {kTextOpenFolder, 0},
    {kTextOpenFolderTip, 0},
    {kTextDelete, 0},
    {kTextDeleteTip, 0},
    {kTextCopyToFolder, 0},
    {kTextCopyToFolderTip, 0},
    {kTextMoveToFolder, 0},
    {kTextMoveToFolderTip, 0},
    {kTextMenuEdit, 0},
    {kTextMenuIndex, 0},
    {kTextMenuIndexTip, 0},
    {kTextMenuOptions, 0},
    {kTextCheckUpdate, 0},
    {kTextCheckUpdateTip, 0},
    {kTextForum, 0},
    {kTextForumTip, 0},
    {kTextAbout, 0},
    {kTextAboutTip, 0},
    {kTextMenuHelp, 0},
    {kTextManyFilesTitle, 0},
    {kTextManyFiles, 0},
    {kTextCopyToCaption, 0},
    {kTextMoveToCaption, 0},
    {kTextReloadSending, 0},
    {kTextTypesChanged, 0},
    {kTextUpdateNoAnswer, 0},
    {kTextUpdateTitle, 0},
    {kTextUpdateAvailable, 4},
    {kTextUpToDateTitle, 0},
    {kTextUpToDate, 1},
    {kTextAboutText, 6},
    {kTextRuleTitle, 2},
    {kTextRuleOnlyListed, 0},
    {kTextRuleAllButListed, 0},
    {kTextRuleAllFiles, 1},
    {kTextRuleGroup, 0},
    {kTextRuleFoldersTab, 0},
    {kTextRuleAddFolder, 0},
    {kTextRuleRemoveFolder, 0},
    {kTextOk, 0},
    {kTextCancel, 0},
    {kTextRuleFolderCaption, 0},
    {kTextRuleNeedsFolder, 0},
    {kTextRuleLabelOnly, 0},
    {kTextRuleLabelAllBut, 0},
    {kTextRuleLabelAll, 0},
    {kTextStatNew, 0},
    {kTextStatIndexing, 0},
    {kTextStatChanged, 0},
    {kTextStatIndexed, 0},
    {kTextStatDisabled, 0},
    {kTextTypesTitle, 0},
    {kTextAddTypeByFile, 0},
    {kTextAddTypesByFolder, 0},
    {kTextTypesAdd, 0},
    {kTextTypesEdit, 0},
    {kTextTypesRemove, 0},
    {kTextTypesColumnExt, 0},
    {kTextTypesColumnType, 0},
    {kTextTypesColumnState, 0},
    {kTextTypesColumnFiles, 0},
    {kTextTypesColumnRule, 0},
    {kTextSampleFileCaption, 0},
    {kTextNoExtension, 1},
    {kTextTypeListedTitle, 0},
    {kTextTypeListed, 1},
    {kTextSampleTooLarge, 3},
    {kTextSampleTooSmall, 3},
    {kTextSampleNoText, 2},
    {kTextScanFolderCaption, 0},
    {kTextWarningTitle, 0},
    {kTextSelectTypeToEdit, 0},
    {kTextSelectTypeToRemove, 0},
    {kTextRuleTipAll, 2},
    {kTextRuleTipOnly, 2},
    {kTextRuleTipAllBut, 2},
    {kTextDriveLoaded, 1},
    {kTextDriveLoading, 1},
    {kTextWaitConsistency, 0},
    {kTextWaitFirstIndex, 0},
    {kTextLoadedBusy, 0},
    {kTextLoadedIdle, 0},
    {kTextSearching, 0},
    {kTextScopeNotLoaded, 1},
    {kTextSearchDone, 2},
    {kTextCountMany, 2},
    {kTextCount, 2},
    {kTextEdition, 0},
    {kTextMenuLanguage, 0},
    {kTextMenuLanguageTip, 0},
    {kTextLanguageChanged, 1},
    {kTextSearchPrefix, 0},
    {kTextSearchPrefixTip, 0},
    {kTextSearchPhrase, 0},
    {kTextSearchPhraseTip, 0},
    {kTextRestartNow, 0},
    {kTextRestartLater, 0},
    {kTextCmdHelp, 0},
    {kTextCmdHelpTip, 0},
    {kTextCmdUsage, 0},
    {kTextCmdSyntax, 0},
    {kTextCmdHelpSwitch, 0},
    {kTextCmdSearchSwitch, 0},
    {kTextCmdDriveSwitch, 0},
    {kTextCmdTypeSwitch, 0},
    {kTextCmdExamples, 0},
    {kTextCmdHelpTitle, 0},
    {kTextDontShowAgain, 0},
    {kTextIndexerBusy, 0},
    {kTextFileTypes, 0},
    {kTextMenuSchedule, 0},
    {kTextScheduleNone, 0},
    {kTextScheduleHalfHour, 0},
    {kTextScheduleHour, 0},
    {kTextScheduleTwoHours, 0},
    {kTextScheduleFourHours, 0},
    {kTextRescanNow, 0},
    {kTextMenuService, 0},
    {kTextServiceRunning, 0},
    {kTextServiceStopped, 0},
    {kTextAskStopService, 0},
    {kTextRescanStarted, 0},
    {kTextAskNoSchedule, 0},
    {kTextServiceRunningTip, 0},
    {kTextServiceStoppedTip, 0},
    {kTextRescanNowTip, 0},
    {kTextScheduleNoneTip, 0},
    {kTextScheduleHalfHourTip, 0},
    {kTextScheduleHourTip, 0},
    {kTextScheduleTwoHoursTip, 0},
    {kTextScheduleFourHoursTip, 0},
    {kTextFileTypesTip, 0},
    {kTextMenuScheduleTip, 0},
    {kTextMenuServiceTip, 0},
    {kTextStoppingService, 0},
    {kTextAskStartService, 0},
    {kTextIndicatorBusy, 0},
    {kTextIndicatorIdle, 0},
    {kTextIndicatorStopped, 0},
    {kTextFindPrevious, 0},
    {kTextFindNext, 0},
    {kTextNoMoreHits, 0},
    {kTextNoHits, 0},
    {kTextViewerHint, 0},
    {kTextFindHint, 0},
    {kTextUpdateForced, 4},
    {kTextIndexFolder, 0},
    {kTextIndexFolderTip, 0},
    {kTextIndexFolderLabel, 0},
    {kTextHideIndexFolder, 0},
    {kTextHideIndexFolderTip, 0},
    {kTextLocate, 0},
    {kTextCopyPaths, 0},
    {kTextZoomIn, 0},
    {kTextZoomInTip, 0},
    {kTextZoomOut, 0},
    {kTextZoomOutTip, 0},
    {kTextZoomReset, 0},
    {kTextZoomResetTip, 0},
    {kTextMenuView, 0},
    {kTextWrapLines, 0},
    {kTextAskTrash, 1},
    {kTextTrashFailed, 1},
    {kTextFileOpFailed, 1},
    {kTextOpen, 0},
    {kTextIndexMoveFailed, 2},
    {kTextFolderNotOnDrive, 1},
    {kTextTypesWriteFailed, 0},
    {kTextSearchDoneOne, 2},
    {kTextAboutTextNoSite, 4},
    {kTextMovingIndex, 0},
};
// The header declares the array without a size, so this constant, computed here where the array's
// length is known, is how other files learn the count.
const int kTextTableSize = int(std::size(kTextTable));

namespace {

// Lookups take it shared and may run in parallel; only the replacement of the source takes it
// exclusively.
std::shared_mutex g_lock;              // a read-write lock ThreadSanitizer sees into, unlike QReadWriteLock
std::function<QString(int)> g_source;  // guarded by g_lock

// The search core runs without a window (tools, tests); its texts then read in English. The shipped English
// language file holds the same wording, which a test checks.
QString builtInText(int id) {
    // Built once, on first use; C++ makes this static's initialization safe when several threads
    // reach it first at the same moment. Only these seventeen ids have a built-in text.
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
        {kTextSearchDoneOne, QStringLiteral("%1 document found in %2 seconds.")},
        {kTextCountMany, QStringLiteral("More than 10000 documents (%1) found in %2 seconds, loading...")},
        {kTextCount, QStringLiteral("%1 documents found in %2 seconds, loading...")},
        {kTextIndexerBusy, QStringLiteral("The indexing service is still indexing; the results may be incomplete.")},
    };
    // An id without a built-in text yields an empty QString, not the id or an error.
    return texts.value(id);
}

}  // namespace

// Example: id 1011 finds its entry and returns 1. Id 1037, absent, lands on the entry of 1039,
// whose id differs, so the result is -1. An id above 1204 reaches the end and also gives -1.
int textPlaceholders(int id) {
    const TextInfo* end = kTextTable + kTextTableSize;
    const TextInfo* it = std::lower_bound(kTextTable, end, id, [](const TextInfo& t, int v) { return t.id < v; });
    return it != end && it->id == id ? it->placeholders : -1;
}

// Taken by value and moved in, so a caller may pass a temporary lambda. An empty function makes
// langText fall back to builtInText again.
void setTextSource(std::function<QString(int)> source) {
    std::unique_lock lock(g_lock);
    g_source = std::move(source);
}

// The shared lock stays held while the source runs, so a source must not call setTextSource, which
// would wait for this same lock.
QString langText(int id) {
    std::shared_lock lock(g_lock);
    return g_source ? g_source(id) : builtInText(id);
}

// Example: the text "%1 documents found in %2 seconds." with the arguments "12" and "0.5" becomes
// "12 documents found in 0.5 seconds.". An argument "%2" in first place is copied as it is,
// because the output is never scanned again.
QString langText(int id, const QStringList& args) {
    // One pass, so an argument that itself holds "%2" is never substituted again.
    const QString text = langText(id);
    // Reserved at the text's length, a first guess; arguments longer than their placeholders make
    // the string grow.
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Only one digit is read, so "%10" is taken as %1 followed by "0", and "%0" is never a
        // placeholder.
        if (text[i] == u'%' && i + 1 < text.size() && text[i + 1] >= u'1' && text[i + 1] <= u'9') {
            // Zero-based: "%1" selects args[0] and "%9" selects args[8].
            const int n = text[i + 1].unicode() - u'1';
            // With fewer arguments than placeholders, this test fails and the '%' and its digit
            // are copied unchanged over this and the next pass, so "%3" with two arguments stays
            // "%3".
            if (n < args.size()) {
                out += args[n];
                // Steps over the digit that was just consumed, so it is not copied after the
                // argument.
                ++i;
                continue;
            }
        }
        // Reached for ordinary characters, a lone '%', a '%' at the end of the text, and a
        // placeholder that has no argument.
        out += text[i];
    }
    return out;
}

}  // namespace kr::gui
