// The text indexer: works off the word lists that saving entries leaves in
// the entry store into the word index. For each waiting entry it takes the
// entry out of the sets of the words it lost (the removal pass), puts it into
// the sets of the words it gained (the adding pass), then frees both lists.
// Flag 8 of the entry's fixed record tells which pass is next; the old list
// is rewritten with the words already removed or added, so that an entry
// whose indexing was stopped (or whose workstation died) resumes where it
// stood. The host runs it when it chooses, and stops or pauses it through
// its functor.
#pragma once
#include <cstdint>

#include "os/cverror.h"

class CVEntryInfoBase;
class CVTaskFeedbackProtocol;
class NBDatabase;

// Implemented by the host.
class CVTextIndexerFunctor {
public:
    // Answers of CheckStatus.
    static constexpr short kGoOn = 0;
    static constexpr short kStop = 1;
    static constexpr short kPause = 2;
    // States told to ReportState.
    static constexpr short kPaused = 2;
    static constexpr short kWaiting = 3; // a search holds the word index
    static constexpr short kGoingOn = 4;

    virtual ~CVTextIndexerFunctor() = default;
    virtual short CheckStatus() = 0;
    virtual void ReportState(short state) = 0;

    // Cleared by the indexer when it starts, after each report of state 2 or
    // 3, and each time it starts work on an entry.
    int16_t flag = 0;
};

class CVTextIndexer {
public:
    // The word lists waiting; -1 when that cannot be told.
    static int32_t GetNumRecordsToIndex(NBDatabase* db);
    // Indexes waiting entries until none is left, the functor says stop, the
    // feedback says cancel (its code) or a failure occurs (its code, shown
    // with "Speedup Text Search"). No entry lock outlives a wait or the run.
    static CVError IndexText(NBDatabase* db, CVTextIndexerFunctor* functor, CVTaskFeedbackProtocol* feedback);
    // Brings the word index up to date for one entry whose fixed record and
    // both lists info holds, under the entry's update lock (released, or
    // passed on by a write, in any case). The word index must be started as
    // indexer.
    static CVError indexWords(CVEntryInfoBase& info, int32_t record, NBDatabase* db, CVTextIndexerFunctor* functor);
};
