// The CRC-64 document identifier: published vectors, the table's first entries and the path conversion.
#include "common/db/crc64.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <thread>
#include <vector>

namespace {

TEST(Crc64Test, KnownIdentifiers) {
    struct Row {
        QString path;
        quint64 id;
    };
    const Row rows[] = {
        {"123456789", 0x9D13A61C0E5B0FF5ULL},
        {"a", 0x318C0BD8533F5665ULL},
        {"", 0},
        {QString(), 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path.toStdString());
        EXPECT_EQ(quint64(kr::documentId(r.path)), r.id);
    }
    EXPECT_EQ(kr::documentId("123456789"), -7128171145767219211LL);  // the stored, signed form
}

TEST(Crc64Test, TableAndIncrementalUpdate) {
    kr::crc64InitTable();
    kr::crc64InitTable();  // later calls change nothing
    // From a zero register one byte b gives table[b]: entry 1 is the polynomial, entry 0 is zero.
    const unsigned char one = 1, zero = 0;
    EXPECT_EQ(kr::crc64Update(0, &one, 1), kr::kCrc64Poly);
    EXPECT_EQ(kr::crc64Update(0, &zero, 1), 0u);

    const QByteArray text = "C:\\Users\\ann\\report.pdf";
    quint64 split = kr::crc64Update(kr::kCrc64Init, text.constData(), 7);
    split = kr::crc64Update(split, text.constData() + 7, text.size() - 7);
    EXPECT_EQ(qint64(split), kr::documentIdUtf8(text));
    EXPECT_EQ(kr::crc64Update(split, text.constData(), 0), split);
}

TEST(Crc64Test, PathsAreHashedAsUtf8Exactly) {
    // Case and separators make different documents.
    EXPECT_NE(kr::documentId("C:\\A.txt"), kr::documentId("c:\\a.txt"));
    EXPECT_NE(kr::documentId("C:\\A.txt"), kr::documentId("C:/A.txt"));
    const QString path = QString::fromUtf8("D:\\Übersicht\\Zoë 日本 😀.txt");
    EXPECT_EQ(kr::documentId(path), kr::documentIdUtf8(path.toUtf8()));
    EXPECT_NE(kr::documentId(path), kr::documentIdUtf8(path.toLatin1()));
}

TEST(Crc64Test, FirstUseFromManyThreads) {
    std::vector<qint64> ids(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ids.size(); ++i) threads.emplace_back([&ids, i] { ids[i] = kr::documentId("123456789"); });
    for (auto& t : threads) t.join();
    for (qint64 id : ids) EXPECT_EQ(id, -7128171145767219211LL);
}

}  // namespace
