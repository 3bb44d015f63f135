// Extracts a document's text for the text view in a worker thread, the way the indexer does (plain text in
// process, other types through the helper programs), so the window never waits for it.
//
// Each request gets a number; a new request (or cancel()) sets the cancel flag of the one before, which stops
// its reading and kills its helper program within CDocFile::kCancelPollMs. Only the newest request reports:
// msgTextReady comes on the thread that owns this object, and never for a request that a newer one replaced.
// The destructor cancels and waits for every worker. Requests and cancel come from the owning thread only.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

class CTextExtractor : public QObject {
    Q_OBJECT
public:
    explicit CTextExtractor(QObject* parent = nullptr);
    ~CTextExtractor() override;

    // Starts extracting the document at `path` (Windows form); returns the request's number.
    quint64 request(const QString& path);
    // Cancels the running request; nothing is reported for it.
    void cancel();
    // Number of workers not yet reaped (tests).
    int workerCount() const { return int(m_jobs.size()); }

signals:
    // The text of request `id` (empty when nothing could be extracted).
    void msgTextReady(quint64 id, const QString& text);

private:
    struct Job {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> cancel;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reap(bool all);
    void deliver(quint64 id, const QString& text);

    std::vector<Job> m_jobs;
    quint64 m_latest = 0;
};
