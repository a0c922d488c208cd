/*
 * Gives an entry the behaviour of its type: NBMakeEntryBase picks the class, and the object then
 * reads the fixed and display parts of its entry when a method is called. Schedule entries, tasks
 * and messages get a heading from the shared formatting functions and have the entry join it to
 * its own text, while a person's heading is the whole result. The schedule class can also fill a
 * second entry as a cancellation notice.
 */
#include "db/entries/entrybase.h"

#include <cstring>
#include <new>
#include <string>

#include "db/database/db.h"
#include "db/database/user.h"
#include "db/database/whocatmgr.h"
#include "db/entries/entry.h"
#include "db/entries/entryform.h"
#include "db/entries/entrytext.h"

CVError NBEntryBase::ChangeType(short) { return 0; }

short NBEntryBase::Finish() { return 1; }

kernel::MemHandle NBEntryBase::FormatIntoBuffer() { return 0; }

short NBEntryBase::QBEFieldByFieldCheck(const stQBE_Search*) { return 0; }

namespace {

// The entry's who text as a heading shows it: at most 20 characters.
std::string whoText(NBEntry* entry) {
    // Zeroed first, so the result is an empty string if nothing is written.
    char who[entrytext::kWhoBuffer] = {};
    entry->GetDisplayWho(who, sizeof who, CVWhoCatMgr::kShowAssignees);
    return who;
}

kernel::MemHandle withHeading(NBEntry* entry, const std::string& heading) {
    return entry->CopyToBuffer(heading.c_str());
}

} // namespace

kernel::MemHandle NBSched::FormatIntoBuffer() {
    const stEntryFixedInfo* f = entry_->Fixed();
    if (!f) return 0;
    // The temporary who string lives until the full expression ends, so its pointer stays valid
    // while the heading is built.
    return withHeading(entry_, NBSchedHeading(entry_->Database(), *f, whoText(entry_).c_str()));
}

// Uses the fixed part without testing it, so a caller must have found it present first, as the two
// format methods do. A series with lower bound 3 March and start 17 March gives 3 March.
un_date_time NBSched::firstDay() const {
    const stEntryFixedInfo* f = entry_->Fixed();
    return EntryHasDate(f->lowerBound) ? un_date_time(f->lowerBound) : un_date_time(f->startDateTime);
}

void NBSched::FormatBeginTime(char* buffer, int keepSuffix) {
    if (!buffer) return;
    // Emptied before the fixed part is looked up, so an entry without one leaves an empty string
    // and not old contents.
    buffer[0] = '\0';
    if (const stEntryFixedInfo* f = entry_->Fixed())
        NBFormatBeginTime(entry_->Database(), *f, firstDay(), buffer, keepSuffix);
}

void NBSched::FormatEndTime(char* buffer, int keepSuffix) {
    if (!buffer) return;
    buffer[0] = '\0';
    if (const stEntryFixedInfo* f = entry_->Fixed())
        NBFormatEndTime(entry_->Database(), *f, firstDay(), buffer, keepSuffix);
}

CVError NBSched::buildCancellationMessage(const un_date_time* occurrence, NBEntry& message, bool* needed) {
    // Cleared before the checks and set at the very end, so a return of 0 alone does not mean that
    // there is a notice to save.
    if (needed) *needed = false;
    NBDatabase* db = entry_->Database();
    const stEntryFixedInfo* f = entry_->Fixed();
    const stEntryDisplayInfo* d = entry_->Display();
    if (!db || !f || !d) return cverr::kIllegalArgument;
    const short me = db->GetUser().Member();
    if (!NBCancellationNeeded(db->GetWhoCatMgr(), *f, *d, me, CVDate::CurDateTime())) return 0;
    // The order counts: the object's status is tested before it is set up as a message, and its
    // parts are looked at after that.
    if (message.Status() || message.InitializeForAdd(eEntryMessage, 0) || !message.Display() ||
        !message.Info()->FullText())
        return cverr::kNoMemory;
    stEntryFixedInfo& mf = *message.Fixed();
    stEntryDisplayInfo& md = *message.Display();
    NBCancellationSubject(db, *f, occurrence, md.perType.message.subject);
    std::memcpy(md.text, d->text, sizeof md.text);
    stEntryFullTextInfo* text = message.Info()->FullText();
    // Without a full text the display text takes its place, copied by its own size so that the
    // read stays inside that field.
    if (const stEntryFullTextInfo* t = entry_->Info()->FullText())
        std::memcpy(text->text, t->text, sizeof text->text);
    else
        std::memcpy(text->text, d->text, sizeof d->text);
    text->text[sizeof text->text - 1] = '\0';
    // The length counts the NUL: 5 characters give 6 and an empty text gives 1, as the checks in
    // entrycheck.cpp expect.
    mf.textLength = uint16_t(EntryTextLength(text->text, sizeof text->text) + 1);
    NBCancellationBits(*f, *d, me, mf, md);
    message.CheckForChanges();
    if (needed) *needed = true;
    return 0;
}

kernel::MemHandle NBTask::FormatIntoBuffer() {
    const stEntryFixedInfo* f = entry_->Fixed();
    if (!f) return 0;
    return withHeading(entry_, NBTaskHeading(entry_->Database(), *f, whoText(entry_).c_str()));
}

kernel::MemHandle NBPeople::FormatIntoBuffer() {
    const stEntryDisplayInfo* d = entry_->Display();
    if (!d) return 0;
    return NBCopyLinesToBuffer(NBPeopleHeading(*d).c_str(), "", 0);
}

void NBPeople::FormatAddressForDaily(char* buffer) {
    if (!buffer) return;
    buffer[0] = '\0';
    if (const stEntryDisplayInfo* d = entry_->Display()) NBFormatAddressForDaily(*d, buffer);
}

kernel::MemHandle NBNote::FormatIntoBuffer() { return entry_->CopyToBuffer(nullptr); }

kernel::MemHandle NBEMail::FormatIntoBuffer() {
    const stEntryDisplayInfo* d = entry_->Display();
    if (!d) return 0;
    return withHeading(entry_, NBMessageHeading(*d));
}

kernel::MemHandle NBPhoneLog::FormatIntoBuffer() { return entry_->CopyToBuffer(nullptr); }

kernel::MemHandle NBExpense::FormatIntoBuffer() { return entry_->CopyToBuffer(nullptr); }

std::unique_ptr<NBEntryBase> NBMakeEntryBase(short type, NBEntry* entry) {
    NBEntryBase* b = nullptr;
    switch (type) {
    case eEntrySchedule: b = new (std::nothrow) NBSched(entry); break;
    case eEntryTask: b = new (std::nothrow) NBTask(entry); break;
    case eEntryPeople: b = new (std::nothrow) NBPeople(entry); break;
    case eEntryNote: b = new (std::nothrow) NBNote(entry); break;
    case eEntryMessage: b = new (std::nothrow) NBEMail(entry); break;
    case eEntryPhoneCall: b = new (std::nothrow) NBPhoneLog(entry); break;
    case eEntryExpense: b = new (std::nothrow) NBExpense(entry); break;
    // Types 2 and 8 and unknown numbers get the base, so a null result means short memory and not
    // a bad type.
    default: b = new (std::nothrow) NBEntryBase(entry); break;
    }
    return std::unique_ptr<NBEntryBase>(b);
}
