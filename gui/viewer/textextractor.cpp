#include "gui/viewer/textextractor.h"

#include "common/documents/docfile.h"

#include <QMetaObject>
#include <QPointer>

CTextExtractor::CTextExtractor(QObject* parent) : QObject(parent) {}

CTextExtractor::~CTextExtractor() {
    cancel();
    reap(true);
}

quint64 CTextExtractor::request(const QString& path) {
    cancel();
    reap(false);
    const quint64 id = ++m_latest;
    Job job;
    job.cancel = std::make_shared<std::atomic<bool>>(false);
    job.done = std::make_shared<std::atomic<bool>>(false);
    job.thread = std::thread([this, id, path, cancel = job.cancel, done = job.done] {
        CDocFile doc(path);
        doc.setCancelFlag(cancel.get(), true);  // a superseded helper is killed, not waited for
        doc.extractText();
        if (!cancel->load() && !doc.wasCancelled()) {
            const QString text = doc.text();
            // Queued to this object's thread; dropped when the object is gone (the destructor joins first).
            QMetaObject::invokeMethod(this, [this, id, text] { deliver(id, text); }, Qt::QueuedConnection);
        }
        done->store(true, std::memory_order_release);
    });
    m_jobs.push_back(std::move(job));
    return id;
}

void CTextExtractor::cancel() {
    ++m_latest;  // a result already queued for the cancelled request is dropped too
    for (Job& job : m_jobs) job.cancel->store(true);
}

void CTextExtractor::deliver(quint64 id, const QString& text) {
    if (id == m_latest) emit msgTextReady(id, text);
}

void CTextExtractor::reap(bool all) {
    for (auto it = m_jobs.begin(); it != m_jobs.end();) {
        if (all || it->done->load(std::memory_order_acquire)) {
            it->thread.join();
            it = m_jobs.erase(it);
        } else {
            ++it;
        }
    }
}
