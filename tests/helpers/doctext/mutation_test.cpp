// Seeded mutation of documents through the hand-written readers: the zip reader and the XML formats (mutated
// archives, and mutated XML parts packed again), RTF, and the Word, Excel and PowerPoint binary formats (mutated
// compound files, and mutated streams packed again). Every run must end with valid UTF-8 within the text cap; the
// sanitizer builds catch what goes wrong on the way. The seed is fixed, so a failure repeats; the same documents
// seed the libFuzzer target (tests/fuzz), written into $KR_FUZZ_SEED_DIR when that is set.
#include <gtest/gtest.h>

#include <QDir>
#include <random>

#include "helpers/doctext/convert/compoundfile.h"
#include "helpers/doctext/convert/converter.h"
#include "helpers/doctext/convert/zipreader.h"
#include "support/docfixtures.h"
#include "support/testutil.h"

using namespace kr::doctext;
using kr::test::Sheet;
using kr::test::ZipEntry;

namespace {

// Runs each seed document many times through a seeded byte mutator and then through
// identifyDocument and convertDocument, checking that the text stays within kMaxTextBytes and is
// valid UTF-8. The first test mutates whole files. The second unpacks zip archives and compound
// files, mutates their entries or streams, and packs them again, so the container stays readable
// while its contents break. Each test owns one CMutator, so a run's edits depend on every earlier
// draw, and changing the order or count of runs changes all later inputs.
constexpr int kRunsPerDocument = 400;

class CMutator {
public:
    explicit CMutator(std::uint32_t seed) : m_random(seed) {}

    // Works on its own copy and applies 1 to 4 edits, since pick(4) yields 0..3. Each edit draws a
    // fresh position within the current size, because earlier cuts and inserts change it. The loop
    // stops once the array is empty: for example, a truncate at position 0 ends the run with an
    // empty document.
    QByteArray mutate(QByteArray b) {
        const int edits = 1 + int(pick(4));
        for (int i = 0; i < edits && !b.isEmpty(); ++i) {
            const qsizetype at = qsizetype(pick(std::uint32_t(b.size())));
            switch (pick(6)) {
                case 0:
                    b[at] = char(pick(256));
                    break;  // a byte
                case 1:
                    b[at] = char(b[at] ^ (1 << pick(8)));
                    break;  // a bit
                case 2:
                    // Removes 1 to 64 bytes; when that runs past the end, QByteArray::remove
                    // truncates at the position.
                    b.remove(at, qsizetype(pick(64)) + 1);
                    break;  // a cut
                case 3:
                    // Copies up to 32 bytes from a second random position, or fewer when that
                    // position is near the end.
                    b.insert(at, b.mid(qsizetype(pick(std::uint32_t(b.size()))), 32));
                    break;  // a copy
                case 4:
                    b.truncate(at);
                    break;  // an early end
                case 5:
                    // Inserts a run of 1 to 8 copies of one character from the special set.
                    b.insert(at, QByteArray(qsizetype(pick(8)) + 1, special()));
                    break;  // syntax
            }
        }
        return b;
    }

private:
    // Returns a uniform value in [0, n-1], or 0 for n == 0, which would otherwise give the
    // distribution a maximum below its minimum.
    std::uint32_t pick(std::uint32_t n) {
        return n ? std::uniform_int_distribution<std::uint32_t>(0, n - 1)(m_random) : 0;
    }
    char special() {
        // Subtracting one from sizeof leaves out the literal's terminating zero, while the zero
        // byte written inside the list can still be picked.
        static const char kChars[] = "<>&;\"'/={}\\\x00\xff\x07\x13\x14\x15";
        return kChars[pick(sizeof kChars - 1)];
    }
    std::mt19937 m_random;
};

// Uses ASSERT in a void function, so a failure only returns from here; callers must test
// HasFatalFailure. QString::fromStdString decodes as UTF-8 and replaces bad sequences, so the
// round trip differs from the input exactly when that input is not valid UTF-8.
void check(const QByteArray& bytes) {
    const std::string_view view(bytes.constData(), std::size_t(bytes.size()));
    CTextSink sink;
    convertDocument(view, identifyDocument(view), sink);
    ASSERT_LE(sink.text().size(), kMaxTextBytes);
    ASSERT_EQ(QString::fromStdString(sink.text()).toStdString(), sink.text()) << "not valid UTF-8";
}

QList<ZipEntry> entriesOf(const QByteArray& zip);

struct Seed {
    QString name;
    QByteArray bytes;
};

// Every seed shares one line with non-ASCII letters, so a cut or flipped byte can land inside a
// multi-byte UTF-8 sequence.
QList<Seed> seeds() {
    const QString line = QString::fromUtf8("alpha bravo Grüße 日本語 charlie");
    kr::test::DocxContent docx;
    docx.paragraphs = {line, "second\tpara"};
    docx.footnote = "note";
    docx.comment = "comment";
    docx.deleted = "gone";
    docx.fieldCode = "PAGE";
    docx.fieldResult = "1";
    return {
        {"a.docx", kr::test::makeDocx(docx)},
        {"a.xlsx", kr::test::makeXlsx({Sheet{{"a", "1.5", "b"}, {line}}, Sheet{{"c"}}})},
        {"a.pptx", kr::test::makePptx({line, "two"}, {"note", ""})},
        {"a.odt", kr::test::makeOdt({line, "b  c\td"})},
        {"a.ods", kr::test::makeOds({Sheet{{"a", "", "b"}}})},
        {"a.epub", kr::test::makeEpub({line, "two"})},
        {"a.fodt", kr::test::makeFlatOdt({line})},
        {"a.fb2", kr::test::makeFb2({line})},
        {"a.rtf", kr::test::makeRtf({line, "x\\y{z}"})},
        {"a.eml", kr::test::makeEml("a <b@c>", "d", line, line, "att")},
        {"a.doc", kr::test::makeDoc({"alpha\x13 PAGE \x14"
                                     "1\x15",
                                     "bravo\x07"
                                     "c\x07\x07",
                                     line})},
        {"a.xls", kr::test::makeXls({Sheet{{"a", "1.5", "7", "shared"}, {"", "more shared"}}, Sheet{{line}}})},
        {"a.ppt", kr::test::makePpt({"title", line}, {"body", "two"}, {"note", "n2"})},
    };
}

}  // namespace

TEST(Mutation, DocumentsSurviveMutation) {
    const QList<Seed> all = seeds();
    // When KR_FUZZ_SEED_DIR is set, the unmutated seeds are written there under their names before
    // any run.
    if (const QByteArray dir = qgetenv("KR_FUZZ_SEED_DIR"); !dir.isEmpty()) {
        QDir().mkpath(QString::fromUtf8(dir));
        for (const Seed& s : all) kr::test::writeFile(QString::fromUtf8(dir) + "/" + s.name, s.bytes);
    }
    // A fixed seed gives the same sequence of edits on every run of the test.
    CMutator mutator(20240601);
    for (const Seed& s : all) {
        SCOPED_TRACE(s.name.toStdString());
        for (int run = 0; run < kRunsPerDocument; ++run) {
            SCOPED_TRACE(run);
            check(mutator.mutate(s.bytes));
            // Stops at the first fatal failure, so the scoped traces name the document and run
            // that caused it.
            if (HasFatalFailure()) return;
        }
    }
}

TEST(Mutation, MutatedPartsPackedAgain) {
    CMutator mutator(77);
    const QString line = QString::fromUtf8("alpha bravo Grüße");
    kr::test::DocxContent docx;
    docx.paragraphs = {line};
    docx.header = "head";
    for (const QByteArray& archive :
         {kr::test::makeDocx(docx), kr::test::makeXlsx({Sheet{{"a", "2"}, {line}}}), kr::test::makePptx({line}, {"n"}),
          kr::test::makeOdt({line}), kr::test::makeEpub({line})}) {
        const QList<ZipEntry> entries = entriesOf(archive);
        ASSERT_FALSE(entries.isEmpty());
        for (int run = 0; run < kRunsPerDocument; ++run) {
            // Each run starts again from the unmutated entries, so edits never pile up across
            // runs.
            QList<ZipEntry> mutated = entries;
            for (ZipEntry& e : mutated)
                if (e.name != "mimetype") e.bytes = mutator.mutate(e.bytes);
            check(kr::test::makeZip(mutated, {}, false));
            if (HasFatalFailure()) return;
        }
    }
    // The streams of the binary formats, mutated one at a time and packed again.
    const QList<QPair<QByteArray, QStringList>> binaries = {
        {kr::test::makeDoc({"alpha\x13 PAGE \x14"
                            "1\x15",
                            line, "bravo"}),
         {"WordDocument", "1Table"}},
        {kr::test::makeXls({Sheet{{"a", "1.5", "7", "shared"}, {"", "more shared"}}}), {"Workbook"}},
        {kr::test::makePpt({"title", line}, {"body", "two"}, {"note", "n2"}), {"Current User", "PowerPoint Document"}},
    };
    for (const auto& [file, names] : binaries) {
        QList<QPair<QString, QByteArray>> streams;
        CCompoundFile compound;
        const std::string_view bytes(file.constData(), std::size_t(file.size()));
        ASSERT_TRUE(compound.open(bytes));
        for (const QString& name : names) {
            std::string data;
            ASSERT_TRUE(compound.readStream(name.toUtf8().constData(), data));
            streams.append({name, QByteArray::fromStdString(data)});
        }
        for (int run = 0; run < kRunsPerDocument; ++run) {
            QList<QPair<QString, QByteArray>> mutated = streams;
            // run % size rotates through the streams one at a time. For the .doc file, even runs
            // mutate WordDocument and odd runs mutate 1Table, while the other stream stays as it
            // was read.
            auto& victim = mutated[run % mutated.size()].second;
            victim = mutator.mutate(victim);
            check(kr::test::makeCompoundFile(mutated));
            if (HasFatalFailure()) return;
        }
    }
}

namespace {

// Returns an empty list when the archive does not open, which the test's ASSERT_FALSE turns into a
// failure.
QList<ZipEntry> entriesOf(const QByteArray& zip) {
    QList<ZipEntry> out;
    CZipReader reader;
    if (!reader.open(std::string_view(zip.constData(), std::size_t(zip.size())))) return out;
    for (const std::string& name : reader.names()) {
        std::string bytes;
        reader.readAll(name, bytes);
        out.append({QString::fromStdString(name), QByteArray::fromStdString(bytes)});
    }
    return out;
}

}  // namespace
