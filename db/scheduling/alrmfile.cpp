/*
 * Keeps a linked list of alarm records for each user in one shared file, plus a list of free
 * records for reuse. The file header comes first, then a header per user, then records of fixed
 * size, and links are record numbers with -1 as the end. Public operations check the user number,
 * open the file, lock and read that user's header, do their work and unlock. Taking or freeing a
 * record locks the file header inside the user's lock, always in that order. Most edits leave the
 * next alarm in the user header alone; Rescan works it out again from the list.
 */
#include "db/scheduling/alrmfile.h"

#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "db/cvdb.h"
#include "db/storage/lebytes.h"
#include "platform/kernel/kclock.h"

namespace {

constexpr const char* kSource = "alrmfile";

int32_t getI32(const unsigned char* p) { return static_cast<int32_t>(nble::U32(p)); }
void putI32(unsigned char* p, int32_t v) { nble::Put32(p, static_cast<uint32_t>(v)); }

// A failure the user need not see: noted in the engine's record.
void trace(CVError code, int line) { CVDBErrorInfo().Set(code, kSource, line); }

} // namespace

// ---- stored forms ----

void stAlarmFileHeader::Encode(unsigned char out[kSize]) const { putI32(out, firstFree); }

stAlarmFileHeader stAlarmFileHeader::Decode(const unsigned char in[kSize]) {
    stAlarmFileHeader h;
    h.firstFree = getI32(in);
    return h;
}

void stAlarmFileUserHeader::Encode(unsigned char out[kSize]) const {
    nble::Put32(out, nextRing.value);
    putI32(out + 4, nextAlarm);
    putI32(out + 8, firstAlarm);
}

stAlarmFileUserHeader stAlarmFileUserHeader::Decode(const unsigned char in[kSize]) {
    stAlarmFileUserHeader h;
    h.nextRing = un_date_time(nble::U32(in));
    h.nextAlarm = getI32(in + 4);
    h.firstAlarm = getI32(in + 8);
    return h;
}

// The two links must stay the first eight bytes: writeLink addresses next at byte 0 and prev at
// byte 4, and freeing a record overwrites just those eight.
void stAlarmFileEntry::Encode(unsigned char out[kSize]) const {
    putI32(out, next);
    putI32(out + 4, prev);
    nble::Put32(out + 8, ring.value);
    nble::Put16(out + 12, rule.word0);
    nble::Put16(out + 14, rule.word1);
    nble::Put32(out + 16, upperBound.value);
    putI32(out + 20, entry);
    nble::Put32(out + 24, initialRing.value);
    std::memcpy(out + 28, name, kNameSize);
    std::memcpy(out + 41, text, kTextSize);
}

stAlarmFileEntry stAlarmFileEntry::Decode(const unsigned char in[kSize]) {
    stAlarmFileEntry a;
    a.next = getI32(in);
    a.prev = getI32(in + 4);
    a.ring = un_date_time(nble::U32(in + 8));
    a.rule.word0 = nble::U16(in + 12);
    a.rule.word1 = nble::U16(in + 14);
    a.upperBound = un_date_time(nble::U32(in + 16));
    a.entry = getI32(in + 20);
    a.initialRing = un_date_time(nble::U32(in + 24));
    std::memcpy(a.name, in + 28, kNameSize);
    std::memcpy(a.text, in + 41, kTextSize);
    return a;
}

// The fields before the name take 28 bytes. Record offsets are multiples of kSize, so a change of
// size would misplace every record in existing files.
static_assert(28 + stAlarmFileEntry::kNameSize + stAlarmFileEntry::kTextSize == stAlarmFileEntry::kSize);

// ---- the object ----

CVAlarmFile::CVAlarmFile(const CVFileSpec& database) : spec_(database) { spec_.SetExtension(".alr"); }

CVAlarmFile::~CVAlarmFile() {
    // A lock still held here means an operation ended without its release. That is only traced,
    // since a destructor can return no error.
    if (headerLock_) trace(cverr::kWrongState, __LINE__);
    if (userLock_ != -1) trace(cverr::kWrongState, __LINE__);
    CloseFile();
}

// ---- pieces of the file ----

int32_t CVAlarmFile::recordCount() const {
    // The count comes from the file length, so a partial record at the end is not counted: room
    // for two records and ten more bytes gives 2. Other workstations can make the file grow, so
    // the count is taken afresh each time.
    int64_t length = FileLength();
    if (length < kRecordsAt) return 0;
    int64_t n = (length - kRecordsAt) / stAlarmFileEntry::kSize;
    return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

// Accepts the end mark -1 or a record that lies within the file. Links are checked before they are
// followed or copied into another record.
CVError CVAlarmFile::checkLink(int32_t record) const {
    if (record == -1 || (record >= 0 && record < recordCount())) return 0;
    return cverr::kBadRecord;
}

CVError CVAlarmFile::readAt(int64_t offset, void* buf, unsigned short n) {
    uint32_t got = 0;
    // A short read is a failure too, so that no half-filled buffer is ever decoded.
    if (ReadAt(offset, buf, n, &got) || got != n) return cverr::kReadError;
    return 0;
}

CVError CVAlarmFile::writeAt(int64_t offset, const void* buf, unsigned short n) {
    uint32_t put = 0;
    CVError rc = WriteAt(offset, buf, n, &put);
    if (rc == 0 && put != n) rc = cverr::kWriteError;
    return rc;
}

CVError CVAlarmFile::readFileHeader(stAlarmFileHeader* header) {
    unsigned char b[stAlarmFileHeader::kSize];
    if (CVError rc = readAt(0, b, sizeof b)) return rc;
    *header = stAlarmFileHeader::Decode(b);
    return 0;
}

CVError CVAlarmFile::writeFileHeader(const stAlarmFileHeader& header) {
    unsigned char b[stAlarmFileHeader::kSize];
    header.Encode(b);
    return writeAt(0, b, sizeof b);
}

// Takes no lock of its own. The caller must hold the user's lock, from this read until any write
// that depends on it.
CVError CVAlarmFile::readUserHeader(short user, stAlarmFileUserHeader* header) {
    unsigned char b[stAlarmFileUserHeader::kSize];
    if (CVError rc = readAt(userHeaderOffset(user), b, sizeof b)) return rc;
    *header = stAlarmFileUserHeader::Decode(b);
    return 0;
}

CVError CVAlarmFile::writeUserHeader(short user, const stAlarmFileUserHeader& header) {
    unsigned char b[stAlarmFileUserHeader::kSize];
    header.Encode(b);
    return writeAt(userHeaderOffset(user), b, sizeof b);
}

CVError CVAlarmFile::readAlarmEntry(int32_t record, stAlarmFileEntry* alarm) {
    if (record < 0 || record >= recordCount()) return cverr::kBadRecord;
    unsigned char b[stAlarmFileEntry::kSize];
    if (CVError rc = readAt(alarmEntryOffset(record), b, sizeof b)) return rc;
    *alarm = stAlarmFileEntry::Decode(b);
    return 0;
}

CVError CVAlarmFile::writeAlarmEntry(int32_t record, const stAlarmFileEntry& alarm) {
    if (record < 0 || record >= recordCount()) return cverr::kBadRecord;
    unsigned char b[stAlarmFileEntry::kSize];
    alarm.Encode(b);
    return writeAt(alarmEntryOffset(record), b, sizeof b);
}

// Writes one link in place, leaving the rest of the neighbouring record untouched, so the caller
// need not read that record first.
CVError CVAlarmFile::writeLink(int32_t record, unsigned field, int32_t value) {
    if (record < 0 || record >= recordCount()) return cverr::kBadRecord;
    unsigned char b[4];
    putI32(b, value);
    return writeAt(alarmEntryOffset(record) + field, b, sizeof b);
}

CVError CVAlarmFile::writeListHead(const ListRef& list) {
    // A user header is written whole, so a next ring changed in memory reaches the disk together
    // with the new list head.
    return list.users ? writeUserHeader(list.user, *list.users) : writeFileHeader(*list.file);
}

// ---- locks ----

CVError CVAlarmFile::lockLogicalRecord(short k, int lock) {
    if (k == 0) {
        // A lock taken twice or released without being held is traced, but the call still goes on.
        // One field holds the locked user, so an object can hold the lock of one user at a time.
        if (lock && headerLock_) trace(cverr::kWrongState, __LINE__);
        if (!lock && !headerLock_) trace(cverr::kWrongState, __LINE__);
    } else {
        if (lock && userLock_ != -1) trace(cverr::kWrongState, __LINE__);
        if (!lock && userLock_ != k - 1) trace(cverr::kWrongState, __LINE__);
    }
    int64_t pos = logicalRecordLock(k);
    if (lock) {
        CVError rc = VirtualLock(kLockRetry, &pos, eLockExclusive);
        if (rc == 0) {
            if (k == 0)
                headerLock_ = 1;
            else
                userLock_ = static_cast<short>(k - 1);
        }
        return rc;
    }
    // What was written under the record reaches the disk before another
    // workstation may build on it.
    CVError synced = Commit();
    // The lock is released even when the commit failed, or other workstations would stay shut out.
    // The commit's failure is the one returned.
    CVError rc = VirtualLock(kLockRelease, &pos, eLockExclusive);
    if (rc == 0) {
        if (k == 0)
            headerLock_ = 0;
        else if (userLock_ == k - 1)
            userLock_ = -1;
    }
    return synced ? synced : rc;
}

template <class Work>
CVError CVAlarmFile::operate(short user, bool create, CVError whenMissing, Work&& work) {
    // The user number becomes a file offset and a lock number, so it is checked before either is
    // computed.
    if (user < 0 || user >= kUsers) return cverr::kIllegalArgument;
    bool missing = false;
    CVError rc = openAlarmFile(create, &missing);
    // Tested before rc, because a missing file also comes with an error code. The caller decides
    // what absence means: deleting treats it as success, fetching as not found.
    if (missing) return whenMissing;
    if (rc) return rc;
    return withUser(user, work);
}

// Runs work on the user's first alarm of the entry. An alarm that is not there gives 0 here,
// whatever whenMissing says, since whenMissing covers only a missing file.
template <class Work>
CVError CVAlarmFile::onAlarm(short user, int32_t entry, CVError whenMissing, bool traceNone,
                             Work&& work) {
    return operate(user, false, whenMissing, [&](stAlarmFileUserHeader& header) {
        int32_t record = -1, pred = -1;
        stAlarmFileEntry alarm;
        CVError rc = findAlarmEntry(header.firstAlarm, entry, &record, &alarm, &pred);
        if (rc == cverr::kNotFound) {
            if (traceNone) trace(cverr::kWrongState, __LINE__);
            return CVError{0};
        }
        return rc ? rc : work(header, record, alarm, pred);
    });
}

// The header is read after the lock is taken, so work sees what the last holder left. The work
// must not start another operation on this object, because that would ask for a user lock while
// one is held.
template <class Work>
CVError CVAlarmFile::withUser(short user, Work&& work) {
    short k = static_cast<short>(user + 1);
    if (CVError rc = lockLogicalRecord(k, 1)) return rc;
    stAlarmFileUserHeader header;
    CVError rc = readUserHeader(user, &header);
    if (rc == 0) rc = work(header);
    // Reached after a failed read or failed work as well, so the lock never outlives the call. The
    // earlier failure takes precedence over one from the release.
    CVError released = lockLogicalRecord(k, 0);
    return rc ? rc : released;
}

// ---- opening and creating ----

CVError CVAlarmFile::openAlarmFile(bool create, bool* missing) {
    *missing = false;
    // The file stays open between operations of one object, so only the first call pays for
    // opening it.
    if (IsOpen()) return 0;
    // Others may open the file at the same time; the logical record locks are what keep changes
    // apart.
    CVError rc = OpenFile(spec_, kReadWrite | kBinary, kShareDenyNone);
    if (rc != cverr::kFileNotFound && rc != cverr::kNotFound) return rc;
    if (!create) {
        *missing = true;
        return rc;
    }
    return createAlarmFile();
}

CVError CVAlarmFile::createAlarmFile() {
    // The file is made whole under a name of its own and then moved into
    // place, never over an existing file: another workstation that made the
    // file meanwhile keeps its alarms, and one that dies while making it
    // leaves no half-made alarm file behind.
    constexpr unsigned kImage = static_cast<unsigned>(kRecordsAt);
    unsigned char* image = new (std::nothrow) unsigned char[kImage];
    if (!image) return cverr::kNoMemory;
    stAlarmFileHeader{}.Encode(image);
    // Each user gets a header now, so later code can read any valid user's header without first
    // asking whether it exists.
    for (short u = 0; u < kUsers; ++u) stAlarmFileUserHeader{}.Encode(image + userHeaderOffset(u));

    CVFileSpec temp;
    CVError rc = cverr::kCannotCreate;
    static unsigned sequence = 0;
    for (int attempt = 0; attempt < 16 && rc == cverr::kCannotCreate; ++attempt) {
        // Process number, clock and counter together make a clash unlikely, and the exclusive
        // create catches one that still happens. Only that failure leads to another try, at most
        // 16 in all.
        std::string name = spec_.FullPath() + "." + std::to_string(::getpid()) + "-" +
                           std::to_string(kernel::GetClock().TickCount() % 100000) + "-" +
                           std::to_string(sequence++);
        temp.SetFullPath(name.c_str());
        CVFile made;
        rc = made.OpenFile(temp, kReadWrite | kCreate | kExclusive | kBinary, kShareExclusive);
        if (rc) continue; // 106: the name is taken, try another
        // Written whole and committed (no lock is held), or 108.
        unsigned short put = 0;
        rc = made.Write(image, static_cast<unsigned short>(kImage), &put);
        made.CloseFile();
        // A failed write also ends the loop unless its code is the one for a taken name, so the
        // partial file is removed here.
        if (rc) CVFile::DeleteFile(temp);
    }
    delete[] image;
    if (rc) return rc;
    // Refused when the file exists by now: the one another workstation made
    // is the alarm file.
    CVFile::RenameFile(temp, spec_);
    // After a refused rename this removes the spare file; after a successful one the name is
    // already gone. Neither result is checked, because the open below shows whether an alarm file
    // is in place.
    CVFile::DeleteFile(temp);
    return OpenFile(spec_, kReadWrite | kBinary, kShareDenyNone);
}

// ---- lists ----

CVError CVAlarmFile::insertAlarmEntryIntoList(const ListRef& list, int32_t record,
                                              stAlarmFileEntry* alarm, bool* headWritten) {
    // Puts a record at the front of a user's list or the free list. With the list 5, 2 and record
    // 7, record 7 gets next 5 and prev -1, the head becomes 7, and record 5 gets prev 7.
    if (headWritten) *headWritten = false;
    int32_t oldHead = list.head();
    if (CVError rc = checkLink(oldHead)) return rc;
    // The record first, so that the head never names a record that does not
    // lead on into its own list.
    CVError rc;
    // With an alarm the whole record is written. Without one, as when freeing, only the links
    // change and the old contents stay behind them.
    if (alarm) {
        alarm->next = oldHead;
        alarm->prev = -1;
        rc = writeAlarmEntry(record, *alarm);
    } else {
        unsigned char links[8];
        putI32(links, oldHead);
        putI32(links + 4, -1);
        rc = checkLink(record);
        if (rc == 0 && record == -1) rc = cverr::kBadRecord;
        if (rc == 0) rc = writeAt(alarmEntryOffset(record), links, sizeof links);
    }
    if (rc) return rc;
    // The head changes in memory first because writeListHead writes the header the list refers to.
    // A failed write puts the old value back, so the caller's copy does not claim the insertion.
    list.head() = record;
    // Set before the write is tried, since a write that fails may still have reached the file in
    // part.
    if (headWritten) *headWritten = true;
    if ((rc = writeListHead(list))) {
        list.head() = oldHead;
        return rc;
    }
    return oldHead == -1 ? 0 : writeLink(oldHead, 4, record);
}

// Takes the first record off a list; allocAlarmEntry uses it to reuse a freed record. An empty
// list gives kNotFound.
CVError CVAlarmFile::removeAlarmEntryFromList(const ListRef& list, int32_t* record,
                                              stAlarmFileEntry* alarm) {
    int32_t head = list.head();
    if (head == -1) return cverr::kNotFound;
    if (CVError rc = readAlarmEntry(head, alarm)) return rc;
    if (CVError rc = checkLink(alarm->next)) return rc;
    // A head that names itself as next would stay the head and be handed out again and again.
    if (alarm->next == head) return cverr::kDamaged208;
    list.head() = alarm->next;
    if (CVError rc = writeListHead(list)) {
        list.head() = head;
        return rc;
    }
    *record = head;
    return alarm->next == -1 ? 0 : writeLink(alarm->next, 4, -1);
}

// Calls visit for each record in list order until it returns true, which gives 0. Reaching the end
// gives kNotFound, so callers that mean to see the whole list must take that code as success.
template <class Visit>
CVError CVAlarmFile::walkList(int32_t first, Visit&& visit) {
    // A sound list cannot be longer than the number of records in the file, so more steps than
    // that prove a loop.
    int32_t limit = recordCount();
    int32_t r = first;
    for (int32_t steps = 0; r != -1; ++steps) {
        if (steps >= limit) return cverr::kDamaged208; // the list runs in a circle
        stAlarmFileEntry alarm;
        if (CVError rc = readAlarmEntry(r, &alarm)) return rc;
        int32_t next = alarm.next; // taken before the visit may change the record
        if (visit(r, alarm)) return 0;
        r = next;
    }
    return cverr::kNotFound;
}

// Finds the first alarm of the entry and, if asked, the record before it. A pred of -1 means the
// alarm is the list head, the form unThreadAlarmEntry expects.
CVError CVAlarmFile::findAlarmEntry(int32_t first, int32_t entry, int32_t* record,
                                    stAlarmFileEntry* alarm, int32_t* pred) {
    int32_t before = -1;
    return walkList(first, [&](int32_t r, const stAlarmFileEntry& a) {
        if (a.entry != entry) {
            before = r;
            return false;
        }
        *record = r;
        *alarm = a;
        if (pred) *pred = before;
        return true;
    });
}

CVError CVAlarmFile::unThreadAlarmEntry(short user, stAlarmFileUserHeader* header,
                                        int32_t record, stAlarmFileEntry* alarm, int32_t pred) {
    if (CVError rc = checkLink(alarm->next)) return rc;
    // The record has no predecessor exactly when it is the head. If the two disagree, unlinking
    // would cut off other alarms, so nothing is written.
    if ((pred == -1) != (header->firstAlarm == record)) return cverr::kDamaged208;
    // Out of the list first (the head or the previous record's next link),
    // then the next record's previous link, and only then onto the free list:
    // a workstation dying in between leaves the record in no list, never in
    // two.
    CVError rc;
    if (pred == -1) {
        int32_t old = header->firstAlarm;
        header->firstAlarm = alarm->next;
        if ((rc = writeUserHeader(user, *header))) {
            header->firstAlarm = old;
            return rc;
        }
    } else if ((rc = writeLink(pred, 0, alarm->next))) {
        return rc;
    }
    // In the list 7, 5, 2, removing 5 with pred 7 has just set the next of 7 to 2; here the prev
    // of 2 becomes 7. Removing the head passes -1 on as the new prev.
    if (alarm->next != -1 && (rc = writeLink(alarm->next, 4, pred))) return rc;
    return freeAlarmEntry(record);
}

CVError CVAlarmFile::allocAlarmEntry(int32_t* record) {
    *record = -1;
    // The free list and the file's growth are shared by all users, so the user's lock is not
    // enough here.
    if (CVError rc = lockLogicalRecord(0, 1)) return rc;
    stAlarmFileHeader header;
    CVError rc = readFileHeader(&header);
    if (rc == 0 && header.firstFree == -1) {
        // The file grows by one record.
        int64_t length = FileLength();
        if (length < kRecordsAt)
            rc = cverr::kDamaged208; // not even the user headers are whole
        else if ((length - kRecordsAt) / stAlarmFileEntry::kSize >= INT32_MAX)
            rc = cverr::kDatabaseFull;
        else {
            // The new record's number equals the count of whole records so far: with three
            // records, 0 to 2, it is 3. A partial record at the end is absorbed by the new one.
            int32_t r = static_cast<int32_t>((length - kRecordsAt) / stAlarmFileEntry::kSize);
            // The file grows before the record is written, because writeAlarmEntry refuses a
            // number beyond the current count.
            rc = ChangeSize(alarmEntryOffset(r) + stAlarmFileEntry::kSize);
            if (rc == 0) *record = r;
        }
    } else if (rc == 0) {
        stAlarmFileEntry a;
        ListRef list;
        list.file = &header;
        rc = removeAlarmEntryFromList(list, record, &a);
    }
    CVError released = lockLogicalRecord(0, 0);
    if (rc == 0) rc = released;
    return rc;
}

// The record must already be out of its user's list, since its links are overwritten with those of
// the free list.
CVError CVAlarmFile::freeAlarmEntry(int32_t record) {
    if (CVError rc = lockLogicalRecord(0, 1)) return rc;
    stAlarmFileHeader header;
    CVError rc = readFileHeader(&header);
    if (rc == 0) {
        ListRef list;
        list.file = &header;
        rc = insertAlarmEntryIntoList(list, record, nullptr, nullptr);
    }
    CVError released = lockLogicalRecord(0, 0);
    return rc ? rc : released;
}

bool CVAlarmFile::isValidAlarmDateTime(const un_date_time* ring) {
    un_date_time now = CVDate::CurDateTime();
    long today = 0, day = 0;
    CVDate::DayOfWeek(&now, &today, eWeekStartMonday, 1);
    CVDate::DayOfWeek(ring, &day, eWeekStartMonday, 1);
    // A ring today or later counts even if its minute has passed. One from yesterday counts only
    // while less than a day old: at 10:00 today, yesterday's 11:00 still counts but yesterday's
    // 10:00 does not.
    if (day >= today) return true;
    return day == today - 1 && ring->Minute() > now.Minute();
}

// ---- operations ----

CVError CVAlarmFile::AddAlarm(short user, const stAlarmFileEntry* alarm, int* nextChanged, bool once) {
    if (nextChanged) *nextChanged = 0;
    if (!alarm) return cverr::kIllegalArgument;
    return operate(user, true, 0, [&](stAlarmFileUserHeader& header) {
        // Checked before a record is allocated, so a damaged head costs no record.
        if (CVError rc = checkLink(header.firstAlarm)) return rc;
        if (once) {
            // Looked for under the user's lock, which the add keeps.
            const CVError there = walkList(header.firstAlarm, [&](int32_t, const stAlarmFileEntry& a) {
                return a.entry == alarm->entry && a.State() == alarm->State();
            });
            // An alarm already there gives 0 and ends the add as a success. A read failure ends it
            // too, because the search could not rule out a duplicate.
            if (there != cverr::kNotFound) return there;
        }
        int32_t record = -1;
        if (CVError rc = allocAlarmEntry(&record)) return rc;
        // The insertion fills in the links, which must not show up in the caller's alarm.
        stAlarmFileEntry copy = *alarm;
        un_date_time now = CVDate::CurDateTime();
        // A ring already past never becomes the next ring. At 9:00 with the next ring at 14:00, an
        // alarm for 10:00 moves it forward, while one for 8:00 or 15:00 leaves it. Only the time
        // moves here, as nextAlarm is left for Rescan.
        bool earlier = CVDate::DateTimeCompare(&copy.ring, &now) >= 0 &&
                       CVDate::DateTimeCompare(&copy.ring, &header.nextRing) < 0;
        un_date_time oldRing = header.nextRing;
        if (earlier) header.nextRing = copy.ring;
        // The insert writes the user header with its new head and next ring.
        ListRef list;
        list.user = user;
        list.users = &header;
        bool linked = false;
        CVError rc = insertAlarmEntryIntoList(list, record, &copy, &linked);
        if (!linked) {
            // The head was not written, so the ring in memory goes back as well and the record
            // returns to the free list.
            header.nextRing = oldRing;
            freeAlarmEntry(record); // nothing names the record yet
            return rc;
        }
        // Once the head was written the alarm may be in the list, even when
        // the write failed part way: it is never freed here.
        if (nextChanged && earlier && rc == 0) *nextChanged = 1;
        return rc;
    });
}

CVError CVAlarmFile::DeleteAlarm(short user, int32_t entry) {
    return operate(user, false, 0, [&](stAlarmFileUserHeader& header) {
        int32_t record = -1, pred = -1;
        stAlarmFileEntry alarm;
        CVError rc = findAlarmEntry(header.firstAlarm, entry, &record, &alarm, &pred);
        // Having no alarm of the entry is the result wanted, so it counts as success. If the list
        // holds several, only the first is removed.
        if (rc == cverr::kNotFound) return CVError{0};
        if (rc) {
            trace(cverr::kWrongState, __LINE__);
            return rc;
        }
        if ((rc = unThreadAlarmEntry(user, &header, record, &alarm, pred))) return rc;
        return writeUserHeader(user, header);
    });
}

CVError CVAlarmFile::DeleteUser(short user) {
    return operate(user, false, 0, [&](stAlarmFileUserHeader& header) {
        int32_t limit = recordCount();
        CVError rc = 0;
        // Takes the head off until the list is empty. unThreadAlarmEntry moves firstAlarm on each
        // time, and the step limit stops a list that runs in a circle.
        for (int32_t steps = 0; header.firstAlarm != -1 && rc == 0; ++steps) {
            if (steps >= limit) return CVError{cverr::kDamaged208};
            stAlarmFileEntry alarm;
            int32_t head = header.firstAlarm;
            rc = readAlarmEntry(head, &alarm);
            if (rc == 0) rc = unThreadAlarmEntry(user, &header, head, &alarm, -1);
        }
        CVError written = writeUserHeader(user, header);
        return rc ? rc : written;
    });
}

CVError CVAlarmFile::EndAlarm(short user, int32_t entry, int endForGood, short quarterStart) {
    return onAlarm(user, entry, 0, true, [&](stAlarmFileUserHeader& header, int32_t record,
                                             stAlarmFileEntry& alarm, int32_t pred) {
        CVError rc = 0;
        // An urgent message or a one-time alarm has nothing more to ring for, and endForGood gives
        // up the remaining occurrences of a recurring one.
        bool remove = alarm.State() == eAlarmUrgentMail || alarm.IsOneTime() || endForGood;
        un_date_time next;
        if (!remove) {
            short weekday = CVDate::DayOfWeek(&alarm.ring, nullptr, eWeekStartSunday, 1);
            next = CVDate::NextCycDate(eBumpForward, weekday, 0, &alarm.rule, &alarm.ring,
                                       quarterStart, eWeekStartSunday);
            // A rule with no date after the ring date (the end of time) has
            // no next occurrence either.
            remove = CVDate::DateCompare(&next, &alarm.ring) <= 0 ||
                     CVDate::DateCompare(&next, &alarm.upperBound) > 0;
        }
        if (remove) {
            rc = unThreadAlarmEntry(user, &header, record, &alarm, pred);
        } else {
            // The date is the next occurrence's, but the minute comes from the initial ring, which
            // undoes any snooze. An alarm set for minute 540 and snoozed to 550 rings at 540 again
            // next time.
            alarm.ring = un_date_time(next.DatePart() | alarm.initialRing.Minute());
            alarm.SetState(eAlarmEnded);
            rc = writeAlarmEntry(record, alarm);
        }
        if (rc) return rc;
        return writeUserHeader(user, header);
    });
}

CVError CVAlarmFile::SnoozeAlarm(short user, int32_t entry, short minutes) {
    if (minutes < 0) return cverr::kIllegalArgument;
    return onAlarm(user, entry, cverr::kNotFound, true, [&](stAlarmFileUserHeader&, int32_t record,
                                                            stAlarmFileEntry& alarm, int32_t) {
        // Now plus the minutes, whole days carried into the date; minute
        // 1440 stays the end of its day.
        un_date_time ring = CVDate::CurDateTime();
        long minute = static_cast<long>(ring.Minute()) + minutes;
        // From minute 1430, 20 more make 1450, which is one day and minute 10. Ten more make
        // exactly 1440, which stays on the same day; subtracting 1 before dividing does this.
        long days = minute > 1440 ? (minute - 1) / 1440 : 0;
        minute -= days * 1440;
        CVDate::DateFwrd(&ring, days, 'D');
        ring.SetMinute(static_cast<unsigned>(minute));
        alarm.ring = ring;
        // An urgent message keeps its state, because EndAlarm recognises it by that state and
        // removes it.
        if (alarm.State() != eAlarmUrgentMail) alarm.SetState(eAlarmSnoozed);
        return writeAlarmEntry(record, alarm);
    });
}

CVError CVAlarmFile::SetNewRingDateTime(short user, int32_t entry, const un_date_time& ring) {
    // An alarm that is not there is no surprise here, so it is not traced, unlike in EndAlarm and
    // SnoozeAlarm. The user header is left alone, and the new ring takes effect as the next one
    // after a Rescan.
    return onAlarm(user, entry, 0, false, [&](stAlarmFileUserHeader&, int32_t record,
                                              stAlarmFileEntry& alarm, int32_t) {
        alarm.SetState(eAlarmPending);
        alarm.ring = ring;
        return writeAlarmEntry(record, alarm);
    });
}

CVError CVAlarmFile::FetchAlarm(short user, int32_t entry, stAlarmFileEntry* out) {
    if (!out) return cverr::kIllegalArgument;
    // A missing file and a missing alarm both give kNotFound, so the caller need not tell them
    // apart; out is written only on success.
    return operate(user, false, cverr::kNotFound, [&](stAlarmFileUserHeader& header) {
        int32_t record = -1;
        stAlarmFileEntry alarm;
        CVError rc = findAlarmEntry(header.firstAlarm, entry, &record, &alarm, nullptr);
        if (rc == 0) *out = alarm;
        return rc;
    });
}

CVError CVAlarmFile::FetchUncertainAlarm(short user, stAlarmFileEntry* out) {
    if (!out) return cverr::kIllegalArgument;
    return operate(user, false, cverr::kNotFound, [&](stAlarmFileUserHeader& header) {
        return walkList(header.firstAlarm, [&](int32_t, const stAlarmFileEntry& alarm) {
            // Ended is the state that EndAlarm and the purge give to recurring alarms they keep.
            // The first one in list order is returned, which need not be the one that rings first.
            if (alarm.State() != eAlarmEnded) return false;
            *out = alarm;
            return true;
        });
    });
}

CVError CVAlarmFile::GetNextRingInfo(short user, stAlarmFileEntry* out) {
    if (!out) return cverr::kIllegalArgument;
    return operate(user, false, cverr::kNotFound, [&](stAlarmFileUserHeader& header) {
        int32_t wanted = header.nextAlarm;
        // An empty list or no next alarm is a normal answer, while a number outside the file is
        // reported as a bad record.
        if (header.firstAlarm == -1 || wanted == -1) return CVError{cverr::kNotFound};
        if (wanted < 0 || wanted >= recordCount()) return CVError{cverr::kBadRecord};
        // Only a record of the user's own list is the user's next alarm: one
        // deleted since the last rescan may be free or another user's now.
        return walkList(header.firstAlarm, [&](int32_t r, const stAlarmFileEntry& alarm) {
            if (r != wanted) return false;
            *out = alarm;
            return true;
        });
    });
}

CVError CVAlarmFile::PurgeAlarmsBeforeDateTime(short user, const un_date_time& limit) {
    return operate(user, false, 0, [&](stAlarmFileUserHeader& header) {
        un_date_time today = CVDate::CurDateTime();
        CVError rc = 0;
        // Follows the last record that stayed, which is what unlinking needs. In 7, 5, 2 with 7
        // and 2 removed, 7 goes with pred -1, then 5 stays and becomes pred for 2.
        int32_t pred = -1;
        // The walk ends at the end of the list or at a record it cannot read.
        walkList(header.firstAlarm, [&](int32_t r, stAlarmFileEntry& alarm) {
            bool remove = CVDate::DateTimeCompare(&alarm.ring, &limit) < 0 && alarm.IsOneTime();
            if (!remove) pred = r; // the record stays: it comes before the next one
            // The list is not in order of time, since new alarms go to the front, so a later alarm
            // is passed over and the walk goes on.
            if (CVDate::DateTimeCompare(&alarm.ring, &limit) >= 0) return false;
            if (remove) {
                rc = unThreadAlarmEntry(user, &header, r, &alarm, pred);
            } else {
                // An old recurring alarm is kept and set to today at its original minute. The rule
                // is not consulted here, so today need not be one of its occurrences.
                alarm.ring = un_date_time(today.DatePart() | alarm.initialRing.Minute());
                alarm.SetState(eAlarmEnded);
                rc = writeAlarmEntry(r, alarm);
            }
            return rc != 0;
        });
        // Written even after a failure, so that alarms removed before it stay out of the list; the
        // first failure is still the one returned.
        CVError written = writeUserHeader(user, header);
        return rc ? rc : written;
    });
}

// Finds the earliest ring that still counts and, on the same walk, whether record lookFor is in
// the list. The caller holds the user's lock. When nothing counts the ring is the end of time and
// the record -1.
CVError CVAlarmFile::firstRing(int32_t first, un_date_time* ring, int32_t* record, int32_t lookFor, bool* found) {
    const un_date_time now = CVDate::CurDateTime();
    un_date_time best = CVDate::EndOfTime;
    int32_t bestRecord = -1;
    if (found) *found = false;
    const CVError rc = walkList(first, [&](int32_t r, const stAlarmFileEntry& alarm) {
        if (r == lookFor && found) *found = true;
        un_date_time when = alarm.ring;
        bool counts = false;
        switch (alarm.State()) {
        case eAlarmUrgentMail:
            // An urgent message is due at once whatever its stored ring, so only an alarm already
            // overdue can come before it.
            when = now;
            counts = true;
            break;
        case eAlarmPending:
        case eAlarmSnoozed:
        case eAlarmEnded: counts = isValidAlarmDateTime(&when); break;
        default: break;
        }
        // Of several alarms with the same ring, the first in the list is kept.
        if (counts && CVDate::DateTimeCompare(&when, &best) < 0) {
            best = when;
            bestRecord = r;
        }
        return false;
    });
    *ring = best;
    *record = bestRecord;
    // The visit never stops the walk, so kNotFound means the whole list was seen.
    return rc == cverr::kNotFound ? 0 : rc;
}

CVError CVAlarmFile::Rescan(short user, un_date_time* next) {
    if (next) *next = CVDate::EndOfTime;
    return operate(user, false, cverr::kNotFound, [&](stAlarmFileUserHeader& header) {
        un_date_time best;
        int32_t bestRecord = -1;
        // Stops early at a record it cannot read.
        firstRing(header.firstAlarm, &best, &bestRecord);
        header.nextRing = best;
        // When nothing counts, nextAlarm keeps its old value while the next ring becomes the end
        // of time. GetNextRingInfo returns such a record only if it is still in the user's list.
        if (bestRecord != -1) header.nextAlarm = bestRecord;
        if (next) *next = best;
        return writeUserHeader(user, header);
    });
}
