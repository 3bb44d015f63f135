/*
 * Runs the steps main needs before the window: opening the log, choosing the language and Qt's
 * translation, acting on the command line, and setting the application identity. The command line
 * is split once by CommandLine. handleCommandLine checks for /l, /g, /di and a search in that
 * order, and the first one found decides the outcome. A running window is detected through a named
 * file lock: each window holds a shared lock for its life, and a probe holds an exclusive one only
 * for a moment. A search is first offered over RPC to a running window, and only when none answers
 * does this process go on to open its own.
 */
#include "gui/window/startup.h"

#include "common/buildinfo.h"
#include "common/db/indexschema.h"
#include "common/ganalytics.h"
#include "common/log.h"
#include "common/settings/configdb.h"
#include "gui/instances/rpcclient.h"
#include "gui/language/language.h"
#include "gui/shell/shell.h"
#include "gui/shell/shellutils.h"
#include "gui/window/analytics.h"
#include "gui/window/krgui.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QRegularExpression>
#include <QThread>
#include <QTranslator>
#include <cstdio>

namespace kr::gui {
namespace {

// The one lock-file name that both takeWindowMark and isWindowRunning open.
constexpr char kWindowMarkName[] = "KRGUI-Window";
// 51 waits of 100 ms: the event is given about 5.1 s to go out.
constexpr int kAnalyticsWaits = 51;
constexpr int kAnalyticsWaitMs = 100;

struct LanguageNumber {
    unsigned int number;
    const char* name;  // UTF-8
};
// The display names here must match kTranslations and the value stored in the Language setting.
const LanguageNumber kLanguageNumbers[] = {
    {4, "简体中文"}, {7, "Deutsch"}, {9, "English"}, {10, "Español"}, {12, "Français"}, {17, "日本語"}, {22, "Português"},
};

struct Translation {
    const char* name;
    const char* resource;
};
// English has no entry, so no Qt translator is installed for it.
const Translation kTranslations[] = {
    {"简体中文", ":/QM/Resources/QM/qt_zh_CN.qm"}, {"Português", ":/QM/Resources/QM/qt_pt.qm"},
    {"日本語", ":/QM/Resources/QM/qt_ja.qm"},      {"Français", ":/QM/Resources/QM/qt_fr.qm"},
    {"Español", ":/QM/Resources/QM/qt_es.qm"},    {"Deutsch", ":/QM/Resources/QM/qt_de.qm"},
};

// The switches of a command line with their values (see the header).
struct CommandLine {
    QMap<QString, QString> values;  // first occurrence of each value switch; a missing value is a null string
    QStringList flags;              // every other argument, in order

    // {prog, "/s", "/di", "/x"} gives values {"/s": "/di"} and flags {"/x"}; with "/d C /d D", "C"
    // is kept and the "D" after the second "/d" is skipped as its value.
    explicit CommandLine(const QStringList& args) {
        static const QStringList valueSwitches = {"/s", "/d", "/e", "/l", "/g"};
        for (qsizetype i = 1; i < args.size(); ++i) {
            const QString& a = args.at(i);
            if (valueSwitches.contains(a)) {
                const QString value = i + 1 < args.size() ? args.at(i + 1) : QString();
                if (!values.contains(a)) values.insert(a, value);
                if (i + 1 < args.size()) ++i;  // the value is never read as a switch
            } else {
                flags.append(a);
            }
        }
    }
    bool has(const QString& s) const { return values.contains(s) || flags.contains(s); }
};

QString indexFolder() {
    QString path;
    kr::getSetting(QString::fromLatin1(kr::kSettingIndexPath), path);
    return kr::indexdb::nativeIndexFolder(path);
}

bool sendMaintenanceEvent(const QString& action) {
    // Parented to the application object; the client is also made the process's analytics client
    // before sending.
    auto* client = new GAnalytics(QCoreApplication::instance(), QLatin1String(kr::kAnalyticsTrackingId), false);
    setAnalytics(client);
    client->sendEvent(QStringLiteral("Maint"), action, GetWindowsProductName());
    // processEvents lets the client's sending proceed; the loop ends early once it is idle, and
    // the result is always true.
    for (int i = 0; i < kAnalyticsWaits; ++i) {
        QCoreApplication::processEvents();
        QThread::msleep(kAnalyticsWaitMs);
        if (client->isIdle()) break;
    }
    return true;
}

void showHelp() { CKRGUI::onActCmdHelp(); }

}  // namespace

void initLog() { kr::initLog(QStringLiteral("KRGLog.db")); }

void loadLanguage(QApplication* app) {
    QString name;
    kr::getSetting(QString::fromLatin1(kr::kSettingLanguage), name);
    if (name.isEmpty()) {
        name = QStringLiteral("English");
        kr::setSetting(QString::fromLatin1(kr::kSettingLanguage), name);
    }
    CLanguage* language = CLanguage::current();
    // A language object that already exists is reused; one is only created when there is none.
    if (!language) {
        language = new CLanguage(app, name, CLanguage::defaultFolder());
        language->makeCurrent();
    }
    name = language->name();
    // An empty name stores English and loads it, but name stays empty, so no Qt translator is
    // looked up.
    if (name.isEmpty()) {
        kr::setSetting(QString::fromLatin1(kr::kSettingLanguage), QStringLiteral("English"));
        language->load(QStringLiteral("English"));
    }
    const QString resource = qtTranslationResource(name);
    if (!resource.isEmpty()) {
        // No parent: the translator stays installed for the life of the process.
        auto* translator = new QTranslator;
        (void)translator->load(resource);  // installed whether it loaded or not (German has none)
        QCoreApplication::installTranslator(translator);
    }
}

QString languageNameOfNumber(unsigned int n) {
    for (const auto& entry : kLanguageNumbers)
        if (entry.number == n) return QString::fromUtf8(entry.name);
    return QString();
}

bool setLanguageByNumber(unsigned int n) {
    const QString name = languageNameOfNumber(n);
    if (name.isEmpty()) return false;
    kr::setSetting(QString::fromLatin1(kr::kSettingLanguage), name);
    return true;
}

QString qtTranslationResource(const QString& languageName) {
    for (const auto& entry : kTranslations)
        if (languageName == QString::fromUtf8(entry.name)) return QString::fromLatin1(entry.resource);
    return QString();
}

HandOver searchInRunningInstance(const QString& text, const QString& scope, const QString& type) {
    CRpcClient client;
    if (!client.connectToServer()) return HandOver::NoInstance;
    const std::optional<bool> answer = client.search(text, scope, type);
    // An empty optional (no answer) counts the same as no server at all.
    if (!answer) return HandOver::NoInstance;
    return *answer ? HandOver::Accepted : HandOver::Refused;
}

void initAppIdentity(QApplication* app) {
    QCoreApplication::setOrganizationName(QStringLiteral("TALVEN"));
    QCoreApplication::setApplicationName(QStringLiteral("Koriva Searcher"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.2.394"));
    // Docks and task switchers find the program's entry and icon by these.
    QGuiApplication::setDesktopFileName(QStringLiteral("koriva-searcher"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/ICO/Resources/koriva-searcher.png")));
    setAnalytics(new GAnalytics(app, QLatin1String(kr::kAnalyticsTrackingId), true, QString(), false));
}

std::unique_ptr<platform::CFileLock> takeWindowMark() {
    auto mark = std::make_unique<platform::CFileLock>();
    // Null when the file cannot be opened or the shared lock cannot be had; the mark lasts as long
    // as the returned object.
    if (!mark->openNamed(QLatin1String(kWindowMarkName)) || !mark->lockShared(false)) return nullptr;
    return mark;
}

bool isWindowRunning() {
    platform::CFileLock probe;
    if (!probe.openNamed(QLatin1String(kWindowMarkName))) return true;  // cannot tell: as if one ran
    // An exclusive lock succeeds only while no window holds its shared lock; it is released at
    // once.
    const bool free = probe.lockExclusive(false);
    probe.unlock();
    return !free;
}

int deleteIndexFiles(const QString& folder) {
    // Matches "C.db", "C.db-wal" and "C.db-shm"; does not match "c.db", "AB.db" or "C.db-journal".
    static const QRegularExpression indexName(QStringLiteral("^[A-Z]\\.db(-wal|-shm)?$"));
    QDir dir(folder);
    if (folder.isEmpty() || !dir.exists()) return 0;
    int deleted = 0;
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::NoSymLinks, QDir::Name);
    for (const QFileInfo& entry : entries) {
        if (entry.isSymLink() || !entry.isFile() || !indexName.match(entry.fileName()).hasMatch()) continue;
        if (QFile::remove(entry.absoluteFilePath())) ++deleted;
    }
    // Hidden and system entries count here, so a folder that still holds any leftover entry is
    // kept.
    if (dir.isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) dir.rmdir(folder);
    return deleted;
}

bool handleCommandLine(const QStringList& args, int* exitCode) {
    *exitCode = 0;
    // Only the program path: the window starts normally.
    if (args.size() <= 1) return false;
    const CommandLine line(args);
    // Precedence: "/g x /l 9" only stores the language; /g is not acted on.
    if (line.values.contains(QStringLiteral("/l"))) {
        const QString value = line.values.value(QStringLiteral("/l"));
        // A value that is not a number gives 0, which is no known number, so nothing is stored.
        if (!value.isNull()) setLanguageByNumber(value.toUInt());
        return true;
    }
    if (line.values.contains(QStringLiteral("/g"))) {
        const QString action = line.values.value(QStringLiteral("/g"));
        if (!action.isNull()) sendMaintenanceEvent(action);
        return true;
    }
    if (line.flags.contains(QStringLiteral("/di"))) {
        // The service is checked first, so only one reason is ever printed.
        if (shell().isServiceRunning()) {
            std::fputs("The indexes were not deleted: KRService is running and has them open. Stop it first "
                       "(krsc stop KRService).\n", stderr);
            return true;
        }
        if (isWindowRunning()) {
            std::fputs("The indexes were not deleted: a Koriva Searcher window is running and has them open. Close "
                       "it first.\n", stderr);
            return true;
        }
        // The number of deleted files is not used; the process ends with code 0.
        deleteIndexFiles(indexFolder());
        return true;
    }
    QString text;
    QString scope = QStringLiteral("*");
    QString type = QStringLiteral("*.*");
    if (parseSearchArgs(args, text, scope, type)) {
        switch (searchInRunningInstance(text, scope, type)) {
        case HandOver::NoInstance:
            // False lets main open this window and run the search there.
            return false;
        case HandOver::Accepted:
            return true;
        case HandOver::Refused:
            std::fputs("The running Koriva Searcher window has no drive or file type entry for this search: it shows "
                       "the text and searches nothing.\n", stderr);
            *exitCode = 1;
            return true;
        }
    }
    // Reached by anything that is not one of the cases above, including /s with an empty text;
    // ends with code 0.
    showHelp();
    return true;
}

bool parseSearchArgs(const QStringList& args, QString& text, QString& scope, QString& type) {
    // Only text is reset; scope and type keep whatever the caller passed in.
    text.clear();
    const CommandLine line(args);
    text = line.values.value(QStringLiteral("/s"));
    // A missing /s, an /s as the last argument (null value) and an empty value all return false.
    if (text.isEmpty()) return false;
    // A /d given as the last argument has a null value, so the default scope is kept.
    if (line.values.contains(QStringLiteral("/d")) && !line.values.value(QStringLiteral("/d")).isNull())
        scope = line.values.value(QStringLiteral("/d"));
    if (line.values.contains(QStringLiteral("/e")) && !line.values.value(QStringLiteral("/e")).isNull())
        type = line.values.value(QStringLiteral("/e"));
    return true;
}

}  // namespace kr::gui
