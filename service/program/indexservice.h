// The service object of KRService: binds the host's life cycle to the index manager. Start starts the manager's
// thread, stop stops it, and two user commands reload the configuration (1) or re-read the rescan schedule (2);
// other commands are ignored without a log line. The service cannot be suspended; it stops on shutdown.
//
// Identity: name "KRService", display name "Koriva Searcher Indexing Service", automatic start.
// Log lines: "Get cmd KR_SERVICE_RELOAD_CONFIG", "Get cmd KR_SERVICE_SET_UPDATE_TIME".
#pragma once

#include "service/host/qtservice.h"
#include "service/program/indexmgr.h"

#include <QCoreApplication>

class CIndexService : public QtService<QCoreApplication> {
public:
    static constexpr const char* kServiceName = "KRService";

    // Builds the index manager in the calling (main) thread, sets the identity, and for the single switch "-i" runs
    // the document-export component's installer, for "-u" its uninstaller, before the host handles the switch.
    // `app`: the application object main built; the service neither makes nor destroys one.
    CIndexService(int argc, char** argv, QCoreApplication* app);
    ~CIndexService() override;

    CIndexMgr& indexMgr() { return m_indexMgr; }

protected:
    // PDF filter registration repaired, ExtChanged set to "1", the rescan timer armed, the manager's thread
    // started at idle priority.
    void start() override;
    // Returns once the manager has stopped.
    void stop() override;
    void pause() override;
    void resume() override;
    void processCommand(int code) override;
    // Nothing: main has built the application object.
    void createApplication(int& argc, char** argv) override;
    // Runs the application's event loop.
    int executeApplication() override;

private:
    CIndexMgr m_indexMgr;
    QCoreApplication* m_app;
};
