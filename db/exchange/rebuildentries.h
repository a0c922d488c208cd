// The rebuild's walk over the entries of a damaged database (fourth pass):
// the backup's entry files are read record by record without the database
// being opened, and every entry that can still be trusted is written into
// its owner's work file. A record that cannot be read, decoded or checked is
// passed over; only a file that refuses to be read ends the walk.
#pragma once
#include <cstdint>
#include <string>

#include "db/exchange/rebuildfiles.h"

class CVErrorMgr;
class CVLookupCycTable;
class CVTaskFeedbackProtocol;

// What the walk did, for the closing report of a rebuild.
struct stRebuildEntryCounts {
    int32_t records = 0;            // fixed records walked
    int32_t recovered = 0;          // entries written into a work file
    int32_t deleted = 0;            // free records and entries marked deleted
    int32_t passedOver = 0;         // records that could not be read, decoded or checked
    int32_t textsFromDisplay = 0;   // texts rebuilt from the display part's copy
    int32_t attachmentsCleared = 0; // attachments that could not be read
    int32_t linksDropped = 0;       // link sets that could not be read
    int32_t ownerless = 0;          // entries whose owner has no work file: carried by slot 0
    int32_t madeOnce = 0;           // recurring entries made one-time
};

// Pass 4 over the backup (full path without extension). cycTable is the
// recurrence table the first pass found (null when none was). 0, the
// feedback's code when it stopped the walk, or the failing code (a write
// into a work file is told as "Recovering an entry").
CVError RebuildExtractEntries(const std::string& backupName, CVErrorMgr* errors, CVTaskFeedbackProtocol* feedback,
                              const CVLookupCycTable* cycTable, NBRebuildWorkFiles& files,
                              stRebuildEntryCounts* counts);
