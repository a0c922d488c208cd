/*
 * Binds the shared dialing codes record to the object's own buffer.
 */
#include "db/entries/dialcodes.h"

CVSharedDialCodes::CVSharedDialCodes(NBDatabase& db)
    : CVMiscRecordNoSwap(db, kRecType, kRecNo, codes_, kBytes, 1) {}
