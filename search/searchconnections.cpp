#include "search/searchconnections.h"

#include "common/db/cppsqlite3db.h"

#include <chrono>

CSearchConnections::CSearchConnections(std::function<std::unique_ptr<CppSQLite3DB>()> open)
    : m_open(std::move(open)) {}

CSearchConnections::~CSearchConnections() = default;  // each kept connection's destructor closes it

std::unique_ptr<CppSQLite3DB> CSearchConnections::take(int waitMs) {
    {
        std::unique_lock lock(m_lock);
        if (m_kept.empty() && m_inUse > 0 && waitMs > 0)
            m_given.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return !m_kept.empty() || m_inUse == 0; });
        if (!m_kept.empty()) {
            std::unique_ptr<CppSQLite3DB> db = std::move(m_kept.back());
            m_kept.pop_back();
            ++m_inUse;
            return db;
        }
        ++m_inUse;  // counted before the open, so that a search starting meanwhile waits for this one
    }
    try {
        return m_open();  // outside the lock: opening reads the file
    } catch (...) {
        std::lock_guard lock(m_lock);
        --m_inUse;
        m_given.notify_all();
        throw;
    }
}

void CSearchConnections::give(std::unique_ptr<CppSQLite3DB> db) {
    if (!db) return;
    {
        std::lock_guard lock(m_lock);
        --m_inUse;
        if (!m_closed && int(m_kept.size()) < kKept) m_kept.push_back(std::move(db));
        m_given.notify_all();
    }
    db.reset();  // a connection not kept is closed outside the lock
}

void CSearchConnections::close() {
    std::vector<std::unique_ptr<CppSQLite3DB>> closing;
    {
        std::lock_guard lock(m_lock);
        m_closed = true;
        closing.swap(m_kept);
    }
}

void CSearchConnections::reopen() {
    std::lock_guard lock(m_lock);
    m_closed = false;
}

int CSearchConnections::keptCount() const {
    std::lock_guard lock(m_lock);
    return int(m_kept.size());
}

int CSearchConnections::inUseCount() const {
    std::lock_guard lock(m_lock);
    return m_inUse;
}
