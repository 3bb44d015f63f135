// The window side of the search core: the search threads and the manager hand identifiers and status texts to
// the window through this interface, without knowing the window.
#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

#include "common/db/crc64.h"

class ISearchCallBack {
public:
    virtual ~ISearchCallBack() = default;

    // A batch of matching document identifiers of the current search. Called from search threads, several at
    // once: an implementation only appends under its own lock. The manager calls it while holding its counter
    // lock, so an implementation must never call back into the manager from here.
    virtual void addResults(const QList<kr::DocId>& ids) = 0;

    // Code 0: every drive of the current search has finished (show the remaining rows, enable sorting).
    // Called from a search thread; an implementation hands it to the GUI thread by a queued signal.
    virtual void setStatus(const quint32& code) = 0;

    // A text for the status bar. Called from the loading thread and from search threads; queued to the GUI
    // thread by an implementation.
    virtual void setStatusbar(const QString& text) = 0;
};
