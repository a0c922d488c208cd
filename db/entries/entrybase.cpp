#include "db/entries/entrybase.h"

#include <new>

#include "db/entries/entry.h"
#include "db/entries/entryform.h"

CVError NBEntryBase::ChangeType(short) { return 0; }

short NBEntryBase::Finish() { return 1; }

short NBEntryBase::FinishEMail(short*, short) { return 0; }

kernel::MemHandle NBEntryBase::FormatIntoBuffer() { return 0; }

short NBEntryBase::QBEFieldByFieldCheck(const stQBE_Search*) { return 0; }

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
    default: b = new (std::nothrow) NBEntryBase(entry); break;
    }
    return std::unique_ptr<NBEntryBase>(b);
}
