// Libraries loaded by path, and the set-up of the file-identification library and the helper environment.
#include "common/loadedlibrary.h"
#include "common/outsidein.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "platform/drivetable.h"
#include "platform/paths.h"
#include "support/testutil.h"

namespace {

const QString kFakeLib = kr::test::binPath("libfakefileid.so");
using Counter = int (*)();

}  // namespace

TEST(LoadedLibrary, LoadsResolvesAndReloads) {
    CLoadedLibrary lib(kFakeLib);
    EXPECT_FALSE(lib.isLoaded());
    EXPECT_EQ(lib.symbol("FIInit"), nullptr);
    ASSERT_TRUE(lib.load()) << lib.errorText().toStdString();
    ASSERT_NE(lib.function<Counter>("FIInit"), nullptr);
    EXPECT_EQ(lib.symbol("NoSuchEntry"), nullptr);
    EXPECT_TRUE(lib.load());  // frees the module it held, then loads again
    EXPECT_TRUE(lib.isLoaded());

    CLoadedLibrary missing;
    EXPECT_FALSE(missing.load(QDir::tempPath() + "/no-such-library.so"));
    EXPECT_FALSE(missing.errorText().isEmpty());
    EXPECT_FALSE(missing.isLoaded());
    EXPECT_FALSE(CLoadedLibrary().load());
}

TEST(OutsideIn, InitialisesOnceAndPreparesTheHelperEnvironment) {
    const QString tmp = QDir::tempPath();
    EXPECT_EQ(outsideInEnvironment().value("OIT_DATA_PATH"), tmp);

    kr::test::TempDir drive, empty;
    platform::CDriveTable::setInstance(platform::parseDriveList("C=" + drive.path()));
    const kr::test::ScopedEnv noComponent("KR_OOTI_DIR", empty.path().toUtf8());
    EXPECT_FALSE(prepareOutsideIn());  // no library: the helper still runs, without it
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
        EXPECT_EQ(outsideInFolder(), platform::exeDir() + "/ooti");
    }
    const kr::test::ScopedEnv set("KR_OOTI_DIR", configured.path().toUtf8());
    EXPECT_EQ(outsideInFolder(), configured.path());
    const QString installed = drive.file("Program Files/Common Files/OOTI");
    ASSERT_TRUE(QDir().mkpath(installed));
    EXPECT_EQ(outsideInFolder(), installed);
}
