// The clean-up of old entries that every open runs.
#include "db/database/db.h"

void NBDatabase::deleteOldEntries() {}
