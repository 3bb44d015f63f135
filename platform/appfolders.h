// The folders the programs live in: where the executables are and where the application keeps its data.
#pragma once

#include <QString>

namespace platform {

// Absolute native path of the running executable ("/opt/koriva/KRService").
QString exePath();

// Folder of the running executable (where every program of the system and its helpers are installed).
QString exeDir();

// The application folder for data (config.db, log databases, Language/, default index folder): exeDir()
// when writable, else $XDG_DATA_HOME/koriva (~/.local/share/koriva), created when missing (mode 0700 whatever the
// umask, as every folder it creates: it holds config.db and the indexes).
// The environment variable KR_APP_DIR overrides both (portable setups and tests).
QString appDataDir();

}  // namespace platform
