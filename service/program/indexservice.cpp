#include "service/program/indexservice.h"

#include "common/iservicecontrol.h"
#include "common/logsink.h"
#include "common/settings/configdb.h"
#include "common/sysutils.h"

CIndexService::CIndexService(int argc, char** argv, QCoreApplication* app)
    : QtService<QCoreApplication>(argc, argv, QString::fromLatin1(kServiceName)), m_app(app) {
    setStartupType(AutoStartup);
    setServiceFlags(NeedsStopOnShutdown);
    setDisplayName(QStringLiteral("Koriva Searcher Indexing Service"));
    // What the service reads from its environment (the application folder, the drive table, the document-export
    // component's folder, the data folder used when the application folder is not writable): the service keeps
    // them as they were at install, so that a start at login, without the installer's shell, works on the same
    // folders and drives.
    setServiceEnvironment({QStringLiteral("KR_APP_DIR"), QStringLiteral("KR_DRIVES"), QStringLiteral("KR_DRIVE_TABLE"),
                           QStringLiteral("KR_OOTI_DIR"), QStringLiteral("XDG_DATA_HOME")});
    setServiceDescription(QStringLiteral(
        "Koriva Searcher Full-Text Indexing Engine, which enumerates and monitors the contents of supporting files "
        "and indexes them for quick searching."));
    // Only the bare switches: "-install", "-uninstall" and "-i <account>" leave the component alone.
    if (argc == 2) {
        const QString arg = QString::fromLocal8Bit(argv[1]);
        if (arg == QLatin1String("-i")) kr::installOutsideIn();
        else if (arg == QLatin1String("-u")) kr::uninstallOutsideIn();
    }
}

CIndexService::~CIndexService() = default;

void CIndexService::start() {
    kr::repairPdfIFilterRegistration();
    kr::setSetting(QString::fromLatin1(kr::kSettingExtChanged), QStringLiteral("1"));
    m_indexMgr.setUpdateTime();
    m_indexMgr.start(QThread::IdlePriority);
}

void CIndexService::stop() { m_indexMgr.stop(); }

void CIndexService::pause() {}

void CIndexService::resume() {}

void CIndexService::processCommand(int code) {
    switch (code) {
    case kr::kServiceReloadConfig:
        kr::writeLog(QStringLiteral("Get cmd KR_SERVICE_RELOAD_CONFIG"));
        m_indexMgr.reloadAsync();
        break;
    case kr::kServiceSetUpdateTime:
        kr::writeLog(QStringLiteral("Get cmd KR_SERVICE_SET_UPDATE_TIME"));
        m_indexMgr.setUpdateTime();
        break;
    default:
        break;
    }
}

void CIndexService::createApplication(int&, char**) {}

int CIndexService::executeApplication() { return m_app->exec(); }
