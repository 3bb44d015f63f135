/*
 * Gives every caller the built-in default key as a new byte array.
 */
#include "common/dbkey.h"

namespace kr {

QByteArray indexDatabaseKey() { return QByteArray(kDefaultIndexDbKey); }

}  // namespace kr
