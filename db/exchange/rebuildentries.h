// The rebuild's walk over the entries of a damaged database (fourth pass):
// the backup's entry files are read record by record without the database
// being opened, and every entry that can still be trusted is written into
// its owner's work file. A record that cannot be read, decoded or checked is
// passed over; only a file that refuses to be read ends the walk.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/exchange/rebuildfiles.h"
#include "os/cvdate.h"

class CVErrorMgr;
class CVLookupCycTable;
class CVTaskFeedbackProtocol;
class NBTempFile;
struct diskInfo;
struct stEntryFixedInfo;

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
    int32_t boundsKept = 0;         // recurring entries whose stored bounds were read back
};

// Where the bounds of recurring entries are read back from: the bounds index
// header and the pages the first pass kept in the scratch file, with the
// week start and quarter start the rules are worked with.
struct stRebuildBoundsSource {
    const std::vector<unsigned char>* header = nullptr; // empty: not found
    const std::vector<std::pair<uint32_t, int32_t>>* pageMap = nullptr; // {page record, scratch position}
    NBTempFile* scratch = nullptr;
    eCalWeekStart weekStart = eWeekStartSunday;
    short quarterStart = 0;
};

// The packed bounds of a still recurring entry: {lower, upper} at minute 0,
// then its holes as stored (8 + 8n bytes). stored is false when the entry's
// item could not be found (no header, its page missing or unreadable, its
// place not on an item inside the page): the pair is then {today, the last
// day of time} and the entry keeps the bounds of its fixed part.
struct stRebuildBounds {
    std::vector<unsigned char> bytes;
    bool stored = false;
};
stRebuildBounds getBndsForRebuild(const stRebuildBoundsSource& source, const diskInfo& slot,
                                  const stEntryFixedInfo& fixed);

// Pass 4 over the backup (full path without extension). cycTable is the
// recurrence table the first pass found (null when none was). 0, the
// feedback's code when it stopped the walk, or the failing code (a write
// into a work file is told as "Recovering an entry"). bounds (may be null:
// none found) gives recurring entries their stored bounds and holes.
CVError RebuildExtractEntries(const std::string& backupName, CVErrorMgr* errors, CVTaskFeedbackProtocol* feedback,
                              const CVLookupCycTable* cycTable, NBRebuildWorkFiles& files,
                              stRebuildEntryCounts* counts, const stRebuildBoundsSource* bounds = nullptr);
