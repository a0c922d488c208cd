#include "db/database/opjournal.h"

#include <algorithm>
#include <cstring>

#include "db/database/db.h"
#include "db/database/dbfiles.h"
#include "db/database/user.h"
#include "db/storage/keys.h"
#include "db/storage/lebytes.h"
#include "os/cvfile.h"
#include "platform/kernel/kfile.h"

// The file: a table of 4,096 bytes ("CVJOURN1", then at offset 64 one byte
// per region, 1 while the region may hold an operation in flight), then the
// regions, 1 MiB each. A region starts with 16 bytes (magic, the serial of
// the operation it holds); its records follow, each: kind (1), 0 (1),
// section (2), length (4), serial (4), the data, a check (4) over all
// before it. A record of another serial, or whose check fails, ends the
// region: what follows it was never written for this operation.
namespace {

constexpr char kMagic[8] = {'C', 'V', 'J', 'O', 'U', 'R', 'N', '1'};
constexpr int kRegions = 64;
constexpr int64_t kTableBytes = 4096;
constexpr int64_t kFlagsAt = 64;
constexpr int64_t kRegionBytes = int64_t{1} << 20;
constexpr uint32_t kRegionMagic = 0x4E47524Au; // "JRGN"
constexpr uint32_t kRegionHeader = 16;
constexpr uint32_t kRecordHeader = 12;
constexpr uint32_t kCheckBytes = 4;
// The owner locks of the regions, far from every byte the stores lock.
constexpr int64_t kOwnerLockBase = int64_t{1} << 41;
// The sender's name in a kMail record, as an alarm holds it.
constexpr unsigned kSenderName = 13;

int64_t regionAt(int r) { return kTableBytes + int64_t(r) * kRegionBytes; }

uint32_t check32(const unsigned char* p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

CVError fromRt(int e) {
    if (e == kernel::rt::kOk) return 0;
    if (e == kernel::rt::kNoSpace) return cverr::kWriteError;
    return cverr::kWriteError;
}

// The journals open in this process: any file's commit while one of them
// records an operation commits that journal first, so that a change of a
// file the operation's flush does not cover (the alarm file) is never on
// the disk before what takes it back.
std::vector<NBOpJournal*>& openJournals() {
    static std::vector<NBOpJournal*> list;
    return list;
}

// Answers non-zero when a journal that guards changes could not be
// committed: the other file's commit is then held back.
int syncRecording() {
    int refused = 0;
    for (NBOpJournal* j : openJournals())
        if (j->Guarding() && j->Sync()) refused = 1;
    return refused;
}

// Answers non-zero when the notes a journal keeps back could not be
// written: the other file's write is then refused (NBOpJournal::WriteNotes).
int writeRecording() {
    int refused = 0;
    for (NBOpJournal* j : openJournals())
        if (j->WriteNotes()) refused = 1;
    return refused;
}

} // namespace

NBOpJournal::NBOpJournal(NBDatabase& db) : db_(db) {}

NBOpJournal::~NBOpJournal() { Close(); }

CVError NBOpJournal::Open(const CVFileSpec& database) {
    Close();
    path_ = kernel::NativePath(dbfiles::Named(database, dbfiles::kJournalExt).FullPath());
    int h = -1;
    int e = kernel::FileOpen(path_, kernel::Access::ReadWrite, kernel::kShareDenyNone, true, false, false, &h);
    if (e != kernel::ext::kOk) return cverr::kFileNotFound;
    handle_ = h;
    for (int r = 0; r < kRegions; ++r) {
        const int rc = kernel::FileLock(handle_, kOwnerLockBase + r, 1, false);
        if (rc == kernel::rt::kOk) {
            region_ = r;
            break;
        }
        if (rc == kernel::rt::kLockingUnavailable) break;
    }
    if (region_ < 0) {
        // No locks here, or every region taken: operations run unjournaled.
        Close();
        return 0;
    }
    if (kernel::FileLength(handle_) < kTableBytes) {
        unsigned char table[kTableBytes] = {};
        std::memcpy(table, kMagic, sizeof kMagic);
        uint32_t put = 0;
        // Another workstation making the file at the same time writes the same.
        if (kernel::FileWriteAt(handle_, 0, table, sizeof table, &put) != kernel::rt::kOk || put != sizeof table) {
            Close();
            return cverr::kWriteError;
        }
        kernel::FileCommit(handle_, false);
    }
    openJournals().push_back(this);
    CVFile::SetBeforeCommit(syncRecording);
    CVFile::SetBeforeWrite(writeRecording);
    return 0;
}

void NBOpJournal::Close() {
    auto& list = openJournals();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    if (handle_ >= 0) {
        // Left unsettled, the region stays active on the disk: whoever takes
        // it next finds it as a dead workstation's.
        if (active_ && depth_ == 0 && !unsettled_) setActive(region_, false);
        if (dirty_ || !pending_.empty()) Sync();
        kernel::FileClose(handle_);
    }
    handle_ = -1;
    region_ = -1;
    depth_ = 0;
    open_.clear();
    dirty_ = false;
    active_ = false;
    owed_ = false;
    unsettled_ = false;
    unsynced_.clear();
    pending_.clear();
    after_.clear();
}

CVError NBOpJournal::writeAt(int64_t offset, const unsigned char* data, uint32_t length) {
    uint32_t put = 0;
    const int e = kernel::FileWriteAt(handle_, offset, data, length, &put);
    if (e != kernel::rt::kOk || put != length) return fromRt(e ? e : kernel::rt::kNoSpace);
    // Kept until a commit has taken it: a commit that fails may have lost it.
    unsynced_.emplace_back(offset, std::vector<unsigned char>(data, data + length));
    dirty_ = true;
    return 0;
}

CVError NBOpJournal::stage(int64_t offset, const unsigned char* data, uint32_t length) {
    // Joined to the latest run that ends where these bytes start.
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it)
        if (it->first + int64_t(it->second.size()) == offset) {
            it->second.insert(it->second.end(), data, data + length);
            return 0;
        }
    pending_.emplace_back(offset, std::vector<unsigned char>(data, data + length));
    return 0;
}

// Notes kept back and written together. Write-ahead holds as long as every
// note is in the file before the write of any store that makes the change
// it names: a workstation killed sooner made none of the changes, and its
// region (without them) is taken back as if it had died before the notes
// were made. So the notes wait only while no file is written: any write
// (or change of length) of another file in this process writes them first
// (writeRecording, CVFile::SetBeforeWrite), and so do a commit of the
// journal (Sync, SyncHandle), a read of the region (TakeBack) and the end
// of a section (End: once its end is written, the operation lets its locks
// go and tells the others). The notes made one after the other with no
// write between them (the region's header and its first record, the first
// note with them, a new entry's record noted with its first key...) then
// go in one write. A write of them that fails is kept and made again,
// whole and in order, before the next write: a note is never in the file
// without those before it, and the store's write that was to follow is
// refused, so that no change is made before its note. (A note whose change
// was then never made is harmless: a take-back undoes a change only where
// the store still shows it.)
CVError NBOpJournal::WriteNotes() {
    if (handle_ < 0) return 0;
    while (!pending_.empty()) {
        auto& [offset, bytes] = pending_.front();
        if (CVError rc = writeAt(offset, bytes.data(), uint32_t(bytes.size()))) return rc;
        pending_.erase(pending_.begin());
    }
    return 0;
}

CVError NBOpJournal::rewrite() {
    // After a commit the disk refused, the system may count the pages as
    // written though they never were: a later commit would answer success
    // for what is gone. What was written since the last good commit is
    // written again, so that the next commit covers it.
    for (const auto& [offset, bytes] : unsynced_) {
        uint32_t put = 0;
        const int e = kernel::FileWriteAt(handle_, offset, bytes.data(), uint32_t(bytes.size()), &put);
        if (e != kernel::rt::kOk || put != bytes.size()) return fromRt(e ? e : kernel::rt::kNoSpace);
    }
    owed_ = false;
    return 0;
}

void NBOpJournal::Unsettle() {
    if (handle_ >= 0 && depth_ > 0) unsettled_ = true;
}

CVError NBOpJournal::setActive(int region, bool on) {
    const unsigned char flag = on ? 1 : 0;
    return stage(kFlagsAt + region, &flag, 1);
}

CVError NBOpJournal::Begin(Op op, int32_t record, uint64_t stored) {
    if (handle_ < 0) return 0;
    if (depth_ == 0 && unsettled_) {
        // The region still holds an operation whose stores a failed flush
        // left unsure: it is settled (taken back or finished, as a dead
        // workstation's) before the region takes another.
        if (CVError rc = RecoverOrphans()) return rc;
        if (unsettled_) return cverr::kWriteError;
    }
    const bool outermost = depth_ == 0;
    const bool marked = active_;
    if (depth_ == 0) {
        ++serial_;
        if (serial_ == 0) serial_ = 1;
        unsigned char head[kRegionHeader] = {};
        nble::Put32(head, kRegionMagic);
        nble::Put32(head + 4, serial_);
        if (CVError rc = stage(regionAt(region_), head, sizeof head)) return rc;
        used_ = 0;
        section_ = 0;
        committed_ = false;
        apart_ = op != Op::kSave && op != Op::kDelete;
        deleting_ = op == Op::kDelete;
        joined_ = false;
        setsForward_ = 0;
        ahead_.clear();
        aheadNext_ = 0;
        if (!active_) {
            if (CVError rc = setActive(region_, true)) return rc;
            active_ = true;
        }
    }
    // A section inside another: its record's round stays after the others'.
    if (depth_ > 0) apart_ = true;
    ++depth_;
    const uint16_t parent = open_.empty() ? 0 : open_.back();
    open_.push_back(++section_);
    unsigned char data[1 + 4 + 8 + 2];
    data[0] = uint8_t(op);
    nble::Put32(data + 1, uint32_t(record));
    nble::Put32(data + 5, uint32_t(stored));
    nble::Put32(data + 9, uint32_t(stored >> 32));
    nble::Put16(data + 13, parent);
    CVError rc = append(Kind::kBegin, data, sizeof data);
    // The operation's first records (the region's header, its mark, the
    // first section's record) are written here, in one write (two the
    // first time, for the mark), before it changes anything: a journal that
    // cannot take them fails the operation before any change, and nothing
    // of them is kept (none of them names a change).
    if (!rc && outermost)
        if ((rc = WriteNotes()) != 0) {
            pending_.clear();
            used_ = 0;
            active_ = marked;
            open_.pop_back();
            --depth_;
            return rc;
        }
    if (rc) {
        open_.pop_back();
        if (--depth_ == 0) {
            setActive(region_, false);
            active_ = false;
        }
    }
    return rc;
}

CVError NBOpJournal::End() {
    if (handle_ < 0 || depth_ == 0) return 0;
    // An end says the section's stores are on the disk, and the outermost
    // one lets out what waited for that (new-mail flags, notices) before
    // the region says so. After a failed flush (Unsettle) they may not be
    // there: no end is written, nothing goes out (the settling sets the
    // flags again from the journal) and the region stays active.
    if (depth_ == 1) {
        if (unsettled_)
            after_.clear();
        else
            runAfter();
    }
    CVError rc = unsettled_ ? 0 : append(Kind::kEnd, nullptr, 0);
    open_.pop_back();
    // Changes noted ahead are the section's own: none is looked for after
    // its end (a notice saved inside a delete, before the delete's notes).
    DropKeysAhead();
    if (--depth_ == 0 && !unsettled_) {
        // The operation's stores are flushed: the region is idle again. Left
        // unflushed, a power loss finds the region as it was, every section
        // done, and finishing them again changes nothing. The mark goes off
        // at each operation's end, so that the others' look for regions left
        // behind (RecoverOrphans) tries the owner's lock only for operations
        // in flight, never for every workstation that has saved (a lock call
        // is a round trip to a file server).
        CVError off = setActive(region_, false);
        active_ = false;
        if (!rc) rc = off;
    }
    // Written now, with whatever else waited: once its end is in the file the operation lets its
    // locks go and the others go on. What could not be written is kept and
    // made again first at the next write (a death before leaves the section
    // without its end, as a power loss may: it is then judged done or not
    // from its records).
    if (!rc) rc = WriteNotes();
    return rc;
}

CVError NBOpJournal::append(Kind kind, const unsigned char* data, uint32_t length) {
    if (handle_ < 0 || depth_ == 0) return 0;
    const uint32_t total = kRecordHeader + length + kCheckBytes;
    if (kRegionHeader + used_ + total > kRegionBytes) return cverr::kDatabaseFull;
    std::vector<unsigned char> buf(total);
    buf[0] = uint8_t(kind);
    buf[1] = 0;
    nble::Put16(buf.data() + 2, open_.empty() ? 0 : open_.back());
    nble::Put32(buf.data() + 4, length);
    nble::Put32(buf.data() + 8, serial_);
    if (length) std::memcpy(buf.data() + kRecordHeader, data, length);
    nble::Put32(buf.data() + kRecordHeader + length, check32(buf.data(), kRecordHeader + length));
    // Kept back with the notes before it (WriteNotes).
    if (CVError rc = stage(regionAt(region_) + kRegionHeader + used_, buf.data(), total)) return rc;
    used_ += total;
    return 0;
}

CVError NBOpJournal::NoteAlloc(int32_t record) {
    unsigned char b[4];
    nble::Put32(b, uint32_t(record));
    return append(Kind::kAlloc, b, sizeof b);
}

std::vector<unsigned char> NBOpJournal::keyNote(bool insert, int16_t index, const NBKey& key, int32_t record) {
    const int n = key.CurLength() < NBKey::kMaxBytes ? key.CurLength() : NBKey::kMaxBytes;
    std::vector<unsigned char> b(1 + 7 + size_t(n));
    b[0] = uint8_t(insert ? Kind::kKeyInsert : Kind::kKeyDelete);
    nble::Put16(b.data() + 1, uint16_t(index));
    nble::Put32(b.data() + 3, uint32_t(record));
    b[7] = uint8_t(n);
    std::memcpy(b.data() + 8, key.Bytes(), size_t(n));
    return b;
}

CVError NBOpJournal::NoteKey(bool insert, int16_t index, const NBKey& key, int32_t record) {
    if (!Recording()) return 0;
    const std::vector<unsigned char> b = keyNote(insert, index, key, record);
    if (aheadNext_ < ahead_.size()) {
        const std::vector<unsigned char>& a = ahead_[aheadNext_];
        // The change noted ahead, come in its turn: its note is in the region.
        if (a == b) {
            ++aheadNext_;
            return 0;
        }
        // A delete noted ahead by its key, come as the item the index holds
        // with another tie-breaker: it came, and the item is noted as well.
        // Later in the region, that note is the one a take-back undoes first
        // (the item put back as it was); the earlier one then finds an item
        // of the key there and leaves it.
        const size_t proper = 8 + size_t(key.KeyLength());
        if (!insert && key.HasTieBreaker() && a.size() >= proper && b.size() >= proper &&
            std::equal(a.begin(), a.begin() + 7, b.begin()) && std::equal(a.begin() + 8, a.begin() + long(proper), b.begin() + 8))
            ++aheadNext_;
    }
    return append(Kind(b[0]), b.data() + 1, uint32_t(b.size() - 1));
}

CVError NBOpJournal::NoteKeyAhead(bool insert, int16_t index, const NBKey& key, int32_t record) {
    if (!Recording()) return 0;
    std::vector<unsigned char> b = keyNote(insert, index, key, record);
    if (CVError rc = append(Kind(b[0]), b.data() + 1, uint32_t(b.size() - 1))) return rc;
    ahead_.push_back(std::move(b));
    return 0;
}

CVError NBOpJournal::NoteSet(int32_t set, int32_t entry, bool was, bool forward, const unsigned char* recordBefore) {
    if (!Recording()) return 0;
    // Without the set's record as it was, the recovery cannot tell whether
    // another workstation changed the set since.
    forward = forward && recordBefore;
    if (!forward) apart_ = true;
    unsigned char b[9 + 1 + kSetRecordBytes];
    nble::Put32(b, uint32_t(set));
    nble::Put32(b + 4, uint32_t(entry));
    b[8] = was ? 1 : 0;
    if (!forward) return append(Kind::kSet, b, 9);
    b[9] = 1;
    std::memcpy(b + 10, recordBefore, kSetRecordBytes);
    if (CVError rc = append(Kind::kSet, b, sizeof b)) return rc;
    ++setsForward_;
    return 0;
}

CVError NBOpJournal::NoteSlotChange(int16_t slot, const unsigned char* before26) {
    if (!Recording()) return 0;
    apart_ = true;
    unsigned char b[2 + 26];
    nble::Put16(b, uint16_t(slot));
    std::memcpy(b + 2, before26, 26);
    return append(Kind::kSlotChange, b, sizeof b);
}

CVError NBOpJournal::NoteAlarms(int32_t record, const std::vector<unsigned char>& snapshot) {
    if (!Recording()) return 0;
    std::vector<unsigned char> b(4);
    nble::Put32(b.data(), uint32_t(record));
    b.insert(b.end(), snapshot.begin(), snapshot.end());
    return append(Kind::kAlarms, b.data(), uint32_t(b.size()));
}

CVError NBOpJournal::NoteHoles(int16_t slot, uint32_t date, const unsigned char* bounds, uint16_t length) {
    if (!Recording()) return 0;
    apart_ = true;
    std::vector<unsigned char> b(2 + 4 + 2);
    nble::Put16(b.data(), uint16_t(slot));
    nble::Put32(b.data() + 2, date);
    nble::Put16(b.data() + 6, length);
    if (length) b.insert(b.end(), bounds, bounds + length);
    return append(Kind::kHoles, b.data(), uint32_t(b.size()));
}

CVError NBOpJournal::NoteMail(int32_t record, bool urgent, const unsigned char* members) {
    if (!Recording()) return 0;
    After a;
    a.section = open_.back();
    a.record = record;
    a.mail = true;
    a.urgent = urgent;
    std::memcpy(a.members, members, sizeof a.members);
    // Kept even when its note fails: this workstation still sets the flags.
    after_.push_back(a);
    unsigned char b[4 + 1 + sizeof a.members + 2 + kSenderName] = {};
    nble::Put32(b, uint32_t(record));
    b[4] = urgent ? 1 : 0;
    std::memcpy(b + 5, members, sizeof a.members);
    // Who saves it: whoever finishes the save after a death makes the
    // urgent-mail alarms with his name, as the save would have.
    nble::Put16(b + 5 + sizeof a.members, uint16_t(db_.GetUser().Member()));
    if (const char* name = db_.GetUser().Name())
        std::memcpy(b + 7 + sizeof a.members, name, strnlen(name, kSenderName - 1));
    return append(Kind::kMail, b, sizeof b);
}

bool NBOpJournal::NoticeAfter(int32_t record) {
    if (!Recording()) return false;
    After a;
    a.section = open_.back();
    a.record = record;
    after_.push_back(a);
    return true;
}

CVError NBOpJournal::NoteLink(int32_t record, int32_t other, uint64_t otherID) {
    if (!Recording()) return 0;
    apart_ = true;
    unsigned char b[16];
    nble::Put32(b, uint32_t(record));
    nble::Put32(b + 4, uint32_t(other));
    nble::Put32(b + 8, uint32_t(otherID));
    nble::Put32(b + 12, uint32_t(otherID >> 32));
    return append(Kind::kLink, b, sizeof b);
}

CVError NBOpJournal::NoteLinked(int32_t record, int32_t other, bool was, bool to, uint64_t recordID,
                                uint64_t otherID) {
    if (!Recording()) return 0;
    apart_ = true;
    unsigned char b[26];
    nble::Put32(b, uint32_t(record));
    nble::Put32(b + 4, uint32_t(other));
    b[8] = was ? 1 : 0;
    b[9] = to ? 1 : 0;
    nble::Put32(b + 10, uint32_t(recordID));
    nble::Put32(b + 14, uint32_t(recordID >> 32));
    nble::Put32(b + 18, uint32_t(otherID));
    nble::Put32(b + 22, uint32_t(otherID >> 32));
    return append(Kind::kLinked, b, sizeof b);
}

CVError NBOpJournal::Commit(int32_t record, uint64_t written) {
    if (!Recording()) return 0;
    unsigned char b[12];
    nble::Put32(b, uint32_t(record));
    nble::Put32(b + 4, uint32_t(written));
    nble::Put32(b + 8, uint32_t(written >> 32));
    // Without the digest a recovery cannot tell the save's own version in
    // the record from a later one: nothing is brought forward then.
    // (A delete's commit needs no digest: its record is freed.)
    if (depth_ == 1) committed_ = written != 0 || deleting_;
    // A key change noted ahead that never came: the forward pass, which
    // makes good every key noted, would bring forward what the save did not
    // do. The record's round then stays after the others' (no forward pass).
    if (aheadNext_ < ahead_.size()) apart_ = true;
    return append(Kind::kCommit, b, written ? 12u : 4u);
}

CVError NBOpJournal::NoteJoined() {
    if (!Joinable()) return cverr::kWrongState;
    if (joined_) return 0;
    // Written now, not kept back for the commit: a write refused leaves the
    // rounds apart (the flush goes on without it), as it did when every
    // record was written at once.
    if (CVError rc = WriteNotes()) return rc;
    const uint32_t at = used_;
    if (CVError rc = append(Kind::kJoined, nullptr, 0)) return rc;
    if (CVError rc = WriteNotes()) {
        pending_.clear();
        used_ = at;
        return rc;
    }
    joined_ = true;
    return 0;
}

CVError NBOpJournal::Undone() {
    apart_ = true;
    // What the save's own undo changes is noted as it goes.
    DropKeysAhead();
    // Nothing of this section, or of those inside it, is sent.
    if (!open_.empty()) {
        const uint16_t from = open_.back();
        after_.erase(std::remove_if(after_.begin(), after_.end(), [&](const After& a) { return a.section >= from; }),
                     after_.end());
    }
    return append(Kind::kUndone, nullptr, 0);
}

CVError NBOpJournal::TakeBack() {
    if (handle_ < 0 || depth_ == 0) return 0;
    // What the take-back changes goes to the disk in the rounds apart.
    apart_ = true;
    DropKeysAhead();
    std::vector<Record> records;
    if (CVError rc = readRegion(region_, &records)) return rc;
    std::vector<uint16_t> kept;
    const CVError rc = rollBack(records, &kept);
    // What was taken back is never sent.
    after_.erase(std::remove_if(after_.begin(), after_.end(),
                                [&](const After& a) {
                                    return std::find(kept.begin(), kept.end(), a.section) == kept.end();
                                }),
                 after_.end());
    return rc;
}

CVError NBOpJournal::Sync() {
    if (handle_ < 0) return 0;
    if (CVError rc = WriteNotes()) {
        SyncJoined(kernel::rt::kOther);
        return rc;
    }
    if (!dirty_) return 0;
    if (owed_)
        if (CVError rc = rewrite()) {
            SyncJoined(kernel::rt::kOther);
            return rc;
        }
    return SyncJoined(kernel::FileCommit(handle_, true));
}

int NBOpJournal::SyncHandle() {
    if (handle_ < 0) return -1;
    if (WriteNotes()) return -2;
    if (!dirty_) return -1;
    if (owed_ && rewrite()) return -2;
    // Counted as committed while the round runs: the commit hook that the
    // round's other files call leaves it to the round.
    dirty_ = false;
    return handle_;
}

CVError NBOpJournal::SyncJoined(int result) {
    if (result != kernel::rt::kOk) {
        dirty_ = true;
        owed_ = true;
        // What the operation in flight changed is not covered on the disk:
        // the stores' commits wait for the journal's (syncRecording), and
        // the region is settled before it takes another operation.
        Unsettle();
        return cverr::kWriteError;
    }
    dirty_ = false;
    unsynced_.clear();
    return 0;
}

CVError NBOpJournal::readRegion(int region, std::vector<Record>* out) {
    out->clear();
    if (region == region_)
        if (CVError rc = WriteNotes()) return rc;
    unsigned char head[kRegionHeader];
    uint32_t got = 0;
    if (kernel::FileReadAt(handle_, regionAt(region), head, sizeof head, &got) != kernel::rt::kOk) return cverr::kReadError;
    if (got != sizeof head || nble::U32(head) != kRegionMagic) return 0;
    const uint32_t serial = nble::U32(head + 4);
    std::vector<unsigned char> body(size_t(kRegionBytes - kRegionHeader));
    if (kernel::FileReadAt(handle_, regionAt(region) + kRegionHeader, body.data(), uint32_t(body.size()), &got) !=
        kernel::rt::kOk)
        return cverr::kReadError;
    uint32_t at = 0;
    while (at + kRecordHeader + kCheckBytes <= got) {
        const unsigned char* p = body.data() + at;
        const uint32_t length = nble::U32(p + 4);
        if (nble::U32(p + 8) != serial || length > got - at - kRecordHeader - kCheckBytes) break;
        if (check32(p, kRecordHeader + length) != nble::U32(p + kRecordHeader + length)) break;
        Record r;
        r.kind = Kind(p[0]);
        r.section = nble::U16(p + 2);
        r.data.assign(p + kRecordHeader, p + kRecordHeader + length);
        out->push_back(std::move(r));
        at += kRecordHeader + length + kCheckBytes;
    }
    return 0;
}

CVError NBOpJournal::RecoverOrphans() {
    if (handle_ < 0 || depth_ > 0) return 0;
    unsigned char flags[kRegions];
    uint32_t got = 0;
    if (kernel::FileReadAt(handle_, kFlagsAt, flags, sizeof flags, &got) != kernel::rt::kOk) return cverr::kReadError;
    if (got != sizeof flags) return 0;
    CVError first = 0;
    for (int r = 0; r < kRegions; ++r) {
        if (!flags[r]) continue;
        const bool own = r == region_;
        // This workstation's region is active only between its own Begin
        // and End (or until it is settled after a failed flush); found so
        // here, an earlier owner left it.
        if (own && active_ && !unsettled_) continue;
        if (!own && kernel::FileLock(handle_, kOwnerLockBase + r, 1, false) != kernel::rt::kOk) continue;
        CVError rc = own ? Sync() : 0;
        if (!rc) rc = recoverRegion(r);
        if (!rc) rc = setActive(r, false);
        if (!rc) rc = Sync();
        if (own && !rc) {
            unsettled_ = false;
            active_ = false;
        }
        if (!own) kernel::FileLock(handle_, kOwnerLockBase + r, 1, true);
        if (rc && !first) first = rc;
    }
    return first;
}
