// The lz4c/lz4d SQL functions on a real connection: the value format, round trips and every malformed value.
#include "common/db/lz4sqlfunctions.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QRandomGenerator>
#include <thread>

#include "common/db/cppsqlite3db.h"
#include "support/testutil.h"

namespace {

class Lz4Test : public ::testing::Test {
protected:
    void SetUp() override { m_db.open(m_dir.file("lz4.db").toUtf8(), false); }

    // Runs "SELECT <expr>" with ?1 bound to `arg` as a blob and returns the hex of the result, or "NULL". (The layer
    // binds no blobs: the stored values are blobs, so the test binds them directly.)
    QByteArray hexOf(const char* expr, const QByteArray& arg = QByteArray()) {
        const QByteArray sql = QString("SELECT CASE WHEN (%1) IS NULL THEN 'NULL' ELSE hex(%1) END").arg(expr).toUtf8();
        sqlite3_stmt* raw = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(m_db.handle(), sql.constData(), -1, &raw, nullptr), SQLITE_OK);
        if (!arg.isNull()) sqlite3_bind_blob(raw, 1, arg.constData(), int(arg.size()), SQLITE_TRANSIENT);
        QByteArray out;
        if (sqlite3_step(raw) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
        sqlite3_finalize(raw);
        return out;
    }

    kr::test::TempDir m_dir;
    CppSQLite3DB m_db;
};

TEST_F(Lz4Test, ValueFormat) {
    EXPECT_EQ(hexOf("lz4c('')"), "0000000000");
    EXPECT_EQ(hexOf("lz4d(lz4c(''))"), "NULL");
    EXPECT_EQ(hexOf("lz4c(NULL)"), "NULL");
    EXPECT_EQ(hexOf("lz4d(NULL)"), "NULL");
    EXPECT_EQ(hexOf("substr(lz4c(printf('%.1000c', 'x')), 1, 4)"), "000003E8");
    EXPECT_EQ(hexOf("lz4d(lz4c('Grüße'))"), QByteArray("Grüße").toHex().toUpper());
    // Numbers are compressed as their text.
    EXPECT_EQ(hexOf("lz4d(lz4c(12345))"), QByteArray("12345").toHex().toUpper());
    EXPECT_EQ(kr::lz4Compress("", 0).toHex(), "0000000000");
}

TEST_F(Lz4Test, RoundTripsWhatItCompresses) {
    QRandomGenerator rng(7);
    QByteArray noise(70000, Qt::Uninitialized);
    rng.fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
    const QByteArray inputs[] = {
        "a",
        QByteArray(1 << 20, 'z'),
        noise,
        QByteArray("zero\0bytes\0inside", 17),
        QString::fromUtf8("日本語のテキスト ").repeated(500).toUtf8(),
    };
    for (const QByteArray& in : inputs) {
        SCOPED_TRACE(in.size());
        const QByteArray packed = kr::lz4Compress(in.constData(), in.size());
        ASSERT_GT(packed.size(), 4);
        EXPECT_EQ(kr::lz4Decompress(packed.constData(), packed.size()), in);
        EXPECT_EQ(hexOf("lz4c(?1)", in), packed.toHex().toUpper());
        EXPECT_EQ(hexOf("lz4d(?1)", packed), in.toHex().toUpper());
    }
}

TEST_F(Lz4Test, MalformedValuesGiveNull) {
    const QByteArray good = kr::lz4Compress("hello hello hello hello world", 29);
    auto withLength = [&](quint32 n) {
        QByteArray v = good;
        v[0] = char(n >> 24);
        v[1] = char(n >> 16);
        v[2] = char(n >> 8);
        v[3] = char(n);
        return v;
    };
    struct Row {
        const char* name;
        QByteArray value;
    };
    const Row rows[] = {
        {"empty", QByteArray("")},
        {"four bytes", QByteArray::fromHex("00000001")},
        {"header claims more", withLength(30)},
        {"header claims less", withLength(28)},
        {"header claims 4 GiB", withLength(0xFFFFFFFFu)},
        {"header claims 300x the block", withLength(quint32(good.size() - 4) * 300)},
        {"byte appended", good + 'x'},
        {"block cut short", good.left(good.size() - 1)},
        {"literal run past the end", QByteArray::fromHex("00000010F0")},
        {"match before the start", QByteArray::fromHex("000000081061FFFF00")},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(hexOf("lz4d(?1)", r.value), "NULL");
        EXPECT_TRUE(kr::lz4Decompress(r.value.constData(), r.value.size()).isNull());
    }
    EXPECT_EQ(kr::lz4Decompress(good.constData(), good.size()), "hello hello hello hello world");
}

// Values from a damaged file: any byte may be anything. The decoder must never read or write outside its buffers
// (the sanitizer builds check that) and never raise an SQL error.
TEST_F(Lz4Test, MutatedValuesNeverFail) {
    QRandomGenerator rng(11);
    const QByteArray text = QByteArray("The quick brown fox jumps over the lazy dog. ").repeated(40);
    const QByteArray good = kr::lz4Compress(text.constData(), text.size());
    for (int round = 0; round < 3000; ++round) {
        QByteArray v = good;
        const int edits = 1 + int(rng.bounded(4));
        for (int e = 0; e < edits; ++e) v[int(rng.bounded(v.size()))] = char(rng.bounded(256));
        if (round % 7 == 0) v.truncate(int(rng.bounded(v.size())));
        const QByteArray out = kr::lz4Decompress(v.constData(), v.size());
        const QByteArray hex = hexOf("lz4d(?1)", v);
        ASSERT_FALSE(hex.isEmpty());
        EXPECT_EQ(hex == "NULL", out.isNull());
    }
}

// The value the extraction team prepares: lz4d reads it back, it is smaller than lz4c's own on text, and lz4c hands
// it out, on the scope's thread only, for exactly the scope's bytes; any other argument is compressed as usual.
TEST_F(Lz4Test, PreparedValuesDecodeAndStandInForExactlyTheirInput) {
    // Words drawn at random, as in prose: repeats at every distance, which the high-compression search finds more of.
    const QStringList words = QString::fromUtf8("Grüße aus dem Lager der Stadt 東京 river stone light the of and "
                                                "Zeile vielen seven numbers 1987 over under; quiet, loud.").split(' ');
    QRandomGenerator rng(3);
    QString prose;
    for (int i = 0; i < 3000; ++i) prose += words[int(rng.bounded(words.size()))] + QLatin1Char(' ');
    const QByteArray text = prose.toUtf8();
    const QByteArray prepared = kr::lz4CompressPrepared(text.constData(), text.size());
    const QByteArray plain = kr::lz4Compress(text.constData(), text.size());
    ASSERT_FALSE(prepared.isNull());
    EXPECT_EQ(prepared.left(4), plain.left(4));  // the same length header
    EXPECT_LT(prepared.size(), plain.size());
    EXPECT_EQ(kr::lz4Decompress(prepared.constData(), prepared.size()), text);
    EXPECT_EQ(hexOf("lz4d(?1)", prepared), text.toHex().toUpper());
    EXPECT_EQ(kr::lz4CompressPrepared("", 0).toHex(), "0000000000");

    const QByteArray other = text.left(text.size() - 1) + 'x';
    {
        kr::CLz4PreparedScope scope(text.constData(), text.size(), prepared);
        EXPECT_EQ(hexOf("lz4c(?1)", text), prepared.toHex().toUpper());
        const int uses = scope.uses();
        EXPECT_GT(uses, 0);
        EXPECT_EQ(hexOf("lz4c(?1)", other), kr::lz4Compress(other.constData(), other.size()).toHex().toUpper());
        EXPECT_EQ(hexOf("lz4c(?1)", text.left(100)), kr::lz4Compress(text.constData(), 100).toHex().toUpper());
        EXPECT_EQ(scope.uses(), uses);
        QByteArray elsewhere;
        std::thread([&] {
            CppSQLite3DB db;
            db.open(m_dir.file("other.db").toUtf8(), false);
            sqlite3_stmt* raw = nullptr;
            sqlite3_prepare_v2(db.handle(), "SELECT hex(lz4c(?1))", -1, &raw, nullptr);
            sqlite3_bind_blob(raw, 1, text.constData(), int(text.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(raw) == SQLITE_ROW) elsewhere = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
            sqlite3_finalize(raw);
        }).join();
        EXPECT_EQ(elsewhere, plain.toHex().toUpper());
        EXPECT_EQ(scope.uses(), uses);
    }
    EXPECT_EQ(hexOf("lz4c(?1)", text), plain.toHex().toUpper());
}

}  // namespace
