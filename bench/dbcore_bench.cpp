// Index build and search through the database layer, with the real schema and statement texts.
//
// Workloads, each run once per configuration below, in one process:
//   build    insert every document (files row + files_dic row, identifiers by CRC-64) in one transaction;
//            reports wall and CPU seconds, documents/s, MB of text/s, database size and its ratio to the text
//   count    "SELECT count(*) FROM files_dic WHERE txt MATCH ?" on a fresh read-only connection (as the window)
//   ids      the identifiers of the searchable matches (files_dic joined with files, stat=1)
//   for the match texts: a rare word, a common word, a two-letter prefix and a two-word phrase
// Configurations: the floor (FTS4 contentless with unicode61 plus an lz4 text table, no key, no files table), then
// the index schema with unicode61 or krt, each without and with the index key.
//
// Usage: dbcore_bench [--docs N] [--folder DIR] [--runs R] [--only NAME] [--keep DIR]
//   --docs N      generated documents (default 5000, about 8 KB of text each)
//   --folder DIR  index the files under DIR instead (all regular files, read as UTF-8 text)
//   --runs R      timed runs per query, median reported (default 7, after one warm-up run)
//   --only NAME   run only the configurations whose name contains NAME
//   --words a,b,c,d  match texts for rare word, common word, prefix, phrase (defaults suit generated documents)
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

#include "common/db/cppsqlite3db.h"
#include "common/db/crc64.h"
#include "common/db/cryptvfs.h"
#include "common/db/dbkey.h"
#include "common/db/indexschema.h"
#include "common/db/lz4sqlfunctions.h"

using namespace kr::indexdb;

namespace {

struct Document {
    QString path;  // Windows form
    QString ext;
    QByteArray text;  // UTF-8
};

struct Config {
    const char* name;
    bool floor;  // contentless FTS4 + lz4 text table instead of the index schema
    const char* tokenizer;
    bool keyed;
};

const Config kConfigs[] = {
    {"floor: fts4 contentless unicode61 + lz4 table, no key", true, "unicode61", false},
    {"index, unicode61, no key", false, "unicode61", false},
    {"index, unicode61, key", false, "unicode61", true},
    {"index, krt, no key", false, "krt", false},
    {"index, krt, key", false, "krt", true},
};

// Words for generated documents: a Zipf-distributed vocabulary of made-up words in Latin, Cyrillic and CJK script,
// with a few fixed words the queries look for.
class Generator {
public:
    explicit Generator(quint32 seed) : m_rng(seed) {
        const QString latin = "abcdefghijklmnopqrstuvwxyz", cyr = QString::fromUtf8("абвгдежзиклмнопрстуфхцчшщыэюя");
        for (int i = 0; i < 60000; ++i) {
            QString w;
            if (i % 20 == 19) {
                for (int k = 0; k < 2; ++k) w += QChar(0x4E00 + int(m_rng.bounded(2000)));
            } else {
                const QString& alphabet = i % 10 == 9 ? cyr : latin;
                const int len = 2 + int(m_rng.bounded(9));
                for (int k = 0; k < len; ++k) w += alphabet[int(m_rng.bounded(alphabet.size()))];
                if (i % 7 == 0) w[0] = w[0].toUpper();
            }
            m_words.push_back(w.toUtf8());
        }
        m_words[0] = "und";  // the common word
        double sum = 0;
        for (size_t i = 0; i < m_words.size(); ++i) {
            sum += 1.0 / double(i + 1);
            m_cdf.push_back(sum);
        }
        for (double& c : m_cdf) c /= sum;
    }

    Document make(int n, int total) {
        Document d;
        d.ext = n % 5 == 0 ? "md" : "txt";
        d.path = QString("C:\\bench\\%1\\doc%2.%3").arg(QString::number(n % 100), QString::number(n), d.ext);
        const int words = 600 + int(m_rng.bounded(1200));
        QByteArray& t = d.text;
        t.reserve(words * 8);
        for (int i = 0; i < words; ++i) {
            const double u = m_rng.generateDouble();
            const size_t k = size_t(std::lower_bound(m_cdf.begin(), m_cdf.end(), u) - m_cdf.begin());
            t += m_words[std::min(k, m_words.size() - 1)];
            t += i % 15 == 14 ? ". " : " ";
        }
        if (n % 100 == 0) t += " quick brown fox ";
        if (n % 37 == 0) t += " brown quick ";
        if (total > 0 && n % std::max(1, total / 5) == 1) t += " zyxwvutsr ";
        return d;
    }

private:
    QRandomGenerator m_rng;
    std::vector<QByteArray> m_words;
    std::vector<double> m_cdf;
};

std::vector<Document> loadFolder(const QString& folder) {
    std::vector<Document> docs;
    QDirIterator it(folder, QDir::Files | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly)) continue;
        Document d;
        d.path = "C:\\corpus\\" + QDir(folder).relativeFilePath(file).replace('/', '\\');
        d.ext = QFileInfo(file).suffix().toLower();
        d.text = f.readAll();
        docs.push_back(std::move(d));
    }
    std::sort(docs.begin(), docs.end(), [](const Document& a, const Document& b) { return a.path < b.path; });
    return docs;
}

QByteArray schemaText(const char* encoded, const char* tokenizer) {
    return sqlText(encoded).replace("tokenize=krt", QByteArray("tokenize=") + tokenizer);
}

struct BuildResult {
    double seconds = 0;
    double cpuSeconds = 0;  // process CPU time: steadier than wall time on a shared machine
    qint64 dbBytes = 0;
};

BuildResult build(const QString& file, const Config& c, const std::vector<Document>& docs) {
    CppSQLite3DB db;
    db.open(file.toUtf8(), false, c.keyed ? kr::indexDatabaseKey() : QByteArray());
    db.setJournalMode(CppSQLite3DB::kPresetIndex);
    db.execDML(kSqlReadUncommitted);
    QElapsedTimer timer;
    timer.start();
    const std::clock_t cpuStart = std::clock();
    if (c.floor) {
        db.execDML(
            "CREATE VIRTUAL TABLE files_dic USING fts4(ext, txt, content=\"\", tokenize=unicode61);"
            "CREATE TABLE texts(id INTEGER PRIMARY KEY, body BLOB);");
        CppSQLite3Statement fts = db.compileStatement("INSERT INTO files_dic(docid, ext, txt) VALUES (?, ?, ?)");
        CppSQLite3Statement body = db.compileStatement("INSERT INTO texts(id, body) VALUES (?, lz4c(?))");
        db.execDML(kSqlBegin);
        for (const Document& d : docs) {
            const qint64 id = kr::documentId(d.path);
            fts.bindInt64(1, id);
            fts.bindText(2, d.ext);
            fts.bindText(3, d.text);
            fts.execDML();
            body.bindInt64(1, id);
            body.bindText(2, d.text);
            body.execDML();
        }
        db.execDML(kSqlCommit);
    } else {
        db.execDML(kSqlCreateOptions);
        db.execDML(QString(kSqlInsertOption).arg(QLatin1String(kOptionBuildNo), QStringLiteral("394")));
        for (const char* encoded : {kSqlCreateFiles, kSqlCreateFilesIdx, kSqlCreateFilesDic, kSqlCreateDeleteTrigger})
            db.execDML(schemaText(encoded, c.tokenizer).constData());
        CppSQLite3Statement insertFile = db.compileStatement(sqlText(kSqlInsertFile).constData());
        CppSQLite3Statement insertText = db.compileStatement(sqlText(kSqlInsertText).constData());
        db.execDML(kSqlBegin);
        for (const Document& d : docs) {
            const qint64 id = kr::documentId(d.path);
            insertFile.bindInt64(1, id);
            insertFile.bindInt(2, 1700000000);
            insertFile.bindText(3, d.path);
            insertFile.execDML();
            if (QString::fromUtf8(d.text).size() < kMinIndexedTextLength) continue;
            insertText.bindInt64(1, id);
            insertText.bindText(2, d.ext);
            insertText.bindText(3, d.text);
            insertText.execDML();
        }
        db.execDML(kSqlCommit);
    }
    db.execDML("PRAGMA wal_checkpoint(TRUNCATE)");
    BuildResult r;
    r.seconds = double(timer.nsecsElapsed()) / 1e9;
    r.cpuSeconds = double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    db.close();
    r.dbBytes = QFileInfo(file).size() + QFileInfo(file + "-wal").size();
    return r;
}

// Median milliseconds of `runs` executions of a query, after one warm-up; `rows` receives the rows of the last run.
double timeQuery(CppSQLite3DB& db, const char* sql, const QString& match, int runs, qint64& rows) {
    CppSQLite3Statement st = db.compileStatement(sql);
    std::vector<double> ms;
    for (int i = 0; i <= runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        st.bindText(1, match);
        qint64 n = 0, sum = 0;
        for (CppSQLite3Query q = st.execQuery(); !q.atEnd(); q.advance()) {
            sum += q.int64Value(0);
            ++n;
        }
        if (i > 0) ms.push_back(double(timer.nsecsElapsed()) / 1e6);
        rows = n == 1 && QByteArray(sql).contains("count(") ? sum : n;
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    int docsWanted = 5000, runs = 7;
    QString folder, only;
    QStringList matches = {"zyxwvutsr", "und", "ka*", "\"quick brown\""};
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--docs")
            docsWanted = args[i + 1].toInt();
        else if (args[i] == "--folder")
            folder = args[i + 1];
        else if (args[i] == "--runs")
            runs = std::max(1, args[i + 1].toInt());
        else if (args[i] == "--only")
            only = args[i + 1];
        else if (args[i] == "--words")
            matches = args[i + 1].split(',');
    }
    if (matches.size() != 4) {
        std::fprintf(stderr, "--words needs four match texts: rare,common,prefix,phrase\n");
        return 2;
    }

    std::vector<Document> docs;
    if (!folder.isEmpty()) {
        docs = loadFolder(folder);
    } else {
        Generator gen(20261213);
        for (int n = 0; n < docsWanted; ++n) docs.push_back(gen.make(n, docsWanted));
    }
    qint64 textBytes = 0;
    for (const Document& d : docs) textBytes += d.text.size();
    const double mb = double(textBytes) / (1024.0 * 1024.0);
    std::printf("%zu documents, %.1f MiB of text (%s); encryption shim: %s\n", docs.size(), mb,
                folder.isEmpty() ? "generated" : qPrintable(folder), kr::crypt::vfsName() ? "yes" : "none (stub)");
    std::printf("queries (median of %d): rare %s, common %s, prefix %s, phrase %s\n\n", runs, qPrintable(matches[0]),
                qPrintable(matches[1]), qPrintable(matches[2]), qPrintable(matches[3]));
    std::printf(
        "| configuration | build s | build CPU s | docs/s | MiB/s | db MiB | db/text | count ms "
        "(rare/common/prefix/phrase) "
        "| ids ms (rare/common/prefix/phrase) | ids rows |\n|---|---|---|---|---|---|---|---|---|---|\n");

    QTemporaryDir dir;
    for (const Config& c : kConfigs) {
        if (!only.isEmpty() && !QString(c.name).contains(only)) continue;
        const QString file = dir.filePath(QString("bench%1.db").arg(&c - kConfigs));
        try {
            const BuildResult b = build(file, c, docs);
            CppSQLite3DB reader;
            reader.open(file.toUtf8(), true, c.keyed ? kr::indexDatabaseKey() : QByteArray());
            reader.setJournalMode(CppSQLite3DB::kPresetIndex);
            reader.execDML(kSqlReadUncommitted);
            const char* countSql = "SELECT count(*) FROM files_dic WHERE txt MATCH ?";
            const char* idsSql = c.floor ? "SELECT docid FROM files_dic WHERE txt MATCH ?"
                                         : "SELECT files.crc FROM files_dic JOIN files ON files.crc=files_dic.docid "
                                           "WHERE files_dic.txt MATCH ? AND files.stat=1";
            QStringList counts, ids, rows;
            for (const QString& m : matches) {
                qint64 n = 0;
                counts << QString::number(timeQuery(reader, countSql, m, runs, n), 'f', 2);
                ids << QString::number(timeQuery(reader, idsSql, m, runs, n), 'f', 2);
                rows << QString::number(n);
            }
            std::printf("| %s | %.2f | %.2f | %.0f | %.1f | %.1f | %.2f | %s | %s | %s |\n", c.name, b.seconds,
                        b.cpuSeconds, double(docs.size()) / b.seconds, mb / b.seconds,
                        double(b.dbBytes) / (1024.0 * 1024.0),
                        double(b.dbBytes) / double(std::max<qint64>(1, textBytes)), qPrintable(counts.join(" / ")),
                        qPrintable(ids.join(" / ")), qPrintable(rows.join(" / ")));
            std::fflush(stdout);
        } catch (const CppSQLite3Exception& e) {
            std::printf("| %s | failed: %s |\n", c.name, e.message());
        }
        QFile::remove(file);
    }
    return 0;
}
