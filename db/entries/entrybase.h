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

#include "os/cvdate.h"
#include "os/cverror.h"
#include "platform/kernel/kmemory.h"

class NBEntry;
struct stQBE_Search;
struct stEntryAddress;

class NBEntryBase {
public:
    explicit NBEntryBase(NBEntry* entry) : entry_(entry) {}
    virtual ~NBEntryBase() = default;
    NBEntryBase(const NBEntryBase&) = delete;
    NBEntryBase& operator=(const NBEntryBase&) = delete;

    // After the entry's type changed from oldType (NBEntry::ChangeType has
    // stored the new type and cleared the per-type area): the new type's
    // defaults. Nothing when oldType is the class's own type, and nothing
    // for the base.
    virtual CVError ChangeType(short oldType);
    // Finishes the entry (NBEntry::Finish has checked the user's right and
    // kept a previous copy): 0 done (saved, or only moved on); nonzero not
    // done: 1 for a failed save and for a type without a finish (the base).
    virtual short Finish();
    // Asks the user how to answer a received entry (listener
    // FinishEMailChoice with *choice, kind 1 for an attendee of a meeting, 2
    // otherwise, and the entry's type): the listener's result, 3 cancelled
    // (also without a listener). When the user also asks for a follow-up
    // task, one is made from the entry for today.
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
    // Type 0; a date (now) when it has none; no time of day, except that
    // a phone call's time is kept; length 0 minutes; open.
    CVError ChangeType(short oldType) override;
    // Asks as the base does; a meeting never makes a follow-up task.
    short FinishEMail(short* choice, short kind) override;
    // The date, start and end and who text, then the entry text.
    kernel::MemHandle FormatIntoBuffer() override;
    // The begin and end of the entry as short texts (entrytext.h; buffers of
    // entrytext::kShortTimeBuffer bytes).
    void FormatBeginTime(char* buffer, int keepSuffix);
    void FormatEndTime(char* buffer, int keepSuffix);
    // Whether deleting the entry (or its occurrence on *occurrence, which
    // may be null) tells its attendees; when it does, message (a new entry
    // object of read flags 0x67) becomes the notice, ready to be saved. 111
    // when the notice cannot be made.
    CVError buildCancellationMessage(const un_date_time* occurrence, NBEntry& message, bool* needed);

private:
    // The first day of the entry: its series' lower bound, else its start.
    un_date_time firstDay() const;
};
class NBTask : public NBEntryBase {
public:
    using NBEntryBase::NBEntryBase;
    // Type 1; no priority; not done.
    CVError ChangeType(short oldType) override;
    // Marks the task (or the series' current occurrence) done.
    short Finish() override;
    // The date, priority and who text, then the entry text.
    kernel::MemHandle FormatIntoBuffer() override;
};
class NBPeople : public NBEntryBase {
public:
    using NBEntryBase::NBEntryBase;
    // Type 3; no names, the first address and the six numbers empty, the
    // three tie-breakers 0.
    CVError ChangeType(short oldType) override;
    // Moves the follow-up date on or clears it.
    short Finish() override;
    // 1 when the person matches the template, field by field: an empty
    // template field places no condition, two double quotes ask for an
    // empty field, any other text is a wildcard pattern the whole field
    // must match (case ignored). An address in the template matches when
    // either address of the person does.
    short QBEFieldByFieldCheck(const stQBE_Search* query) override;
    // 1 when the template text is the empty-field mark and the entry text
    // is empty.
    static short areBothStringsEmpty(const char* templateText, const char* entryText);
    // 1 when the template's address matches the address *which selects (1
    // the first, 2 the second; any other value gives 0); 0 otherwise, with
    // *which -1 when no address can match (a field the template asks to be
    // empty is filled in one of them).
    static short compareAddresses(const stQBE_Search& query, const stEntryAddress& first,
                                  const stEntryAddress& second, short* which);
    // The same for the postal code alone: a range (zip from, zip to) or a
    // pattern (one of them), whose sixth position stands for a separator
    // or the rest of a longer code.
    static short compareZipCodes(const stQBE_Search& query, const stEntryAddress& first,
                                 const stEntryAddress& second, short* which);
    // The name, title, company and address; the person's own text is left out.
    kernel::MemHandle FormatIntoBuffer() override;
    // The person in one line (entrytext::kDailyBuffer bytes).
    void FormatAddressForDaily(char* buffer);
};
class NBNote : public NBEntryBase {
public:
    using NBEntryBase::NBEntryBase;
    // Type 4.
    CVError ChangeType(short oldType) override;
    // Moves the follow-up date on or clears it.
    short Finish() override;
    // The text alone.
    kernel::MemHandle FormatIntoBuffer() override;
};
class NBEMail : public NBEntryBase {
public:
    using NBEntryBase::NBEntryBase;
    // Type 5; not urgent, not open, no date, no advance notice, no alarm,
    // no who bits.
    CVError ChangeType(short oldType) override;
    // Answers the message (NBEntry::FinishEMail): 0 answered or cancelled,
    // 1 when the save failed.
    short Finish() override;
    // Asks as the base does, with kind 0.
    short FinishEMail(short* choice, short kind) override;
    // The subject, then the text.
    kernel::MemHandle FormatIntoBuffer() override;
};
class NBPhoneLog : public NBEntryBase {
public:
    using NBEntryBase::NBEntryBase;
    // Type 6; incoming; status 0.
    CVError ChangeType(short oldType) override;
    // The entry text as CR-LF lines.
    kernel::MemHandle FormatIntoBuffer() override;
};
class NBExpense : public NBEntryBase {
public:
    using NBEntryBase::NBEntryBase;
    // Type 7; no amount, count, type or texts, not done; a date (the
    // moment the change began) when it has none.
    CVError ChangeType(short oldType) override;
    // Closes the expense and saves it.
    short Finish() override;
    // The entry text as CR-LF lines.
    kernel::MemHandle FormatIntoBuffer() override;
};

// The per-type object of an entry of `type` (NBEntryBase for a type without
// a class of its own); null when memory is short.
std::unique_ptr<NBEntryBase> NBMakeEntryBase(short type, NBEntry* entry);
