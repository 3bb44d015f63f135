// Plain-text reading on the indexer's path.
// Workloads:
//   BM_DetectEncoding   detectTextEncoding over the 1024 head bytes of a UTF-8 file (the per-file choice of codec)
//   BM_PrintableText    isPrintableText over 0x80000 characters (the plain-text test of each unknown file)
//   BM_ReadPlainText    CDocFile::readPlainText of a 4 MB UTF-8 file, decoded in chunks
#include <benchmark/benchmark.h>

#include <QFile>
#include <QTemporaryDir>

#include "common/documents/docfile.h"
#include "common/documents/textencoding.h"
#include "platform/drivetable.h"

namespace {

QByteArray sampleText(qsizetype bytes) {
    const QByteArray line = QString::fromUtf8("Grüße aus Köln: the quick brown fox, 日本語のテキスト.\r\n").toUtf8();
    return line.repeated(bytes / line.size() + 1).left(bytes);
}

}  // namespace

static void BM_DetectEncoding(benchmark::State& state) {
    const QByteArray head = sampleText(1024);
    for (auto _ : state) benchmark::DoNotOptimize(detectTextEncoding(head.constData(), head.size()));
}
BENCHMARK(BM_DetectEncoding);

static void BM_PrintableText(benchmark::State& state) {
    const QString text = QString::fromUtf8(sampleText(0x80000 * 2)).left(0x80000);
    for (auto _ : state) benchmark::DoNotOptimize(isPrintableText(text));
}
BENCHMARK(BM_PrintableText);

static void BM_ReadPlainText(benchmark::State& state) {
    QTemporaryDir dir;
    platform::CDriveTable::setInstance(platform::parseDriveList("C=" + dir.path()));
    QFile file(dir.filePath("big.txt"));
    file.open(QIODevice::WriteOnly);
    file.write(sampleText(4 << 20));
    file.close();
    for (auto _ : state) {
        CDocFile doc(0, "C:\\big.txt", "txt", false);
        benchmark::DoNotOptimize(doc.readPlainText());
    }
    state.SetBytesProcessed(state.iterations() * (4 << 20));
}
BENCHMARK(BM_ReadPlainText);

BENCHMARK_MAIN();
