#include "db/database/db.h"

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
    recMgr_->SetFlushFlag(on);
    entryMgr_->SetFlushFlag(on);
    bitStrMgr_->SetFlushFlag(on);
    pageMapMgr_->SetFlushFlag(on);
    return 0;
}

CVError NBDatabase::Flush() {
    // The journal first: what takes an operation back is on the disk before
    // any change it covers. Then every file of the other stores in one round
    // (the disk joins the commits), and the entry store last: an entry's
    // record is what tells a journal's section done, so it reaches the disk
    // only after everything else the section changed. Every file is
    // committed even after one has failed; a failure is the answer, so that
    // a save never takes a commit the disk refused for done.
    const CVError logged = journal_ ? journal_->Sync() : 0;
    if (logged) return logged;
    CVFile* stores[] = {&recMgr_->SlotFile(),       &recMgr_->BodyFile(),     &bitStrMgr_->FixedFile(),
                        &bitStrMgr_->HeapFile(),    &pageMapMgr_->FixedFile(), &pageMapMgr_->HeapFile()};
    const CVError rc = CVFile::CommitAll(stores, static_cast<int>(std::size(stores)));
    CVFile* entries[] = {&entryMgr_->FixedFile(), &entryMgr_->PartsFile(), &entryMgr_->WordsFile()};
    const CVError rc1 = CVFile::CommitAll(entries, static_cast<int>(std::size(entries)));
    return rc ? rc : rc1;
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
