// The search core's surroundings in the window program: the settings database for the index folder and the
// per-extension totals, the service controller for the indexing service, and the window's question box.
#pragma once

#include "search/searchenv.h"

#include <functional>

class CConfigDB;
class IServiceControl;

class CConfigSearchEnv : public ISearchEnv {
public:
    // config and service must outlive this object; ask runs the window's question (it is called from the
    // loading thread: the window hands it to the GUI thread with a blocking queued call). An empty ask
    // answers false without asking.
    CConfigSearchEnv(CConfigDB& config, IServiceControl& service, std::function<bool()> ask = {});

    // The setting IndexPath as it stands in the file now; empty when it is missing.
    QString indexPath() override;
    // Reloads the settings cache from the file, so totals the service wrote since are seen.
    int totalCount() override;
    bool isServiceInstalled() override;
    bool isServiceRunning() override;
    bool startService() override;
    bool askForStartService() override;
    void markIndexDamaged(const QString& dbKey) override;

private:
    CConfigDB& m_config;
    IServiceControl& m_service;
    std::function<bool()> m_ask;
};
