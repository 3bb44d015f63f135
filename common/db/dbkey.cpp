#include "common/db/dbkey.h"

#include "common/settings/configdb.h"

namespace kr {

QByteArray indexDatabaseKey() {
    // The key is a setting; without config.db, or without the row, the built-in default holds.
    if (CConfigDB* config = configDb(); config && config->isOpen()) {
        const QString key = config->cachedSetting(QLatin1String(kSettingIndexDbKey));
        if (!key.isEmpty()) return key.toUtf8();
    }
    return QByteArray(kDefaultIndexDbKey);
}

}  // namespace kr
