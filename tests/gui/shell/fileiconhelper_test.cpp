// File icons and type names: extension keys, the shared cache, the MIME database's names and the theme's icons.
#include "gui/shell/fileiconhelper.h"

#include "gui/widgetapp.h"

#include <QThread>
#include <gtest/gtest.h>
#include <vector>

namespace {

TEST(FileIconHelper, ExtensionKeys) {
    const struct { const char* path; const char* key; } rows[] = {
        {"C:\\a\\Report.docx", ".DOCX"}, {"README", "*"},         {"C:\\x.y\\file", "*"},   {"a.b c", "*"},
        {"/home/ann/x.y/file", "*"},     {"a b.txt", ".TXT"},     {"archive.tar.gz", ".GZ"}, {".profile", ".PROFILE"},
        {"trailing.", "."},              {"", "*"},               {"a.TXT", ".TXT"},         {"Ä.Über", ".ÜBER"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(CFileIconHelper::extensionKey(QString::fromUtf8(r.path)), QString::fromUtf8(r.key));
    }
}

TEST(FileIconHelper, TypeNamesFromTheMimeDatabase) {
    kr::test::widgetApp();
    const QString txt = extTypeName(".txt");
    EXPECT_FALSE(txt.isEmpty());
    EXPECT_NE(txt, "TXT");  // a registered type has a name of its own
    EXPECT_EQ(extTypeName(".TXT"), txt);
    EXPECT_EQ(fileTypeName("C:\\notes\\Read Me.txt"), txt);
    EXPECT_EQ(extTypeName(".zzqqx"), "ZZQQX");  // no registered type: the extension's text
    EXPECT_EQ(extTypeName("*"), "");
    EXPECT_EQ(fileTypeName("README"), "");

    CFileIconHelper& helper = CFileIconHelper::instance();
    EXPECT_EQ(helper.typeName("/a/a.TXT"), txt);
    EXPECT_EQ(helper.typeName("/b/b.txt"), txt);
    EXPECT_EQ(helper.typeName("/c/Makefile"), "");
}

TEST(FileIconHelper, IconsAreNeverNullAndSharedPerKey) {
    kr::test::widgetApp();
    EXPECT_FALSE(extIcon(".txt").isNull());
    EXPECT_FALSE(extIcon(".zzqqx").isNull());
    EXPECT_FALSE(extIcon("*").isNull());
    // The program's icon theme fallback knows plain text, so .txt gets a theme icon, not the generic file icon.
    EXPECT_FALSE(extIcon(".txt").name().isEmpty());

    CFileIconHelper& helper = CFileIconHelper::instance();
    const QIcon upper = helper.icon("/a/a.TXT");
    const QIcon lower = helper.icon("/b/b.txt");
    EXPECT_FALSE(upper.isNull());
    EXPECT_EQ(upper.cacheKey(), lower.cacheKey());  // one cache entry for .TXT
    EXPECT_FALSE(helper.icon("/c/README").isNull());
}

TEST(FileIconHelper, ManyThreadsShareTheCaches) {
    kr::test::widgetApp();
    CFileIconHelper& helper = CFileIconHelper::instance();
    const QStringList exts = {".pdf", ".odt", ".png", ".html", ".qqzz1", ".qqzz2", ".csv", ".c"};
    std::vector<std::unique_ptr<QThread>> threads;
    std::atomic<int> nulls{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back(QThread::create([&, t] {
            for (int i = 0; i < 200; ++i) {
                const QString path = QStringLiteral("/t%1/f%2%3").arg(t).arg(i).arg(exts[(i + t) % exts.size()]);
                if (helper.icon(path).isNull()) ++nulls;
                helper.typeName(path);
            }
        }));
        threads.back()->start();
    }
    for (auto& t : threads) t->wait();
    EXPECT_EQ(nulls.load(), 0);
    for (const QString& e : exts) EXPECT_EQ(helper.typeName("x" + e), extTypeName(e)) << e.toStdString();
}

}  // namespace
