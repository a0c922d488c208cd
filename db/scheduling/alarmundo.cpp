/*
 * Records one entry's alarm in the lists of chosen users and restores it if the change around it
 * fails. Take runs once per user before the change, TakeAfter once after it, and Restore only on
 * failure. All notes share one entry number, so every Take on an object must name the same entry.
 * Encode and Decode carry the notes without the headers TakeAfter read, so a decoded snapshot
 * restores each header by searching the list again.
 */
#include "db/scheduling/alarmundo.h"

#include <cstring>

#include "db/storage/lebytes.h"

namespace {

bool sameHeader(const stAlarmFileUserHeader& a, const stAlarmFileUserHeader& b) {
    return a.nextRing == b.nextRing && a.nextAlarm == b.nextAlarm && a.firstAlarm == b.firstAlarm;
}

// The links are zeroed in copies first, because an alarm put back lands in another place in the
// list. Comparing the encoded bytes keeps padding in the structs out of the result.
bool sameAlarm(const stAlarmFileEntry& a, const stAlarmFileEntry& b) {
    unsigned char x[stAlarmFileEntry::kSize], y[stAlarmFileEntry::kSize];
    stAlarmFileEntry ca = a, cb = b;
    ca.next = ca.prev = cb.next = cb.prev = 0;
    ca.Encode(x);
    cb.Encode(y);
    return std::memcmp(x, y, sizeof x) == 0;
}

} // namespace

CVAlarmSnapshot::CVAlarmSnapshot(const CVFileSpec& database) : CVAlarmFile(database) {}

// Logical record 0 is the file header, so a user's lock is number user + 1: user 4 locks record 5.
CVError CVAlarmSnapshot::header(short user, stAlarmFileUserHeader* out) {
    const short k = short(user + 1);
    if (CVError rc = lockLogicalRecord(k, 1)) return rc;
    CVError rc = readUserHeader(user, out);
    CVError released = lockLogicalRecord(k, 0);
    return rc ? rc : released;
}

CVError CVAlarmSnapshot::Take(short user, int32_t entry) {
    if (user < 0 || user >= kUsers) return cverr::kIllegalArgument;
    entry_ = entry;
    bool missing = false;
    CVError rc = openAlarmFile(false, &missing);
    if (missing) return 0;
    if (rc) return rc;
    Note n;
    n.user = user;
    const short k = short(user + 1);
    if ((rc = lockLogicalRecord(k, 1)) != 0) return rc;
    rc = readUserHeader(user, &n.before);
    if (!rc) {
        rc = findAlarmEntry(n.before.firstAlarm, entry, &n.record, &n.alarm, nullptr);
        n.had = rc == 0;
        // Finding no alarm is a valid note: had stays false, and Restore then deletes whatever
        // alarm the change added.
        if (rc == cverr::kNotFound) rc = 0;
    }
    CVError released = lockLogicalRecord(k, 0);
    if (!rc) rc = released;
    if (!rc) notes_.push_back(n);
    return rc;
}

void CVAlarmSnapshot::TakeAfter() {
    bool missing = false;
    if (openAlarmFile(false, &missing)) return;
    // A header that cannot be read leaves afterTaken false, which sends restoreHeader to Rescan
    // instead of to the old header.
    for (Note& n : notes_) n.afterTaken = header(n.user, &n.after) == 0;
}

CVError CVAlarmSnapshot::restoreHeader(const Note& n, const stAlarmFileUserHeader& left) {
    const short k = short(n.user + 1);
    if (CVError rc = lockLogicalRecord(k, 1)) return rc;
    stAlarmFileUserHeader now;
    CVError rc = readUserHeader(n.user, &now);
    if (!rc && n.afterTaken && sameHeader(left, n.after)) {
        // Nobody changed the list since the change: the header as it was,
        // its next alarm following the entry's alarm to where it is now.
        stAlarmFileUserHeader put = n.before;
        // Putting the alarm back may have made it the new list head, so the head comes from the
        // file and not from the note.
        put.firstAlarm = now.firstAlarm;
        if (n.had && n.before.nextAlarm == n.record) {
            int32_t record = -1;
            stAlarmFileEntry alarm;
            put.nextAlarm = findAlarmEntry(now.firstAlarm, entry_, &record, &alarm, nullptr) == 0 ? record : -1;
        }
        // The header of before may no longer fit the list: another
        // workstation may have changed the list between the snapshot and
        // this change (an alarm added that rings sooner, or the alarm that
        // rang next taken out). Then the list itself tells the next ring.
        un_date_time first;
        int32_t firstRecord = -1;
        // When the header names no next alarm there is nothing to look for, so named starts true
        // and firstRing gets no flag to clear.
        bool named = put.nextAlarm == -1;
        rc = firstRing(put.firstAlarm, &first, &firstRecord, put.nextAlarm, named ? nullptr : &named);
        // If the old header says 10:00 but an alarm in the list rings at 9:00, the old header does
        // not fit.
        const bool fits = !rc && named && CVDate::DateTimeCompare(&first, &put.nextRing) >= 0;
        if (!rc && fits && !sameHeader(put, now)) rc = writeUserHeader(n.user, put);
        CVError released = lockLogicalRecord(k, 0);
        if (rc) return rc;
        if (released) return released;
        // Rescan takes the user's lock itself, so the lock above has to be released first.
        return fits ? 0 : Rescan(n.user, nullptr);
    }
    CVError released = lockLogicalRecord(k, 0);
    if (rc) return rc;
    if (released) return released;
    return Rescan(n.user, nullptr);
}

CVError CVAlarmSnapshot::Restore() {
    bool missing = false;
    CVError rc = notes_.empty() ? 0 : openAlarmFile(false, &missing);
    if (rc || missing) return rc;
    CVError first = 0;
    auto keep = [&](CVError r) {
        if (r && !first) first = r;
    };
    for (const Note& n : notes_) {
        stAlarmFileUserHeader left;
        // Read before the delete and add below, since both rewrite the header and would hide
        // whether another workstation had changed it.
        CVError r = header(n.user, &left);
        if (r) {
            keep(r);
            continue;
        }
        stAlarmFileEntry now;
        const bool has = FetchAlarm(n.user, entry_, &now) == 0;
        const bool same = has == n.had && (!has || sameAlarm(now, n.alarm));
        if (same && sameHeader(left, n.before)) continue;
        if (!same) {
            // The changed alarm goes before the old one is added, otherwise the list would hold
            // two alarms of the entry and searches stop at the first.
            if (has) keep(DeleteAlarm(n.user, entry_));
            if (n.had) {
                stAlarmFileEntry alarm = n.alarm;
                keep(AddAlarm(n.user, &alarm, nullptr));
            }
        }
        keep(restoreHeader(n, left));
    }
    return first;
}

void CVAlarmSnapshot::Encode(std::vector<unsigned char>* out) const {
    out->clear();
    unsigned char b[4];
    nble::Put32(b, uint32_t(entry_));
    out->insert(out->end(), b, b + 4);
    for (const Note& n : notes_) {
        unsigned char one[2 + 1 + 4 + stAlarmFileEntry::kSize + stAlarmFileUserHeader::kSize];
        nble::Put16(one, uint16_t(n.user));
        one[2] = n.had ? 1 : 0;
        nble::Put32(one + 3, uint32_t(n.record));
        n.alarm.Encode(one + 7);
        n.before.Encode(one + 7 + stAlarmFileEntry::kSize);
        out->insert(out->end(), one, one + sizeof one);
    }
}

bool CVAlarmSnapshot::Decode(const unsigned char* p, size_t n) {
    constexpr size_t kOne = 2 + 1 + 4 + stAlarmFileEntry::kSize + stAlarmFileUserHeader::kSize;
    // The bytes must be the entry number followed by whole notes; four bytes alone are a valid
    // snapshot without notes.
    if (n < 4 || (n - 4) % kOne) return false;
    entry_ = int32_t(nble::U32(p));
    notes_.clear();
    for (size_t at = 4; at < n; at += kOne) {
        Note note;
        note.user = short(nble::U16(p + at));
        if (note.user < 0 || note.user >= kUsers) return false;
        note.had = p[at + 2] != 0;
        note.record = int32_t(nble::U32(p + at + 3));
        note.alarm = stAlarmFileEntry::Decode(p + at + 7);
        note.before = stAlarmFileUserHeader::Decode(p + at + 7 + stAlarmFileEntry::kSize);
        notes_.push_back(note);
    }
    return true;
}
