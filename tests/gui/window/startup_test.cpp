// The start of the search program: the command-line table, the index deletion of /di, the language numbers,
// Qt's translations in the resources, the installation event of /g against a collector that never answers, and
// the KRGUI program itself with /l 7, /l 3 and /di (also while a KRService of its runtime folder or of another runs,
// and while a window runs).
#include "gui/window/startup.h"

#include "common/ganalytics.h"
#include "common/settings/configdb.h"
#include "gui/widgetapp.h"
#include "gui/windowfixture.h"
#include "platform/filelock.h"
#include "search/searchfixture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTranslator>
#include <memory>

#if defined(__SANITIZE_THREAD__)
// Qt's network thread (the /g event) hands replies over through Qt's own locks, which are not instrumented in
// this build; races are looked for in instrumented code only.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

namespace {

using namespace kr::gui;

std::string u8(const QString& s) { return s.toStdString(); }

kr::test::TempDir* g_root = nullptr;

class StartupTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_root = new kr::test::TempDir;
        kr::test::startWindowProcess(*g_root);
    }
    static void TearDownTestSuite() {
        delete g_root;
        g_root = nullptr;
    }
    void SetUp() override {
        setUiSeam(&m_seam);
        setShell(&m_shell);
        kr::setSetting("Language", "English");
    }
    void TearDown() override {
        setUiSeam(nullptr);
        setShell(nullptr);
    }
    static QStringList line(const QString& args) {
        QStringList out{"KRGUI"};
        if (!args.isEmpty()) out += args.split(' ');
        return out;
    }
    // handleCommandLine's answer; the exit code must be 0 whenever it ends the process here.
    static bool endsProcess(const QString& args) {
        int code = -1;
        const bool result = handleCommandLine(line(args), &code);
        EXPECT_EQ(code, 0) << args.toStdString();
        return result;
    }
    QString language() {
        QString value;
        kr::getSetting("Language", value);
        return value;
    }

    kr::test::CScriptedSeam m_seam;
    kr::test::CRecordingShell m_shell;
};

TEST_F(StartupTest, CommandLineTable) {
    struct Row {
        const char* args;
        bool ends;        // handleCommandLine's answer
        bool help;        // the help box was shown
        const char* language;  // the setting afterwards
        const char* text;      // parseSearchArgs
        const char* scope;
        const char* type;
    };
    const Row rows[] = {
        {"", false, false, "English", "", "*", "*.*"},
        {"/?", true, true, "English", "", "*", "*.*"},
        {"hello", true, true, "English", "", "*", "*.*"},
        {"/s", true, true, "English", "", "*", "*.*"},               // /s last: no text
        {"/S x", true, true, "English", "", "*", "*.*"},             // switches are case-sensitive
        {"/d D: /s girls", false, false, "English", "girls", "D:", "*.*"},
        {"/s girls /d D: /e docx", false, false, "English", "girls", "D:", "docx"},
        {"/l 7 /s x", true, false, "Deutsch", "x", "*", "*.*"},      // only stores the language
        {"/l 3", true, false, "English", "", "*", "*.*"},            // unknown number: nothing stored
        {"/l", true, false, "English", "", "*", "*.*"},              // no value: nothing
        {"/l abc", true, false, "English", "", "*", "*.*"},          // not a number: 0, unknown
        {"/s /di", false, false, "English", "/di", "*", "*.*"},      // the value of /s, never a switch
        {"/g", true, false, "English", "", "*", "*.*"},              // no value: nothing sent
        {"/s a /s b", false, false, "English", "a", "*", "*.*"},     // the first occurrence counts
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args);
        kr::setSetting("Language", "English");
        m_seam.boxes.clear();
        EXPECT_EQ(endsProcess(row.args), row.ends);
        EXPECT_EQ(!m_seam.boxes.isEmpty(), row.help);
        if (row.help) {
            EXPECT_EQ(u8(m_seam.boxes[0].title), "1136|%1|%2");
        }
        EXPECT_EQ(u8(language()), row.language);
        QString text, scope = "*", type = "*.*";
        EXPECT_EQ(parseSearchArgs(line(row.args), text, scope, type), QString(row.text) != "");
        EXPECT_EQ(u8(text), row.text);
        EXPECT_EQ(u8(scope), row.scope);
        EXPECT_EQ(u8(type), row.type);
    }
    // The help box lists the switches and the examples.
    endsProcess("/?");
    const QString help = m_seam.boxes.last().text;
    EXPECT_TRUE(help.startsWith("1129|%1|%2\n\t1130|%1|%2\n\n\t/? 1131|%1|%2\n\t/s 1132|%1|%2\n")) << u8(help);
    // The examples name the program by the path it runs from.
    EXPECT_TRUE(help.endsWith("\t3 " + QCoreApplication::applicationFilePath() + " /s girls /d D: /e docx\n")) << u8(help);
    EXPECT_EQ(m_seam.boxes.last().buttons, QStringList({"1069|%1|%2"}));
}

// The window's class, desktop entry and icon, by which docks and task switchers show the program.
TEST_F(StartupTest, TheIdentityNamesTheDesktopEntryAndTheIcon) {
    initAppIdentity(qobject_cast<QApplication*>(QCoreApplication::instance()));
    EXPECT_EQ(u8(QCoreApplication::applicationName()), "Koriva Searcher");
    EXPECT_EQ(u8(QGuiApplication::desktopFileName()), "koriva-searcher");
    EXPECT_FALSE(QApplication::windowIcon().isNull());
    EXPECT_FALSE(QApplication::windowIcon().availableSizes().isEmpty());
}

// A start with a search and no window to take it is the common case: nothing is written to standard error.
TEST_F(StartupTest, FindingNoWindowWritesNoMessage) {
    static QStringList messages;
    messages.clear();
    const QtMessageHandler before = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { messages.append(text); });
    kr::test::TempDir empty;
    {
        kr::test::ScopedEnv env("XDG_RUNTIME_DIR", empty.path().toUtf8());
        EXPECT_EQ(searchInRunningInstance("report", "*", "*.*"), HandOver::NoInstance);
    }
    {
        kr::test::ScopedEnv env("XDG_RUNTIME_DIR", QByteArray());
        EXPECT_EQ(searchInRunningInstance("report", "*", "*.*"), HandOver::NoInstance);
    }
    qInstallMessageHandler(before);
    EXPECT_EQ(messages, QStringList());
}

TEST_F(StartupTest, LanguageNumbersAndQtTranslations) {
    const std::pair<unsigned, const char*> numbers[] = {{4, "简体中文"}, {7, "Deutsch"}, {9, "English"},
                                                        {10, "Español"}, {12, "Français"}, {17, "日本語"},
                                                        {22, "Português"}};
    for (const auto& [n, name] : numbers) {
        EXPECT_TRUE(setLanguageByNumber(n));
        EXPECT_EQ(u8(language()), name);
    }
    EXPECT_FALSE(setLanguageByNumber(3));
    EXPECT_EQ(u8(language()), "Português");
    for (const char* name : {"简体中文", "日本語", "Français", "Español", "Português"}) {
        SCOPED_TRACE(name);
        QTranslator translator;
        EXPECT_TRUE(translator.load(qtTranslationResource(QString::fromUtf8(name))));
    }
    QTranslator german;
    EXPECT_EQ(u8(qtTranslationResource("Deutsch")), ":/QM/Resources/QM/qt_de.qm");
    EXPECT_FALSE(german.load(qtTranslationResource("Deutsch")));  // none shipped: an empty translator
    EXPECT_TRUE(qtTranslationResource("English").isEmpty());
}

// The index folder of /di: drive databases with their journals go; everything else stays.
void fillIndexFolder(const QString& dir) {
    QDir().mkpath(dir + "/sub");
    for (const char* name : {"C.db", "C.db-wal", "C.db-shm", "D.db", "config.db", "KRGLog.db", "notes.db", "sub/E.db",
                             ".F.db", "c.db"})
        kr::test::writeFile(dir + '/' + name, "x");
    QFile::link(dir + "/notes.db", dir + "/G.db");
}

QStringList left(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

TEST_F(StartupTest, DeletingIndexesTakesOnlyDriveDatabasesAndNothingWhileTheServiceRuns) {
    const QString dir = g_root->file("idx-di");
    fillIndexFolder(dir);
    kr::setSetting("IndexPath", dir);
    m_shell.runningProcesses = {"KRService.exe"};
    EXPECT_TRUE(endsProcess("/di"));
    EXPECT_EQ(left(dir).size(), 11);  // nothing deleted
    m_shell.runningProcesses.clear();
    EXPECT_TRUE(endsProcess("/di"));
    EXPECT_EQ(left(dir), QStringList({".F.db", "G.db", "KRGLog.db", "c.db", "config.db", "notes.db", "sub"}));

    // Only drive databases in it: the folder goes too.
    const QString only = g_root->file("idx-only");
    for (const char* name : {"C.db", "D.db-wal"}) kr::test::writeFile(only + '/' + name, "x");
    kr::setSetting("IndexPath", only);
    EXPECT_TRUE(endsProcess("/di"));
    EXPECT_FALSE(QFileInfo::exists(only));
}

TEST_F(StartupTest, InstallationEventEndsAlsoWhenTheCollectorNeverAnswers) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QByteArray received;
    QList<QTcpSocket*> held;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = server.nextPendingConnection()) {
            held.append(s);
            QObject::connect(s, &QTcpSocket::readyRead, [&received, s] { received += s->readAll(); });
        }
    });
    GAnalytics::setCollectorHost(QStringLiteral("127.0.0.1:%1").arg(server.serverPort()));
    EXPECT_TRUE(endsProcess("/g install"));
    GAnalytics::resetCollectorHost();
    EXPECT_TRUE(received.contains("ec=Maint&ea=install")) << received.constData();
}

// Starts the program itself, in a temporary application folder that is also its runtime folder.
void startKrgui(QProcess& p, const QString& app, const QStringList& args) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KR_APP_DIR", app);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", app);
    env.insert("KR_SCM_ROOT", app + "/services");  // never the user's own installed services
    p.setProcessEnvironment(env);
    p.start(kr::test::binPath("KRGUI"), args);
}

// Runs the program itself to its end.
int runKrgui(const QString& app, const QStringList& args, QByteArray* err = nullptr) {
    QProcess p;
    startKrgui(p, app, args);
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return -2;
    }
    if (err) *err = p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

TEST_F(StartupTest, TheProgramStoresTheLanguageAndDeletesIndexes) {
    const QString app = g_root->file("program");
    QDir().mkpath(app);
    const QString index = g_root->file("program-idx");
    fillIndexFolder(index);
    // Languages of this installation: a start with a language whose file is missing would store English.
    kr::test::writeFile(app + "/Language/English.ini", "[Info]\nName=English\n[Texts]\n1069=OK\n");
    kr::test::writeFile(app + "/Language/Deutsch.ini", "[Info]\nName=Deutsch\n[Texts]\n1069=OK\n");
    {
        CConfigDB config(app + "/config.db", app);
        ASSERT_TRUE(config.setSetting("IndexPath", index));
    }
    auto stored = [&] {
        CConfigDB config(app + "/config.db", app);
        QString value;
        config.getSetting("Language", value);
        return value;
    };
    EXPECT_EQ(runKrgui(app, {"/l", "7"}), 0);
    EXPECT_EQ(u8(stored()), "Deutsch");
    EXPECT_EQ(runKrgui(app, {"/l", "3"}), 0);
    EXPECT_EQ(u8(stored()), "Deutsch");

    // A KRService of the window's runtime folder keeps every index; one of another runtime folder (another
    // user session's or test's) does not count.
    const QString service = g_root->file("service-bin/KRService");
    QDir().mkpath(QFileInfo(service).absolutePath());
    ASSERT_TRUE(QFile::copy(kr::test::binPath("krsleeper"), service));
    auto startService = [&](const QString& runtime) {
        auto* p = new QProcess;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", runtime);
        p->setProcessEnvironment(env);
        p->start(service, {});
        EXPECT_TRUE(p->waitForStarted());
        return std::unique_ptr<QProcess>(p);
    };
    const QStringList all = left(index);
    {
        auto running = startService(app);
        QByteArray err;
        EXPECT_EQ(runKrgui(app, {"/di"}, &err), 0);
        EXPECT_EQ(left(index), all);
        EXPECT_TRUE(err.contains("KRService is running")) << err.constData();
        EXPECT_TRUE(err.contains("(krsc stop KRService)")) << err.constData();
        running->kill();
        running->waitForFinished();
    }
    // Nor while a window of this user runs: it has them open too. What tells is the mark every window takes as
    // it starts (WindowTest checks that a window holds it); it is held here in place of a whole window process,
    // which would install and start the real service of this build for the user.
    {
        kr::test::ScopedEnv runtime("XDG_RUNTIME_DIR", app.toUtf8());
        const auto mark = kr::gui::takeWindowMark();
        ASSERT_NE(mark, nullptr);
        QByteArray err;
        EXPECT_EQ(runKrgui(app, {"/di"}, &err), 0);
        EXPECT_EQ(left(index), all);
        EXPECT_TRUE(err.contains("window is running")) << err.constData();
    }
    auto other = startService(g_root->file("other-session"));
    EXPECT_EQ(runKrgui(app, {"/di"}), 0);
    EXPECT_EQ(left(index), QStringList({".F.db", "G.db", "KRGLog.db", "c.db", "config.db", "notes.db", "sub"}));
    EXPECT_TRUE(QFileInfo::exists(app + "/KRGLog.db"));
    other->kill();
    other->waitForFinished();
}

}  // namespace
