// Libraries loaded by path, and the set-up of the file-identification library and the helper environment.
#include "common/documents/outsidein.h"
#include "common/loadedlibrary.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <sys/stat.h>

#include "platform/drivetable.h"
#include "platform/fileinfo.h"
#include "platform/paths.h"
#include "support/logcapture.h"
#include "support/testutil.h"

namespace {

const QString kFakeLib = kr::test::binPath("libfakefileid.so");
using Counter = int (*)();

}  // namespace

TEST(LoadedLibrary, LoadsResolvesAndReloads) {
    CLoadedLibrary lib(kFakeLib);
    EXPECT_FALSE(lib.isLoaded());
    // Before load() no symbol resolves.
    EXPECT_EQ(lib.symbol("FIInit"), nullptr);
    ASSERT_TRUE(lib.load()) << lib.errorText().toStdString();
    ASSERT_NE(lib.function<Counter>("FIInit"), nullptr);
    EXPECT_EQ(lib.symbol("NoSuchEntry"), nullptr);
    EXPECT_TRUE(lib.load());  // frees the module it held, then loads again
    EXPECT_TRUE(lib.isLoaded());

    CLoadedLibrary missing;
    // A failed load leaves an error text and no module.
    EXPECT_FALSE(missing.load(QDir::tempPath() + "/no-such-library.so"));
    EXPECT_FALSE(missing.errorText().isEmpty());
    EXPECT_FALSE(missing.isLoaded());
    // A library constructed without a path cannot load.
    EXPECT_FALSE(CLoadedLibrary().load());
}

TEST(OutsideIn, InitialisesOnceAndPreparesTheHelperEnvironment) {
    const QString tmp = QDir::tempPath();
    // The helper environment points OIT_DATA_PATH at the temporary folder.
    EXPECT_EQ(outsideInEnvironment().value("OIT_DATA_PATH"), tmp);

    kr::test::TempDir drive, empty;
    platform::CDriveTable::setInstance(platform::parseDriveList("C=" + drive.path()));
    // KR_OOTI_DIR points at an empty folder and drive C has no OOTI folder, so no library can be
    // found.
    const kr::test::ScopedEnv noComponent("KR_OOTI_DIR", empty.path().toUtf8());
    EXPECT_FALSE(prepareOutsideIn());  // no library: the helper still runs, without it
    // The data folder under the temporary folder is created even though the library is missing.
    EXPECT_TRUE(QDir(tmp + "/.oit").exists());

    const QString ooti = drive.file("Program Files/Common Files/OOTI");
    ASSERT_TRUE(QDir().mkpath(ooti));
    ASSERT_TRUE(QFile::link(kFakeLib, ooti + "/sccfi.dll"));
    CLoadedLibrary probe(kFakeLib);
    ASSERT_TRUE(probe.load());
    const auto initCalls = probe.function<Counter>("fakeFileIdInitCalls");
    const auto deinitCalls = probe.function<Counter>("fakeFileIdDeinitCalls");
    EXPECT_TRUE(initOitFileId());
    EXPECT_EQ(initCalls(), 1);
    EXPECT_TRUE(prepareOutsideIn());
    EXPECT_TRUE(prepareOutsideIn());
    EXPECT_EQ(initCalls(), 1);  // initialised on the first call of the process only
    deinitOitFileId();
    EXPECT_EQ(deinitCalls(), 1);
    deinitOitFileId();  // not initialised any more: FIDeInit is not called again
    EXPECT_EQ(deinitCalls(), 1);
}

TEST(OutsideIn, ComponentFolderIsTheInstalledOneThenTheConfiguredOneThenTheBuilt) {
    kr::test::TempDir drive, configured;
    platform::CDriveTable::setInstance(platform::parseDriveList("C=" + drive.path()));
    {
        const kr::test::ScopedEnv unset("KR_OOTI_DIR", QByteArray());
        // With KR_OOTI_DIR unset and no installed folder, the folder next to the executable is
        // used.
        EXPECT_EQ(outsideInFolder(), platform::exeDir() + "/ooti");
    }
    const kr::test::ScopedEnv set("KR_OOTI_DIR", configured.path().toUtf8());
    EXPECT_EQ(outsideInFolder(), configured.path());
    const QString installed = drive.file("Program Files/Common Files/OOTI");
    ASSERT_TRUE(QDir().mkpath(installed));
    // Once the installed folder exists, it wins over KR_OOTI_DIR.
    EXPECT_EQ(outsideInFolder(), installed);
}

// A library in a folder others may write is never loaded; the refusal is logged once, with its reason.
TEST(OutsideIn, ALibraryOthersMayReplaceIsRefusedAndLogged) {
    kr::test::captureLogLines();
    kr::test::TempDir base;
    const QString folder = base.file("ooti");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QFile::copy(kFakeLib, folder + "/sccfi.dll"));
    const kr::test::ScopedEnv component("KR_OOTI_DIR", folder.toUtf8());
    // Drive C maps to a folder that does not exist, so only KR_OOTI_DIR can supply the library.
    platform::CDriveTable::setInstance(platform::parseDriveList("C=" + base.file("none")));
    // While only the owner may write the folder, the library resolves to its canonical path.
    EXPECT_EQ(outsideInLibrary("sccfi.dll"), QFileInfo(folder + "/sccfi.dll").canonicalFilePath());
    // 0777 opens the folder to every user.
    ASSERT_EQ(chmod(QFile::encodeName(folder).constData(), 0777), 0);
    // Discards the lines logged so far, so only the refusals below are counted.
    kr::test::takeCapturedLogLines();
    EXPECT_EQ(outsideInLibrary("sccfi.dll"), QString());
    EXPECT_EQ(outsideInLibrary("sccfi.dll"), QString());
    EXPECT_FALSE(initOitFileId());
    const QStringList lines = kr::test::takeCapturedLogLines();
    // Three refused lookups produce a single log line.
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].contains(folder + " may be written by others")) << lines[0].toStdString();
    EXPECT_EQ(outsideInLibrary("sccex.dll"), QString());  // missing: nothing to log
    EXPECT_TRUE(kr::test::takeCapturedLogLines().isEmpty());
}

// The helpers' data folder is private whatever the umask.
TEST(OutsideIn, HelperDataFolderIsPrivateUnderAnOpenUmask) {
    kr::test::TempDir tmp;
    const kr::test::ScopedEnv env("TMPDIR", tmp.path().toUtf8());
    // umask(0) would leave new folders open to all. It is restored right after so other tests keep
    // the usual mask.
    const mode_t old = umask(0);
    prepareOutsideIn();
    umask(old);
    EXPECT_EQ(platform::fileMode(tmp.file(".oit")), 0700);
}
