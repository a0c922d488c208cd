// Changing an entry's type while it is edited: the per-type area cleared,
// the per-type object of the new type, what a person, phone call or expense
// knew kept as lines in front of the text, and the new type's defaults.
#include <cstring>
#include <memory>
#include <new>

#include "db/entries/entry.h"
#include "db/entries/entrybase.h"
#include "db/entries/format.h"
#include "db/entries/peoplenames.h"
#include "db/entries/phone.h"

namespace {

constexpr unsigned kPersonTextBytes = 1024;
constexpr unsigned kCallTextBytes = 100;
constexpr unsigned kExpenseTextBytes = 200;
// The entry text holds at most this many characters.
constexpr unsigned kMaxTextCharacters = entryform::kMaxTextLength - 1;

// A text being put together in a buffer of fixed size; what does not fit is
// cut (the buffers are sized for the longest fields).
class Lines {
public:
    // The buffer stays the caller's and must outlive this object. It needs at least one byte,
    // because the terminator is written at once.
    Lines(char* buffer, unsigned size) : buf_(buffer), size_(size) { buf_[0] = '\0'; }
    // Stops at max, at a terminator or when one byte is left, whichever comes first, so the buffer
    // is a valid string after each call. With size 4, adding "abcd" stores "abc". The max test
    // comes before the read, which keeps a field without a terminator within its array.
    void add(const char* text, unsigned max) {
        for (unsigned i = 0; i < max && text[i] && len_ + 1 < size_; ++i) buf_[len_++] = text[i];
        buf_[len_] = '\0';
    }
    void add(const char* text) { add(text, ~0u); }
    template <size_t N>
    void field(const char (&f)[N]) {
        add(f, unsigned(N));
    }
    void end() { add("\n"); }
    // The field and a line end, when the field is not empty.
    template <size_t N>
    void line(const char (&f)[N]) {
        // Skipping an empty field also skips its line end, so absent fields leave no blank lines.
        if (!f[0]) return;
        field(f);
        end();
    }
    unsigned length() const { return len_; }

private:
    char* buf_;
    unsigned size_;
    unsigned len_ = 0;
};

// Expects an empty Lines. A name line appears if either name is present, with a blank between them
// only when both are.
void personText(const stPeopleDisplay& p, Lines& out) {
    const bool first = PeopleNamePresent(p.firstName), last = PeopleNamePresent(p.lastName);
    if (first) {
        out.field(p.firstName);
        if (last) {
            out.add(" ");
            out.field(p.lastName);
        }
        out.end();
    } else if (last) {
        out.field(p.lastName);
        out.end();
    }
    const stEntryAddress& a = p.addresses[0];
    out.line(p.company);
    out.line(p.title);
    out.line(a.line1);
    out.line(a.line2);
    // City, state and postal code share a line, each with its own separator, as in "Denver, CO
    // 80202". The separator depends on its own field alone, so a city by itself keeps its comma.
    if (a.city[0]) {
        out.field(a.city);
        out.add(", ");
    }
    if (a.state[0]) {
        out.field(a.state);
        out.add("  ");
    }
    if (a.postalCode[0]) out.field(a.postalCode);
    if (out.length()) out.end();
    out.line(a.country);
    for (unsigned i = 0; i < entryform::kPhoneNumbers; ++i) {
        NBPhoneNumber n;
        n.Load(p.phones[i]);
        // Slots without a number are passed over, while i still tells Format which slot the number
        // came from.
        if (!n.number[0]) continue;
        char formatted[NBPhoneNumber::kFormatBuffer];
        n.Format(formatted, int(i), NBPhoneNumber::kFormatNumber);
        out.add(formatted);
        out.end();
    }
}

void callText(const stCallDisplay& c, Lines& out) {
    NBPhoneNumber n;
    n.Load(c.phone);
    char number[80] = {};
    n.Format(number, 0, NBPhoneNumber::kFormatNumber);
    // The dash is written only between two texts: "Anna - 555-1212", or either part alone. The
    // line end follows in each case, so a call adds at least one line feed to the text.
    if (c.caller[0]) {
        out.field(c.caller);
        if (number[0]) out.add(" - ");
    }
    if (number[0]) out.add(number);
    out.end();
}

// The amount is a parameter because the caller has already cleared the fixed area it was stored
// in.
void expenseText(NBDatabase* db, int32_t amount, const stExpenseDisplay& e, Lines& out) {
    char formatted[40] = {};
    FormatAmount(db, amount, formatted, sizeof formatted);
    if (formatted[0]) {
        out.add(formatted);
        out.end();
    }
    out.line(e.text1);
    out.line(e.text2);
    out.line(e.text3);
}

} // namespace

// The order matters: save what the old type held, clear the per-type area, switch the per-type
// object, put the old fields into the text, and last let the new object set its type and defaults.
// The fixed, display and full text parts must all be present, or nothing is changed.
CVError NBEntry::ChangeType(short newType) {
    stEntryFixedInfo* f = Fixed();
    stEntryDisplayInfo* d = Display();
    stEntryFullTextInfo* full = info_ ? info_->FullText() : nullptr;
    if (!f || !d || !full) return cverr::kWrongState;
    // The moment the change began, for the defaults that take it.
    CVDate::CurDateTime();
    const short old = f->type;
    // Read before the memset below, which wipes the bytes the amount lives in.
    const int32_t amount = old == eEntryExpense ? int32_t(f->perType.expense.amount) : 0;
    if (newType == old) return 0;

    std::memset(f->perType.bytes, 0, sizeof f->perType.bytes);
    if (CVError rc = ResetType(newType)) return rc;
    changed_ = 1;

    // A time of day means something only to schedule entries and calls.
    const auto timed = [](short t) { return t == eEntrySchedule || t == eEntryPhoneCall; };
    if (timed(old) && !timed(newType)) {
        // Only the time of day goes; the date stays. The minute becomes 0 here, which is a
        // different value from kNoTime.
        un_date_time start = f->startDateTime;
        start.SetMinute(0);
        f->startDateTime = start;
    }

    // These types keep data in display fields that the new type would not show, so it is saved as
    // text. It has to happen before base_->ChangeType, which overwrites display fields when the
    // new type is a person or an expense.
    if (old == eEntryPeople || old == eEntryPhoneCall || old == eEntryExpense) {
        const unsigned size = old == eEntryPeople ? kPersonTextBytes
                              : old == eEntryPhoneCall ? kCallTextBytes
                                                       : kExpenseTextBytes;
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
        if (!buffer) return cverr::kNoMemory;
        Lines lines(buffer.get(), size);
        if (old == eEntryPeople)
            personText(d->perType.people, lines);
        else if (old == eEntryPhoneCall)
            callText(d->perType.call, lines);
        else
            expenseText(db_, amount, d->perType.expense, lines);

        char* text = full->text;
        const unsigned prefix = lines.length();
        unsigned length = EntryTextLength(text, kMaxTextCharacters + 1);
        // The new lines take priority and the end of the old text is cut to make room. The
        // subtraction is unsigned and relies on the prefix being no longer than
        // kMaxTextCharacters; a person's lines come to at most 1023 characters.
        if (prefix + length > kMaxTextCharacters) length = kMaxTextCharacters - prefix;
        text[length] = '\0';
        // Source and target overlap, hence memmove, and the extra byte carries the terminator
        // along. The shift must come before the copy, which writes over the old start of the text.
        std::memmove(text + prefix, text, length + 1);
        std::memcpy(text, buffer.get(), prefix);
        // The stored length includes the terminator: a prefix of 20 and a text of 30 give 51.
        f->textLength = uint16_t(prefix + length + 1);
    }
    // The per-type object gets the old type because its defaults depend on it, and it is the one
    // that sets f->type.
    if (base_) return base_->ChangeType(old);
    return 0;
}

// ---- the defaults of each type ----

CVError NBSched::ChangeType(short oldType) {
    stEntryFixedInfo* f = entry_->Fixed();
    if (oldType == eEntrySchedule || !f) return 0;
    f->type = eEntrySchedule;
    un_date_time start = f->startDateTime;
    // mNow was refreshed at the start of NBEntry::ChangeType. A call without a date therefore
    // becomes an appointment at the current time, while other types keep only today's date.
    if (!EntryHasDate(start)) start = CVDate::mNow;
    // A call's time of day is the appointment's.
    if (oldType != eEntryPhoneCall) start.SetMinute(un_date_time::kNoTime);
    f->startDateTime = start;
    f->perType.sched.eventLen = stEventLen::Minutes(0);
    f->flags = uint8_t(f->flags | entryflag::kOpen);
    return 0;
}

CVError NBTask::ChangeType(short oldType) {
    stEntryFixedInfo* f = entry_->Fixed();
    if (oldType == eEntryTask || !f) return 0;
    f->type = eEntryTask;
    f->perType.task.priority = 255;
    // NBTaskHeading shows the completion date of a done task, so clearing the flag makes the start
    // date count again.
    f->flags = uint8_t(f->flags & ~entryflag::kDone);
    return 0;
}

CVError NBPeople::ChangeType(short oldType) {
    stEntryFixedInfo* f = entry_->Fixed();
    stEntryDisplayInfo* d = entry_->Display();
    if (oldType == eEntryPeople || !f) return 0;
    f->type = eEntryPeople;
    if (d) {
        stPeopleDisplay& p = d->perType.people;
        stEntryAddress& a = p.addresses[0];
        // A zero first byte is enough to empty these fields, since their readers stop at the
        // terminator.
        for (char* field : {p.title, p.salutation, p.company, a.line1, a.line2, a.city, a.state, a.postalCode,
                            a.country})
            field[0] = '\0';
        // The names get the kEmptyName text instead of a zero byte, unlike the fields above.
        EntrySetText(p.lastName, entryform::kEmptyName);
        EntrySetText(p.firstName, entryform::kEmptyName);
        // Each slot is written through NBPhoneNumber, so that a later Load finds a number in the
        // stored form, with nothing in it.
        for (unsigned i = 0; i < entryform::kPhoneNumbers; ++i) {
            NBPhoneNumber n;
            n.Reset();
            n.Store(p.phones[i]);
        }
    }
    f->perType.people.nameTie = 0;
    f->perType.people.companyTie = 0;
    f->perType.people.zipTie = 0;
    return 0;
}

CVError NBNote::ChangeType(short oldType) {
    if (stEntryFixedInfo* f = entry_->Fixed(); f && oldType != eEntryNote) f->type = eEntryNote;
    return 0;
}

CVError NBEMail::ChangeType(short oldType) {
    stEntryFixedInfo* f = entry_->Fixed();
    if (oldType == eEntryMessage || !f) return 0;
    f->type = eEntryMessage;
    f->flags = uint8_t(f->flags & ~(entryflag::kUrgent | entryflag::kOpen));
    f->startDateTime = un_date_time(0);
    f->advanceNotice = 0;
    const un_date_time alarm = f->alarmDateTime;
    // Keeps bits 16 to 19 of the alarm and drops the date above them and the time below:
    // 0x7A53021C is masked to 0x00030000 before kNoTime is put in.
    f->alarmDateTime = un_date_time((alarm.value & 0x000F0000u) | un_date_time::kNoTime);
    // Clears the who bits only; the other members of bits, such as mailTo, stay as they were.
    if (stEntryDisplayInfo* d = entry_->Display()) std::memset(&d->bits.who, 0, sizeof d->bits.who);
    return 0;
}

CVError NBPhoneLog::ChangeType(short oldType) {
    stEntryFixedInfo* f = entry_->Fixed();
    if (oldType == eEntryPhoneCall || !f) return 0;
    f->type = eEntryPhoneCall;
    f->perType.call.incoming = 1;
    f->perType.call.value54 = 0;
    f->perType.call.callStatus = 0;
    return 0;
}

CVError NBExpense::ChangeType(short oldType) {
    stEntryFixedInfo* f = entry_->Fixed();
    if (oldType == eEntryExpense || !f) return 0;
    f->type = eEntryExpense;
    stExpenseFixed& e = f->perType.expense;
    e.amount = 0;
    e.count = 0;
    e.amount2 = 0;
    e.expenseType = 0;
    e.done = 0;
    // Wipes the three expense texts in the display part, so anything worth keeping there must
    // already have been copied out.
    if (stEntryDisplayInfo* d = entry_->Display()) std::memset(&d->perType.expense, 0, sizeof d->perType.expense);
    // Takes mNow whole, with its time of day, where a schedule entry made from most types would
    // drop it.
    if (!EntryHasDate(f->startDateTime)) f->startDateTime = CVDate::mNow;
    return 0;
}
