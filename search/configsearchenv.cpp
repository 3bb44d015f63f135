/*
 * Answers the search code's questions about its environment: the index path and total count come
 * from the settings database, the service's installed and running state and its start come from
 * the service control, and whether to start it comes from a caller-supplied function.
 */
#include "search/configsearchenv.h"

#include "common/iservicecontrol.h"
#include "common/settings/configdb.h"

CConfigSearchEnv::CConfigSearchEnv(CConfigDB& config, IServiceControl& service, std::function<bool()> ask)
    : m_config(config), m_service(service), m_ask(std::move(ask)) {}

QString CConfigSearchEnv::indexPath() {
    QString path;
    m_config.getSetting(QString::fromLatin1(kr::kSettingIndexPath), path);
    return path;
}

int CConfigSearchEnv::totalCount() {
    m_config.reload();
    return m_config.getTotalCount();
}

bool CConfigSearchEnv::isServiceInstalled() { return m_service.isInstalled(); }
bool CConfigSearchEnv::isServiceRunning() { return m_service.isRunning(); }
bool CConfigSearchEnv::startService() { return m_service.start(); }
// With no asking function given, the answer is always no.
bool CConfigSearchEnv::askForStartService() { return m_ask ? m_ask() : false; }
void CConfigSearchEnv::markIndexDamaged(const QString& dbKey) { m_config.setSetting(dbKey, QStringLiteral("1")); }
