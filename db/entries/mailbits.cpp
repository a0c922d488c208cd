/*
 * Settles, on each save of an entry, who is addressed, who holds a copy and who gets the new-mail
 * flag, and then delivers the mail. updateMailBits compares the entry with its previous copy to
 * find the new addressees; its pass 0 rewrites the bits and fills the table of external names, its
 * pass 1 delivers. Delivery goes to the journal while an operation is being recorded, otherwise
 * straight to NBDeliverNewMail. A file-wide flag carries the decision to notify everyone again
 * from pass 0 to pass 1, so the two passes of one save must not be interleaved with those of
 * another.
 */
#include "db/entries/mailbits.h"

#include <cstring>
#include <memory>
#include <new>

#include "db/database/db.h"
#include "db/database/listener.h"
#include "db/database/netmsg.h"
#include "db/database/opjournal.h"
#include "db/database/user.h"
#include "db/database/whocatmgr.h"
#include "db/entries/entry.h"
#include "db/scheduling/alarmentry.h"

namespace {

// Set by pass 0 of a save when a moved meeting is to notify every addressee
// again, read by its pass 1.
bool g_resend = false;

constexpr unsigned kMembers = kWcMemberBytes;

bool any(const unsigned char* bits) {
    for (unsigned i = 0; i < kMembers; ++i)
        if (bits[i]) return true;
    return false;
}

// Whether a member string holds anybody but `owner`.
bool othersThan(const unsigned char* bits, unsigned owner) {
    for (unsigned i = 0; i < kMembers; ++i) {
        unsigned char b = bits[i];
        // Owner 10, for example, is bit 2 of byte 1. An owner outside the member range masks
        // nothing, so any set bit then counts as somebody else.
        if (owner < unsigned(kWcMaxMembers) && i == owner / 8) b = static_cast<unsigned char>(b & ~(1u << (owner % 8)));
        if (b) return true;
    }
    return false;
}

} // namespace

CVError NBDeliverNewMail(NBDatabase& db, NBEntry* message, int32_t record, bool urgent, const unsigned char* members,
                         short sender, const char* senderName) {
    CVNetMessage notice(db, urgent ? eNetUrgentMail : eNetNewMail);
    notice.SetEntry(record);
    notice.SetUsers(members, kMembers);
    // Returning here keeps alarms and the notice from going out for flags that were not recorded.
    if (CVError rc = NBAddNewMail(db, members)) return rc;
    if (urgent) {
        notice.SetDateTime(CVDate::CurDateTime().value);
        if (message && sender >= 0)
            CVAlarmEntry().AddUrgentMail(message, sender, senderName, true);
        else if (message)
            CVAlarmEntry().AddUrgentMail(message);
    }
    if (CVDBListener* listener = db.GetListener()) listener->SendNetMessage(&notice);
    return 0;
}

void NBSendSavedNotice(NBDatabase& db, int32_t record) {
    CVDBListener* listener = db.GetListener();
    if (!listener || !listener->IsNetworkActive()) return;
    // The notice is best effort: without memory, or with a bad status, it is dropped and the
    // caller is not told.
    std::unique_ptr<CVNetMessage> notice(new (std::nothrow) CVNetMessage(db, eNetEntrySaved));
    if (notice && notice->Status() == 0) {
        notice->SetEntry(record);
        listener->SendNetMessage(notice.get());
    }
}

unsigned char** NBNewDeliveryTable() {
    auto** table = new (std::nothrow) unsigned char*[kDeliveryTableSlots];
    // Null slots let NBFreeDeliveryTable delete each slot without a count, and mark where
    // setupXMailAddresses may append.
    if (table) std::fill(table, table + kDeliveryTableSlots, nullptr);
    return table;
}

void NBFreeDeliveryTable(unsigned char** table) {
    if (!table) return;
    for (int i = 0; i < kDeliveryTableSlots; ++i) delete[] table[i];
    delete[] table;
}

short NBEntry::setupXMailAddresses(unsigned char** table) {
    stEntryDisplayInfo* d = Display();
    if (!table || !d || !db_) return 0;
    constexpr int kNames = kDeliveryTableSlots - 1; // the last slot ends the table
    int slot = 0;
    while (slot < kNames && table[slot] && table[slot][0]) ++slot;
    short written = 0;
    for (unsigned u = 0; u < unsigned(kWcMaxMembers) && slot < kNames; ++u) {
        if (!WcBit(d->bits.mailTo, u)) continue;
        // A block left from a member without an external name is used again for the next one. When
        // memory runs out the loop stops, and members not yet reached keep their mail-to bits.
        if (!table[slot] && !(table[slot] = new (std::nothrow) unsigned char[mailbits::kNameBlock])) break;
        std::memset(table[slot], 0, mailbits::kNameBlock);
        // A member without an external name keeps the mail-to bit, and the slot does not advance.
        if (db_->GetWhoCatMgr().GetExternalMailName(short(u), table[slot]) || !table[slot][0]) continue;
        table[slot][mailbits::kNameBlock - 1] = 0;
        ++slot;
        // Reached by external mail, not through the mail box.
        WcSetBit(d->bits.mailTo, u, false);
        written = 1;
    }
    // A block that holds no name does not stay in the table.
    if (slot < kNames && table[slot] && !table[slot][0]) {
        // Left over when the last member tried had no external name. The slot is nulled so that
        // freeing the table does not delete the block twice.
        delete[] table[slot];
        table[slot] = nullptr;
    }
    return written;
}

// Returns 1 when pass 0 put external names into the table, otherwise 0. *err starts at -1 and
// turns 0 once the pass is complete, so missing parts or a failed delivery both show as -1, not as
// the record's own code.
short NBEntry::updateMailBits(CVError* err, unsigned char** table, short pass) {
    CVError local = 0;
    if (!err) err = &local;
    *err = -1;
    stEntryFixedInfo* f = Fixed();
    stEntryDisplayInfo* d = Display();
    if (!db_ || !f || !d) return 0;
    stEntryBits& n = d->bits;
    // The previous copy counts when it holds a stored entry.
    const bool stored = prev_ && prev_->Fixed() && prev_->Fixed()->status == entryform::kStatusLive;
    const stEntryDisplayInfo* previous = stored ? prev_->Display() : nullptr;
    const unsigned owner = f->Owner();
    const bool ownerValid = owner < unsigned(kWcMaxMembers);
    // Taken before the groups are expanded, so that an owner who belongs to an addressed group
    // does not become an addressee that way.
    const bool ownerMail = ownerValid && WcBit(n.mailTo, owner);
    if (pass == 0) g_resend = false;
    unsigned char work[kMembers] = {};
    short external = 0;

    // Pass 0: the groups addressed become their members; only members can
    // be addressed; the owner's own bit stays as it was.
    if (pass == 0) {
        CVWhoCatMgr& lists = db_->GetWhoCatMgr();
        if (lists.sWhoGroups.HasBody())
            for (short g = 0; g < 48; ++g) {
                if (!WcBit(n.mailToGroups, unsigned(g))) continue;
                const unsigned char* row = lists.sWhoGroups.Row(g);
                for (unsigned i = 0; i < kMembers; ++i) n.mailTo[i] = static_cast<unsigned char>(n.mailTo[i] | row[i]);
            }
        const unsigned char* users = lists.sWhoNames.HasBody() ? lists.sWhoNames.SpecialBits() : nullptr;
        // Without a loaded name list the mask is zero and every addressee is dropped; the owner's
        // bit is put back below.
        for (unsigned i = 0; i < kMembers; ++i) n.mailTo[i] = static_cast<unsigned char>(n.mailTo[i] & (users ? users[i] : 0));
        // The groups now live on as members; left set, they would be expanded again by the next
        // save.
        std::memset(n.mailToGroups, 0, sizeof n.mailToGroups);
        if (ownerValid) WcSetBit(n.mailTo, owner, ownerMail);
        if (table) external = setupXMailAddresses(table);
    }

    // Who holds a copy.
    if (previous) {
        const stEntryBits& o = previous->bits;
        if (std::memcmp(o.mailTo, n.mailTo, kMembers) != 0 && ownerValid) WcSetBit(n.holding, owner, true);
        if (pass == 0 && ownerValid && short(owner) == db_->GetUser().Member() && any(o.mailTo) &&
            othersThan(o.mailTo, owner) && f->type == eEntrySchedule && (changeMask_ & mailbits::kMovedMask)) {
            // A moved meeting: those who declined are invited again, and
            // every addressee hears of it.
            bool grew = false;
            for (unsigned i = 0; i < kMembers; ++i) {
                const unsigned char was = n.who.sNames[i];
                // Must come before declined is cleared below, since those bits say who is put back
                // among the attendees.
                n.who.sNames[i] = static_cast<unsigned char>(was | n.declined[i]);
                grew |= n.who.sNames[i] != was;
            }
            if (grew) changeMask_ |= mailbits::kWhoChanged;
            std::memset(n.readBits, 0, kMembers);
            std::memset(n.declined, 0, kMembers);
            g_resend = true;
        }
    } else if (!resend_) {
        // A first save starts with the owner as the sole holder; the addressees are added further
        // down.
        std::memset(n.holding, 0, kMembers);
        if (ownerValid) WcSetBit(n.holding, owner, true);
    } else {
        // With no stored previous copy, a resend reaches the addressees who have not read the
        // entry: mailTo 0x07 and readBits 0x02 give 0x05. Neither branch below replaces this set.
        for (unsigned i = 0; i < kMembers; ++i) work[i] = static_cast<unsigned char>(n.mailTo[i] & ~n.readBits[i]);
    }

    // Who gets the new-mail flag.
    if (!g_resend && !resend_) {
        for (unsigned i = 0; i < kMembers; ++i) {
            // Newly addressed means set now and not before: old 0x03 and new 0x07 give 0x04, which
            // also joins the holders.
            unsigned char fresh = static_cast<unsigned char>(n.mailTo[i] & ~(previous ? previous->bits.mailTo[i] : 0));
            n.holding[i] = static_cast<unsigned char>(n.holding[i] | fresh);
            if (!previous) fresh = static_cast<unsigned char>(fresh & ~n.readBits[i]);
            work[i] = fresh;
        }
    } else if (previous || !resend_) {
        std::memcpy(work, n.mailTo, kMembers);
    }
    // Owners get no new-mail flag for their own entry, even when they address themselves.
    if (ownerValid) WcSetBit(work, owner, false);

    // Pass 1: the new-mail record and the notice; inside an operation of
    // the journal, once the operation is done (opjournal.h NoteMail).
    if (pass == 1 && any(work)) {
        const bool urgent = (f->flags & entryflag::kUrgent) != 0;
        NBOpJournal* journal = db_->Journal();
        if (journal && journal->Recording()) {
            journal->NoteMail(recNum_, urgent, work);
            *err = 0;
        } else if (NBDeliverNewMail(*db_, this, recNum_, urgent, work) == 0) {
            *err = 0;
        }
    } else {
        *err = 0;
    }
    return external;
}
