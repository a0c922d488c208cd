#include "db/database/db.h"

#include <array>
#include <iterator>

#include "db/cvdb.h"
#include "db/database/listener.h"
#include "db/database/opjournal.h"
#include "db/database/user.h"
#include "db/database/verifypw.h"
#include "db/database/whocat.h"
#include "db/database/whocatmgr.h"
#include "db/scheduling/cyctable.h"
#include "db/entries/entrymgr.h"
#include "db/entries/labellist.h"
#include "db/scheduling/holiday.h"
#include "db/scheduling/cycwalk.h"
#include "db/storage/entryset.h"
#include "db/storage/miscrecs.h"
#include "db/storage/pagemap.h"
#include "db/storage/recmgr.h"
#include "platform/kernel/kfile.h"

NBDatabase::NBDatabase(CVErrorMgr* errors, CVDBListener* listener)
    : errors_(errors),
      listener_(listener),
      wordIndex_(*this),
      keyPhrase_(this),
      bitStrMgr_(std::make_unique<NBBitStrRecMgr>(errors)),
      recMgr_(std::make_unique<NBRecordMgr>(*this)),
      pageMapMgr_(std::make_unique<NBIndexPageMapRecMgr>(errors)) {
    master_.Clear();
    cycTable_ = std::make_unique<NBCycTable>(*recMgr_, this);
    cycMgr_ = std::make_unique<NBCycMgr>(*this);
    entryMgr_ = std::make_unique<NBEntryRecMgr>(*this);
    cycWalk_ = std::make_unique<NBCycWalk>(*cycTable_);
    customFields_ = std::make_unique<CVCustomFieldTable>(*this);
    holidays_ = std::make_unique<NBHolidays>(*this);
    callStatus_ = std::make_unique<NBCallStatus>(*this);
    expenseTypes_ = std::make_unique<NBExpenseType>(*this);
    whoCat_ = std::make_unique<CVWhoCatMgr>(*this);
    user_ = std::make_unique<NBUser>(*this);
    whoCat_->SetMember(user_.get());
    if (listener_) listener_->GetCurrencyFormat(&currency_);
}

NBDatabase::~NBDatabase() {
    // The members that read through the stores go first, then the stores.
    if (wordIndex_.IsStarted()) wordIndex_.Stop();
    keyPhrase_.FreeKeyPhraseRecord();
    customFields_.reset();
    holidays_.reset();
    callStatus_.reset();
    expenseTypes_.reset();
    whoCat_.reset();
    user_.reset();
    cycWalk_.reset();
    cycMgr_.reset();
    cycTable_.reset();
    journal_.reset();
    if (keepingLocks_) CVFile::KeepReleasedLocks(false);
    endKeptForFrees();
    if (recMgr_) recMgr_->Close();
    if (entryMgr_) entryMgr_->Close();
    if (bitStrMgr_) bitStrMgr_->Close();
    if (pageMapMgr_) pageMapMgr_->Close();
    // The image holds the enciphered database password.
    WipePassword(master_.bytes, sizeof master_.bytes);
}

CVWhoCatLists* NBDatabase::GetWhoCatLists() { return whoCat_.get(); }

CVError NBDatabase::MInfoRead(eLockModes mode, unsigned wait) {
    NBFixedLenFileMgr& gfl = recMgr_->SlotFile();
    if (wait != 1) gfl.SetLockMode(wait);
    CVMiscRecordNoSwap rec(*this, CVDBInfoRec::kRecType, CVDBInfoRec::kRecNo, master_.bytes,
                           CVDBInfoRec::kSize, 0);
    unsigned short got = 0;
    CVError rc = rec.Read(mode, CVDBInfoRec::kSize, &got);
    if (wait != 1) gfl.ClearLockMode();
    if (rc) CVDBReport(errors_, rc, "db", kMInfoReadLine);
    return rc;
}

CVError NBDatabase::MInfoWrite() {
    CVMiscRecordNoSwap rec(*this, CVDBInfoRec::kRecType, CVDBInfoRec::kRecNo, master_.bytes,
                           CVDBInfoRec::kSize, 0);
    return rec.Write();
}

CVError NBDatabase::SetFlushFlag(int on) {
    const int asked = on;
    endKeptForFrees();
    if (commitsHeld_) on = 1;
    recMgr_->SetFlushFlag(on);
    entryMgr_->SetFlushFlag(on);
    bitStrMgr_->SetFlushFlag(on);
    pageMapMgr_->SetFlushFlag(on);
    for (NBVarLenFileMgr* heap : heaps()) heap->DeferFrees(on != 0);
    // From here to the operation's end the record locks it lets go stay
    // taken, so that taking one again costs no system call; they go at the
    // end, before the flush (as the releases themselves went before it).
    // Only for an operation the journal already records (a save): one that
    // waits for nothing but locks until it ends. A deferral held open
    // across other waits keeps nothing. While commits are held (a
    // database no one else can open) every operation keeps its own.
    const bool keep = asked != 0 && ((journal_ && journal_->Recording()) || commitsHeld_);
    if (keep != keepingLocks_ && (keep || asked == 0)) {
        keepingLocks_ = keep;
        // The header locks of the heaps whose frees are pending stay kept
        // through the flush that follows, to its frees, which then take
        // them again without a system call (and without reading the heap
        // header again). A lock timing change only: another workstation
        // waits for those heap headers from the operation's end to the end
        // of its frees (its commit rounds), where before it could take one
        // between them; the frees are this operation's last step, and no
        // wait of this process can keep them longer: a lock it has to wait
        // for lets every kept range go first.
        CVFile* spared[5] = {};
        int n = 0;
        if (!keep)
            for (NBVarLenFileMgr* heap : heaps())
                if (heap->IsOpen() && heap->FreesPending() && !heap->KeptRanges().empty()) spared[n++] = heap;
        CVFile::KeepReleasedLocks(keep, spared, n);
        keptForFrees_ = n > 0 && !CVFile::KeepingReleasedLocks();
    }
    return 0;
}

void NBDatabase::endKeptForFrees() {
    if (!keptForFrees_) return;
    keptForFrees_ = false;
    // Kept by a caller of its own meanwhile: they go at its end.
    if (!CVFile::KeepingReleasedLocks()) CVFile::LetKeptLocksGo();
}

std::array<NBVarLenFileMgr*, 5> NBDatabase::heaps() {
    return {&recMgr_->BodyFile(), &bitStrMgr_->HeapFile(), &pageMapMgr_->HeapFile(), &entryMgr_->PartsFile(),
            &entryMgr_->WordsFile()};
}

CVError NBDatabase::Flush() {
    // In rounds, each round's files committed together (the disk joins their
    // commits, in any order), each round only once the one before is on the
    // disk:
    // - the journal, and with it the heap files. The journal: what takes an
    //   operation back is on the disk before any change it covers. The heap
    //   files hold no such change: new blocks only (frees are deferred and
    //   nothing a committed record names is changed in place while the
    //   operation runs), so every record on the disk still finds its blocks
    //   as they were, whatever happens next, and a heap on the disk without
    //   the journal holds at worst blocks that nothing names;
    // - the record files but the entries': they name the new blocks now;
    // - the entries' record file: an entry's record is what tells a
    //   journal's section done, so it reaches the disk only after
    //   everything else the section changed.
    // A save or a delete the journal can bring forward
    // (NBOpJournal::Joinable: keys and memberships its record alone calls
    // for are all it changed in the record files) joins the last two rounds:
    // the disk may keep any subset of the four files, and a recovery that
    // finds the record done makes its keys and sets good from the journal's
    // notes (db/entries/journalrecover.cpp), one that finds it not done
    // takes the rest back as after a torn second round. The journal says so
    // (kJoined) in the first round, before any file of the joined one is
    // committed.
    // Then the old blocks are freed; their frees go to the disk with the
    // next commit a later write of their files owes (a free lost with the
    // power only leaves a used block that nothing names). Every file is committed even after
    // one has failed; a failure is the answer, so that a save never takes
    // a commit the disk refused for done, and the frees are then left
    // undone.
    std::array<NBVarLenFileMgr*, 5> heapFiles = heaps();
    CVFile* heapsRound[] = {heapFiles[0], heapFiles[1], heapFiles[2], heapFiles[3], heapFiles[4]};
    // A set record written keeps the rounds apart too, unless the journal
    // noted the operation's set changes as ones the recovery brings forward
    // (the updater's, NBOpJournal::NoteSet; a set written without a note, or
    // noted otherwise, is not).
    const bool joined = journal_ && journal_->Joinable() &&
                        (!bitStrMgr_->FixedFile().IsDirty() || journal_->SetsNoted()) &&
                        journal_->NoteJoined() == 0;
    const int journal = journal_ ? journal_->SyncHandle() : -1;
    // The journal's commit failed (now, or earlier and its writes could not
    // be made again): none of the stores is committed before it is, and
    // the journal settles the operation before its next (Unsettle).
    if (journal == -2) {
        endKeptForFrees();
        return journal_->SyncJoined(kernel::rt::kOther);
    }
    int journalResult = kernel::rt::kOk;
    const CVError rc0 = CVFile::CommitAll(heapsRound, static_cast<int>(std::size(heapsRound)), journal, &journalResult);
    const CVError logged = journal >= 0 ? journal_->SyncJoined(journalResult) : 0;
    if (logged) {
        endKeptForFrees();
        return logged;
    }
    // Joined, the entries' record file goes first in the round (any order
    // is one the disk may take; this one is what the power-loss tests stop
    // in: the record kept, the others lost).
    CVFile* records[] = {joined ? &entryMgr_->FixedFile() : nullptr, &recMgr_->SlotFile(), &bitStrMgr_->FixedFile(),
                         &pageMapMgr_->FixedFile()};
    const CVError rc1 = CVFile::CommitAll(records, static_cast<int>(std::size(records)));
    CVFile* entries[] = {&entryMgr_->FixedFile()};
    const CVError rc2 = joined ? 0 : CVFile::CommitAll(entries, 1);
    const CVError rc = rc0 ? rc0 : rc1 ? rc1 : rc2;
    if (rc && journal_) journal_->Unsettle();
    // The frees of one heap take and let go its header lock once.
    CVFile::KeepReleasedLocks(true);
    for (NBVarLenFileMgr* heap : heapFiles) {
        if (!heap->FreesPending()) continue;
        if (rc || !heap->IsOpen()) {
            heap->DropPending();
            continue;
        }
        int deferred = 0;
        const bool committed = !heap->IsDirty();
        heap->SetFlushFlag(1, &deferred);
        heap->FreePending();
        heap->SetFlushFlag(deferred, nullptr);
        // A heap committed above holds nothing unflushed now but the frees,
        // which wait for the next commit a write of the file owes: an
        // operation that does not change this heap does not commit it.
        if (committed) heap->LeaveToNextCommit();
    }
    CVFile::KeepReleasedLocks(false);
    endKeptForFrees();
    return rc;
}

CVError NBDatabase::FlushStep() {
    SetFlushFlag(0);
    const CVError rc = Flush();
    SetFlushFlag(1);
    return rc;
}

CVError NBDatabase::HoldCommits(bool on) {
    if (on == commitsHeld_) return 0;
    if (on) {
        if (!recMgr_->IsOpen() || recMgr_->SlotFile().GetShareMode() != CVFile::kShareExclusive)
            return cverr::kWrongState;
        if (CVError rc = Flush()) return rc;
        journal_.reset();
        SetFlushFlag(1);
        commitsHeld_ = true;
        return 0;
    }
    commitsHeld_ = false;
    SetFlushFlag(0);
    const CVError rc = Flush();
    openJournal();
    return rc;
}

int NBDatabase::HowLockedEntry(int32_t record) const { return entryMgr_->HowLockedRec(record); }

CVError NBDatabase::StartSystemUserSetupPotectionMod() {
    NBFixedLenFileMgr& gfl = recMgr_->SlotFile();
    gfl.SetLockMode(CVFile::kLockRetry | CVFile::kLockNoWait);
    CVError rc = recMgr_->LockRec(NBRecordMgr::kTokenSystemUserSetup, eLockUpdate, 1);
    gfl.ClearLockMode();
    return rc;
}

CVError NBDatabase::StopSystemUserSetupPotectionMode() {
    return recMgr_->LockRec(NBRecordMgr::kTokenSystemUserSetup, eLockUpdate, 0);
}
