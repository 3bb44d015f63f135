// The thread that stops the indexing service while the window keeps painting under its spinner: run() asks the
// controller it was given whether the service runs and, if so, stops it (which waits up to about two seconds for
// the end). It touches no window data.
#pragma once

#include <QThread>
#include <memory>

class IServiceControl;

class CStopServie : public QThread {
public:
    // `service`: a controller of the thread's own (owned), since a controller is used by one thread at a time.
    explicit CStopServie(std::unique_ptr<IServiceControl> service);
    ~CStopServie() override;

protected:
    void run() override;

private:
    std::unique_ptr<IServiceControl> m_service;
};
