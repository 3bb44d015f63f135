// Writes drive index databases for tests and benchmarks: the real schema, the real key and encryption, the
// real tokenizer, filled through the database layer in one transaction per commit().
#pragma once

#include "common/db/cppsqlite3db.h"
#include "common/db/crc64.h"
#include "common/db/dbkey.h"
#include "common/db/indexschema.h"

#include <QFile>
#include <QString>

namespace kr::test {

struct GenDoc {
    QString path;  // Windows form, "C:\dir\a.txt"; its CRC-64 is the identifier
    QString ext;   // without dot
    QString text;  // the indexed text; 2 characters or fewer give no full-text row, as in the service
    int stat = 1;  // 0: hidden from searches
};

class CIndexWriter {
public:
    // Creates (or opens) the database at the native path `file`, keyed, with the index schema.
    explicit CIndexWriter(const QString& file) {
        m_db.open(QFile::encodeName(file), false, kr::indexDatabaseKey());
        m_db.setJournalMode(CppSQLite3DB::kPresetIndex);
        kr::indexdb::createSchema(m_db);
        m_insertFile = m_db.compileStatement(kr::indexdb::sqlText(kr::indexdb::kSqlInsertFile).constData());
        m_insertText = m_db.compileStatement(kr::indexdb::sqlText(kr::indexdb::kSqlInsertText).constData());
        m_hide = m_db.compileStatement(kr::indexdb::sqlText(kr::indexdb::kSqlMarkRemoved).constData());
        m_db.execDML(kr::indexdb::kSqlBegin);
    }
    ~CIndexWriter() {
        try {
            m_db.execDML(kr::indexdb::kSqlCommit);
        } catch (const CppSQLite3Exception&) {
        }
    }

    // Adds a document; returns its identifier.
    qint64 add(const GenDoc& doc) {
        const qint64 id = kr::documentId(doc.path);
        m_insertFile.bindInt64(1, id);
        m_insertFile.bindInt(2, 1700000000);
        m_insertFile.bindText(3, doc.path);
        m_insertFile.execDML();
        if (doc.text.size() > 2) {
            m_insertText.bindInt64(1, id);
            m_insertText.bindText(2, doc.ext);
            m_insertText.bindText(3, doc.text);
            m_insertText.execDML();
        }
        if (doc.stat == 0) {
            m_hide.bindInt64(1, id);
            m_hide.execDML();
        }
        return id;
    }

    // Commits what was added; a new transaction starts for what follows.
    void commit() {
        m_db.execDML(kr::indexdb::kSqlCommit);
        m_db.execDML(kr::indexdb::kSqlBegin);
    }

    CppSQLite3DB& db() { return m_db; }

private:
    CppSQLite3DB m_db;
    CppSQLite3Statement m_insertFile;
    CppSQLite3Statement m_insertText;
    CppSQLite3Statement m_hide;
};

}  // namespace kr::test
