// The whole-database operations on an open database: closing it, renaming
// and deleting its files, and acting for another member.
//
// The word index's buckets and the members' alarm file go with the stores:
// renamed with them and removed with them.
//
// Renaming and deleting first take the database for this workstation alone:
// the stores are opened again deny-all, which fails while any other
// workstation has one of them open. Nothing is renamed or removed under
// another workstation's feet; the file layer's own refusal of a file open
// elsewhere stays behind that as the last guard.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/database/dbfiles.h"
#include "db/database/listener.h"
#include "db/database/opjournal.h"
#include "db/database/user.h"
#include "db/database/whocat.h"
#include "db/database/whocatmgr.h"
#include "db/entries/entrymgr.h"
#include "db/storage/entryset.h"
#include "db/storage/indexes.h"
#include "db/storage/pagemap.h"
#include "db/storage/recmgr.h"
#include "platform/kernel/kalert.h"
#include "platform/kernel/kcodepage.h"

namespace {

constexpr const char* kSource = "db";

void note(CVError code, int line) { CVDBErrorInfo().Set(code, kSource, line); }

short stop(NBDatabase& db, short stringId) {
    return CVDBAlert(db.GetErrorMgr(), stringId, kernel::kMbIconStop | kernel::kMbOk);
}

// Yes (0) or anything else.
short ask(NBDatabase& db, const std::string& text, const std::string& caption, unsigned icon) {
    return CVDBAlertText(db.GetErrorMgr(), text.c_str(), caption.c_str(),
                         kernel::kMbYesNo | kernel::kMbDefButton2 | icon);
}

std::string engineString(short id) {
    char buf[256];
    CVDBString(id, buf, sizeof buf);
    return buf;
}

} // namespace

// ---------------------------------------------------------------------------
// The stores as a group

CVError NBDatabase::openStores(const CVFileSpec& spec, unsigned short share) {
    CVFileSpec general = spec;
    CVError rc = pageMapMgr_->Open(spec, share);
    if (!rc) rc = bitStrMgr_->Open(spec, share);
    if (!rc) rc = entryMgr_->Open(spec, share);
    if (!rc) rc = recMgr_->Open(&general, share);
    if (rc) {
        closeStores();
        return rc;
    }
    openJournal();
    return 0;
}

void NBDatabase::openJournal() {
    // Without a journal (a file system without byte locks) operations run
    // unjournaled.
    journal_.reset(new (std::nothrow) NBOpJournal(*this));
    if (journal_ && journal_->Open(spec_) != 0) journal_.reset();
}

void NBDatabase::closeStores() {
    journal_.reset();
    recMgr_->Close();
    entryMgr_->Close();
    bitStrMgr_->Close();
    pageMapMgr_->Close();
}

CVError NBDatabase::holdExclusively(unsigned short* share) {
    *share = static_cast<unsigned short>(recMgr_->SlotFile().GetShareMode());
    if (!recMgr_->IsOpen()) return cverr::kWrongState;
    if (*share == CVFile::kShareExclusive) return 0;
    // What this workstation wrote is on the disk before its handles go.
    CVError rc = Flush();
    if (rc) return rc;
    closeStores();
    rc = openStores(spec_, CVFile::kShareExclusive);
    if (rc == 0) return 0;
    // Somebody else has the database open: back to the share it had.
    CVError back = openStores(spec_, *share);
    if (back) {
        note(back, __LINE__);
        return back;
    }
    return kInUseCode;
}

CVError NBDatabase::holdForChange(unsigned short* share, short failString) {
    if (!CheckFilePermission()) {
        stop(*this, cvdbstr::kNoModifyRights);
        return cverr::kNoRights;
    }
    const CVError rc = holdExclusively(share);
    if (rc) stop(*this, rc == kInUseCode ? cvdbstr::kDatabaseInUse : failString);
    return rc;
}

CVError NBDatabase::releaseExclusive(unsigned short share) {
    if (share == CVFile::kShareExclusive) return 0;
    closeStores();
    CVError rc = openStores(spec_, share);
    if (rc) note(rc, __LINE__);
    return rc;
}

// ---------------------------------------------------------------------------
// Close

void NBDatabase::Close() {
    // The normal view's counters belong to the database and member now open.
    viewCounters_ = ViewCounters{};
    if (openToken_) {
        recMgr_->LockRec(NBRecordMgr::kTokenDatabaseOpen, eLockUpdate, 0);
        openToken_ = 0;
    }
    if (recMgr_->IsOpen() && !recMgr_->SlotFile().IsLockingSupported()) {
        if (MInfoRead(eLockUpdate, 1) == 0) {
            if (master_.Flags() & CVDBInfoRec::kOpenMarker) {
                master_.SetFlags(static_cast<uint8_t>(master_.Flags() & ~CVDBInfoRec::kOpenMarker));
                if (CVError rc = MInfoWrite()) {
                    recMgr_->LockRec(CVDBInfoRec::kRecNo, eLockUpdate, 0);
                    note(rc, __LINE__);
                }
            } else {
                recMgr_->LockRec(CVDBInfoRec::kRecNo, eLockUpdate, 0);
            }
        }
    }
    // Whatever a deferred save left uncommitted reaches the disk before the
    // handles go; the file layer tells the user when it cannot.
    commitsHeld_ = false;
    if (recMgr_->IsOpen() || entryMgr_->IsOpen() || bitStrMgr_->IsOpen() || pageMapMgr_->IsOpen()) {
        SetFlushFlag(0);
        if (CVError rc = Flush()) note(rc, __LINE__);
    }
    closeStores();
    if (listener_) listener_->DatabaseOpened(nullptr);
}

// ---------------------------------------------------------------------------
// Rename and Delete

bool NBDatabase::CheckFilePermission() {
    const short member = user_->Member();
    const short creator = static_cast<short>(master_.Creator());
    return !(member != 0 && member != creator && (master_.Flags() & CVDBInfoRec::kMembershipChecked) &&
             creator != 1);
}

CVError NBDatabase::Rename(CVFileSpec* newName) {
    if (!newName || newName->IsEmpty()) {
        note(cverr::kIllegalArgument, __LINE__);
        return cverr::kIllegalArgument;
    }
    unsigned short share = 0;
    CVError rc = holdForChange(&share, cvdbstr::kRenameFailed);
    if (rc) return rc;

    const CVFileSpec oldName = spec_;
    CVFileSpec oldGeneral = oldName, newGeneral = *newName;
    int renamed = 0; // stores renamed, in the order below
    bool tokenHeld = false, bucketMoved = false;
    auto rollBack = [&]() {
        if (renamed >= 4) recMgr_->Rename(&oldGeneral);
        if (renamed >= 3) entryMgr_->Rename(oldName);
        if (renamed >= 2) bitStrMgr_->Rename(oldName);
        if (renamed >= 1) pageMapMgr_->Rename(oldName);
    };

    // The journal goes with the stores (nothing is in flight in it while
    // the database is held for the change).
    journal_.reset();
    rc = pageMapMgr_->Rename(*newName);
    if (!rc) {
        renamed = 1;
        rc = bitStrMgr_->Rename(*newName);
    }
    if (!rc) {
        renamed = 2;
        rc = entryMgr_->Rename(*newName);
    }
    if (!rc) {
        renamed = 3;
        if (openToken_) {
            recMgr_->LockRec(NBRecordMgr::kTokenDatabaseOpen, eLockUpdate, 0);
            openToken_ = 0;
            tokenHeld = true;
        }
        rc = recMgr_->Rename(&newGeneral);
    }
    if (!rc) {
        renamed = 4;
        CVFileSpec from = dbfiles::Named(oldName, dbfiles::kBucketExt);
        CVFileSpec to = dbfiles::Named(*newName, dbfiles::kBucketExt);
        CVFile& bucket = wordIndex_.BucketFile();
        rc = bucket.IsOpen() ? bucket.RenameFile(to) : CVFile::RenameFile(from, to);
        if (rc == cverr::kNotFound || rc == cverr::kFileNotFound) {
            rc = 0; // a database without words yet
        } else if (rc == 0) {
            bucketMoved = true;
        }
    }
    if (!rc) {
        // The members' alarms go with their database.
        CVFileSpec from = dbfiles::Named(oldName, dbfiles::kAlarmExt);
        CVFileSpec to = dbfiles::Named(*newName, dbfiles::kAlarmExt);
        rc = CVFile::RenameFile(from, to);
        if (rc == cverr::kNotFound || rc == cverr::kFileNotFound) rc = 0; // nobody has an alarm yet
        if (rc && bucketMoved) {
            CVFile& bucket = wordIndex_.BucketFile();
            CVFileSpec back = dbfiles::Named(oldName, dbfiles::kBucketExt);
            CVFileSpec moved = dbfiles::Named(*newName, dbfiles::kBucketExt);
            if (bucket.IsOpen())
                bucket.RenameFile(back);
            else
                CVFile::RenameFile(moved, back);
        }
    }
    if (!rc) {
        CVFileSpec from = dbfiles::Named(oldName, dbfiles::kJournalExt);
        CVFileSpec to = dbfiles::Named(*newName, dbfiles::kJournalExt);
        if (CVFile::RenameFile(from, to) != 0) CVFile::DeleteFile(from);
    }
    if (rc == cverr::kNoRights) stop(*this, cvdbstr::kDatabaseInUse);
    if (rc) {
        rollBack();
        stop(*this, cvdbstr::kRenameFailed);
    } else {
        spec_ = *newName;
    }
    if (recMgr_->IsOpen()) openJournal();
    if (CVError back = releaseExclusive(share); back && !rc) rc = back;
    if (tokenHeld && recMgr_->IsOpen() &&
        recMgr_->LockRec(NBRecordMgr::kTokenDatabaseOpen, eLockUpdate, 1) == 0)
        openToken_ = 1;
    return rc;
}

CVError NBDatabase::Delete(int ask) {
    if (ask) {
        CVFileSpec base = spec_;
        base.SetExtension(nullptr);
        std::string name = base.FileName();
        for (size_t i = 0; i < name.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(name[i]);
            name[i] = static_cast<char>(i == 0 ? kernel::AnsiUpperChar(c) : kernel::AnsiLowerChar(c));
        }
        const std::string caption = engineString(cvdbstr::kDeleteCaption) + name;
        if (::ask(*this, engineString(cvdbstr::kSureToDelete) + name + "?", caption,
                  kernel::kMbIconQuestion) != 0)
            return cverr::kCancelled;
        if (::ask(*this, engineString(cvdbstr::kDeletePermanent) + name + ".", caption,
                  kernel::kMbIconExclamation) != 0)
            return cverr::kCancelled;
    }
    unsigned short share = 0;
    CVError rc = holdForChange(&share, cvdbstr::kDeleteFailed);
    if (rc) return rc;
    if (openToken_) {
        recMgr_->LockRec(NBRecordMgr::kTokenDatabaseOpen, eLockUpdate, 0);
        openToken_ = 0;
    }
    journal_.reset();
    rc = pageMapMgr_->Delete();
    if (!rc) rc = bitStrMgr_->Delete();
    if (!rc) rc = entryMgr_->Delete();
    if (!rc) rc = recMgr_->Delete();
    if (rc) {
        stop(*this, cvdbstr::kDeleteFailed);
        // What is left is this workstation's again as it had it (a store
        // already removed leaves every store closed).
        releaseExclusive(share);
        return rc;
    }
    CVFile& bucket = wordIndex_.BucketFile();
    if (bucket.IsOpen()) {
        bucket.DeleteFile();
    } else {
        CVFileSpec words = dbfiles::Named(spec_, dbfiles::kBucketExt);
        CVFile::DeleteFile(words);
    }
    // Alarms of the database removed would ring in a later one of its name.
    CVFileSpec alarms = dbfiles::Named(spec_, dbfiles::kAlarmExt);
    CVFile::DeleteFile(alarms);
    CVFileSpec journal = dbfiles::Named(spec_, dbfiles::kJournalExt);
    CVFile::DeleteFile(journal);
    closeStores();
    return 0;
}

// ---------------------------------------------------------------------------
// Acting for another member

CVError NBDatabase::BecomeProxyFor(const char* memberName, short mode) {
    std::unique_ptr<NBSWhoNames> names(new (std::nothrow) NBSWhoNames(*this));
    if (!names || !names->HasBody()) {
        note(cverr::kNoMemory, __LINE__);
        return cverr::kNoMemory;
    }
    CVError rc = names->Read(eLockNone);
    if (rc) return rc;
    CVError err = 0;
    const short member = names->MatchDbMember(memberName, mode == 2 ? kOpenModeNoLogin3 : 1, &err);
    if (member < 0) return err ? err : cverr::kNotFound;

    // Rights are always those of the member who signed in: acting for
    // somebody never lends that member's rights on to a third.
    if (signedIn_ < 0) signedIn_ = user_->Member();
    if (mode != 2 && member != signedIn_ && member != 1) {
        std::unique_ptr<NBDbUserInfo> target(new (std::nothrow) NBDbUserInfo(*this));
        if (!target) {
            note(cverr::kNoMemory, __LINE__);
            return cverr::kNoMemory;
        }
        rc = target->Read(names->UserRecord(member), eLockNone, 1);
        if (rc) return rc;
        const unsigned char* rights = target->Body() + NBDbUserInfo::kOffProxyRights;
        if (signedIn_ < 0 || !WcBit(rights, unsigned(signedIn_))) {
            stop(*this, cvdbstr::kNoProxyRights);
            return cverr::kNoRights;
        }
    }

    // The member's record first: a record that cannot be read leaves the
    // identity as it was.
    rc = user_->Read(names->UserRecord(member), eLockNone, 1);
    if (rc) return rc;
    if (listener_) listener_->CurrentUserChanged(memberName);
    whoCat_->Counters().ReadUser(eLockNone);
    proxy_ = static_cast<int16_t>(user_->Member() != signedIn_);
    return 0;
}

// ---------------------------------------------------------------------------
// The messages index

CVError NBDatabase::TouchMessageIndex() {
    NBMessagesIndex index(*this);
    return index.Touch();
}
