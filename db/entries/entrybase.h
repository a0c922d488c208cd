// The per-type object of an entry: what differs between schedule entries,
// tasks, people, notes, messages, phone calls and expenses when an entry is
// finished, turned into text, checked against a query or changed into
// another type. NBEntry owns one, of its type's class, and makes it again
// whenever the type may have changed.
//
//   type  class         replaces
//   0     NBSched       ChangeType, FinishEMail, FormatIntoBuffer
//   1     NBTask        ChangeType, Finish, FormatIntoBuffer
//   3     NBPeople      ChangeType, Finish, FormatIntoBuffer, QBEFieldByFieldCheck
//   4     NBNote        ChangeType, Finish, FormatIntoBuffer
//   5     NBEMail       ChangeType, Finish, FinishEMail, FormatIntoBuffer
//   6     NBPhoneLog    ChangeType, FormatIntoBuffer (the text as CR-LF lines)
//   7     NBExpense     ChangeType, Finish, FormatIntoBuffer (the text as CR-LF lines)
//   2, 8  NBEntryBase   nothing
// The classes are the places where finishing, the per-type texts, the
// query-by-example check and the change of type hook in; until a type has its
// own behaviour it answers as the base does.
#pragma once
#include <memory>

#include "os/cverror.h"
#include "platform/kernel/kmemory.h"

class NBEntry;
struct stQBE_Search;

class NBEntryBase {
public:
    explicit NBEntryBase(NBEntry* entry) : entry_(entry) {}
    virtual ~NBEntryBase() = default;
    NBEntryBase(const NBEntryBase&) = delete;
    NBEntryBase& operator=(const NBEntryBase&) = delete;

    // After the entry's type changed from oldType: nothing.
    virtual CVError ChangeType(short oldType);
    // Marks the entry finished: 1 (nothing to finish).
    virtual short Finish();
    // Completes a received message or invitation: 0 (nothing to complete).
    virtual short FinishEMail(short* choice, short kind);
    // The entry as CR-LF text in a global memory block; 0 for no text.
    virtual kernel::MemHandle FormatIntoBuffer();
    // Whether the entry matches a query-by-example template: 0.
    virtual short QBEFieldByFieldCheck(const stQBE_Search* query);

    NBEntry* Entry() const { return entry_; }

protected:
    NBEntry* entry_;
};

class NBSched : public NBEntryBase {
public:
    using NBEntryBase::NBEntryBase;
};
class NBTask : public NBEntryBase {
public:
    using NBEntryBase::NBEntryBase;
};
class NBPeople : public NBEntryBase {
public:
    using NBEntryBase::NBEntryBase;
};
class NBNote : public NBEntryBase {
public:
    using NBEntryBase::NBEntryBase;
};
class NBEMail : public NBEntryBase {
public:
    using NBEntryBase::NBEntryBase;
};
class NBPhoneLog : public NBEntryBase {
public:
    using NBEntryBase::NBEntryBase;
    // The entry text as CR-LF lines.
    kernel::MemHandle FormatIntoBuffer() override;
};
class NBExpense : public NBEntryBase {
public:
    using NBEntryBase::NBEntryBase;
    // The entry text as CR-LF lines.
    kernel::MemHandle FormatIntoBuffer() override;
};

// The per-type object of an entry of `type` (NBEntryBase for a type without
// a class of its own); null when memory is short.
std::unique_ptr<NBEntryBase> NBMakeEntryBase(short type, NBEntry* entry);
