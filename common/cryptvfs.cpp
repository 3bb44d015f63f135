#include "common/cryptvfs.h"

namespace kr::crypt {

const char* vfsName() { return nullptr; }

void setKey(sqlite3*, const void*, int) {}

}  // namespace kr::crypt
