// Names and addresses of people entries for display: FormatName,
// FormatNameAndCompany, FormatFirstLast, FormatAddress.
#include <cstring>

#include "db/entries/entrydisplay.h"
#include "db/entries/format.h"
#include "db/entries/peoplenames.h"

namespace {

// A text being built in a buffer of known size; every piece is cut to fit.
class Text {
public:
    // buf must not be null and size must be at least 1, since the terminator is written at once.
    // From then on len_ stays below size_ and buf_[len_] is the terminator.
    Text(char* buf, size_t size) : buf_(buf), size_(size) { buf_[0] = '\0'; }
    void add(const char* s, size_t max = size_t(-1)) {
        // max is tested before s[i] is read, so a field that fills its width without a terminator
        // is not read past its end. What does not fit is dropped silently.
        for (size_t i = 0; i < max && s[i] && len_ + 1 < size_; ++i) buf_[len_++] = s[i];
        buf_[len_] = '\0';
    }
    // A display field, read within its width.
    template <size_t N>
    void field(const char (&f)[N]) {
        add(f, N);
    }
    void newLine() { add("\r\n"); }
    size_t length() const { return len_; }

private:
    // The caller's buffer, not owned.
    char* buf_;
    size_t size_;
    size_t len_ = 0;
};

// Writes "Last, First" with the initial after it. The initial appears only beside a name, and the
// company only in place of one; with neither, "None" is written if asked for, else nothing.
void name(Text& out, const stPeopleDisplay& p, bool noneIfEmpty) {
    const bool last = PeopleNameShown(p.lastName), first = PeopleNameShown(p.firstName);
    if (last || first) {
        if (last) out.field(p.lastName);
        if (last && first) out.add(", ");
        if (first) out.field(p.firstName);
        if (PeopleFieldPresent(p.initial)) {
            out.add(" ");
            out.field(p.initial);
        }
    } else if (PeopleFieldPresent(p.company)) {
        out.field(p.company);
    } else if (noneIfEmpty) {
        out.add("None");
    }
}

} // namespace

// buf must hold kNameBuffer bytes. A null entry gives an empty string even with noneIfEmpty set.
// The people fields are read without a check of the entry's type, so the caller must pass a people
// entry.
void FormatName(char* buf, const stEntryDisplayInfo* entry, int noneIfEmpty) {
    if (!buf) return;
    Text out(buf, cvfmt::kNameBuffer);
    if (entry) name(out, entry->perType.people, noneIfEmpty != 0);
}

void FormatNameAndCompany(char* buf, const stEntryDisplayInfo* entry, int noneIfEmpty) {
    if (!buf) return;
    Text out(buf, cvfmt::kNameCompanyBuffer);
    if (!entry) return;
    const stPeopleDisplay& p = entry->perType.people;
    name(out, p, noneIfEmpty != 0);
    // Without a name, name() has already written the company, and it would appear twice.
    if (PeopleHasName(p) && PeopleFieldPresent(p.company)) {
        out.add(" - ");
        out.field(p.company);
    }
}

void FormatFirstLast(char* buf, const stEntryDisplayInfo* entry) {
    if (!buf) return;
    Text out(buf, cvfmt::kNameBuffer);
    if (!entry) return;
    const stPeopleDisplay& p = entry->perType.people;
    const bool last = PeopleNameShown(p.lastName), first = PeopleNameShown(p.firstName);
    if (first) out.field(p.firstName);
    if (first && last) out.add(" ");
    if (last) out.field(p.lastName);
    // No presence test is needed: an empty company adds nothing.
    if (!first && !last) out.field(p.company);
}

// Returns the number of lines, starting at 1 for the line the text ends on, so each newLine()
// needs its ++lines. Lines are counted even where their text was cut to fit the buffer.
short FormatAddress(char* buf, const stEntryDisplayInfo* entry, int firstAddress, int withAddress, int withName,
                    int withTitle) {
    if (!buf) return 1;
    Text out(buf, cvfmt::kAddressBuffer);
    if (!entry) return 1;
    const stPeopleDisplay& p = entry->perType.people;
    const bool company = PeopleFieldPresent(p.company);
    const bool named = PeopleHasName(p);
    short lines = 1;

    if (withName && firstAddress && company && named) {
        const size_t before = out.length();
        name(out, p, false);
        // The break comes only when an address follows; a name on its own stays the last line.
        if (out.length() > before && withAddress) {
            out.newLine();
            ++lines;
        }
    }
    if (!withAddress) {
        // The company gets a line only for the second address and only beside a name. This and the
        // name line above exclude each other through firstAddress.
        if (company && !firstAddress && named) {
            out.field(p.company);
            out.newLine();
            ++lines;
        }
        return lines;
    }

    const stEntryAddress* address = &p.addresses[firstAddress ? 0 : 1];
    // An empty address is replaced by the other one. firstAddress itself stays as asked, so the
    // company line below still follows the request and not the address used.
    if (PeopleAddressEmpty(*address)) address = &p.addresses[firstAddress ? 1 : 0];

    if (withTitle && PeopleFieldPresent(p.title)) {
        out.field(p.title);
        out.newLine();
        ++lines;
    }
    if (company && !firstAddress && named) {
        out.field(p.company);
        out.newLine();
        ++lines;
    }
    // Empty lines are skipped, leaving no gaps. The list needs one pointer type, so the three
    // fields must have the same width.
    for (const auto* line : {&address->line1, &address->line2, &address->line3}) {
        if (!PeopleFieldPresent(*line)) continue;
        out.field(*line);
        out.newLine();
        ++lines;
    }
    out.field(address->city);
    if (PeopleFieldPresent(address->state)) {
        // The comma needs a city before it: "Springfield, IL", but just "IL" without one.
        if (PeopleFieldPresent(address->city)) out.add(", ");
        out.field(address->state);
    }
    if (PeopleFieldPresent(address->postalCode)) {
        out.add("  ");
        out.field(address->postalCode);
    }
    if (PeopleFieldPresent(address->country)) {
        // The break goes before the country, so the text does not end in one: one street line, the
        // city and a country make 3 lines.
        out.newLine();
        out.field(address->country);
        ++lines;
    }
    return lines;
}
