// What the search core's index loading asks of its surroundings: the settings it reads and the indexing
// service it may start. The window gives the real one (settings database and service controller); tests give
// a double for the service, which cannot run here.
#pragma once

#include <QString>

class ISearchEnv {
public:
    virtual ~ISearchEnv() = default;

    // The setting IndexPath: the folder holding the drive databases (Windows or native form).
    virtual QString indexPath() = 0;
    // Reloads the settings cache from the settings database, then returns the sum of the per-extension file
    // totals (0 while nothing has been indexed). Called again on every try of the loading, so totals the service
    // wrote in the meantime are seen.
    virtual int totalCount() = 0;

    // The indexing service "KRService".
    virtual bool isServiceInstalled() = 0;
    virtual bool isServiceRunning() = 0;
    virtual bool startService() = 0;
    // Asks the user whether to start the service (the window's question box); the answer is not used further.
    // Called from the loading thread; the window hands it to the GUI thread with a blocking queued call.
    virtual bool askForStartService() = 0;

    // A search met a damaged page (code 11) in the database named `dbKey` ("<IndexPath>\<letter>.db", the key of
    // its damage flag): stores the flag "1", so the service builds the database anew at its next start. Called from
    // search threads and the GUI thread; must be thread-safe.
    virtual void markIndexDamaged(const QString& dbKey) = 0;
};
