// The query-by-example check of people entries: one person against the
// template of a people search, field by field.
#include <cstdlib>
#include <cstring>
#include <string>

#include "db/database/db.h"
#include "db/database/listener.h"
#include "db/entries/entry.h"
#include "db/entries/entrybase.h"
#include "db/entries/peoplenames.h"
#include "db/entries/phone.h"
#include "db/views/qbe.h"
#include "db/views/wildcard.h"

namespace {

// The text of a field of N bytes: up to its NUL, at most the field's width.
template <size_t N>
std::string textOf(const char (&field)[N]) {
    return std::string(field, EntryTextLength(field, unsigned(N)));
}

// The empty-field mark: exactly two double quotes.
bool isMark(const std::string& t) { return t == "\"\""; }

// The whole text matches the pattern, without regard to case.
bool matches(const std::string& pattern, const std::string& text) {
    return WildcardSearch::Match(reinterpret_cast<const unsigned char*>(pattern.c_str()),
                                 reinterpret_cast<const unsigned char*>(text.c_str())) != 0;
}

// The rule of most fields: no condition for an empty template, the mark asks
// for an empty field, any other text is a pattern.
bool fieldMatches(const std::string& pattern, const std::string& value) {
    if (pattern.empty()) return true;
    if (isMark(pattern)) return value.empty();
    return matches(pattern, value);
}

// A template field that places a condition and is not the mark: a pattern.
bool isPattern(const std::string& t) { return !t.empty() && !isMark(t); }

// The template's address line, city or state and the same field of an
// address, by position 0..4 (lines 1-3, city, state) or 5 (country).
std::string queryField(const stQBE_Search& q, int i) {
    switch (i) {
    case 0: return textOf(q.address1);
    case 1: return textOf(q.address2);
    case 2: return textOf(q.address3);
    case 3: return textOf(q.city);
    case 4: return textOf(q.state);
    default: return textOf(q.country);
    }
}
std::string addressField(const stEntryAddress& a, int i) {
    switch (i) {
    case 0: return textOf(a.line1);
    case 1: return textOf(a.line2);
    case 2: return textOf(a.line3);
    case 3: return textOf(a.city);
    case 4: return textOf(a.state);
    default: return textOf(a.country);
    }
}

// One address field: the mark asks for the field to be empty in both
// addresses (else no address can match: which -1); a pattern must match
// the selected address.
bool addressFieldMatches(const stQBE_Search& q, int i, const stEntryAddress& first, const stEntryAddress& second,
                         const stEntryAddress& selected, short* which) {
    const std::string t = queryField(q, i);
    if (t.empty()) return true;
    if (isMark(t)) {
        if (!addressField(first, i).empty() || !addressField(second, i).empty()) {
            *which = -1;
            return false;
        }
        return true;
    }
    return matches(t, addressField(selected, i));
}

// The first ten characters of a bound of a postal-code range, as the low
// (high = false) or high end of the range for a code with `sep` at its
// sixth position (0 when it has none there).
std::string zipBound(const std::string& bound, char sep, bool high) {
    std::string out;
    const std::string b = bound.substr(0, 10);
    for (size_t i = 0; i < b.size(); ++i) {
        char c = b[i];
        if (i == 5 && sep && c != sep) {
            // The code's separator goes in first; a bound character that is
            // no digit (nor a wildcard) stood for it and is passed over.
            out += sep;
            if ((c < '0' || c > '9') && c != '*' && c != '?') continue;
        }
        if (c == '*') {
            if (high) out += '\xFF';
            return out;
        }
        if (c == '?') {
            if (!high) return out;
            c = '\xFF';
        }
        out += c;
    }
    return out;
}

// Byte order of two texts.
int compareBytes(const std::string& a, const std::string& b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c) return c;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The number the leading digits of a text stand for (at most nine digits
// are read, so every postal code compares by its value).
long leadingNumber(const std::string& t) {
    long v = 0;
    for (size_t i = 0; i < t.size() && i < 9 && t[i] >= '0' && t[i] <= '9'; ++i) v = v * 10 + (t[i] - '0');
    return v;
}

// Every phone number of the person.
void phonesOf(const stPeopleDisplay& p, NBPhoneNumber out[entryform::kPhoneNumbers]) {
    for (unsigned i = 0; i < entryform::kPhoneNumbers; ++i) out[i].Load(p.phones[i]);
}

} // namespace

short NBPeople::areBothStringsEmpty(const char* templateText, const char* entryText) {
    return templateText && entryText && std::strcmp(templateText, "\"\"") == 0 && entryText[0] == '\0' ? 1 : 0;
}

short NBPeople::compareZipCodes(const stQBE_Search& q, const stEntryAddress& first, const stEntryAddress& second,
                                short* which) {
    if (*which != 1 && *which != 2) return 0;
    const std::string code = textOf(*which == 1 ? first.postalCode : second.postalCode);
    const std::string from = textOf(q.zipFrom), to = textOf(q.zipTo);
    const bool anyCode = first.postalCode[0] || second.postalCode[0];
    if (!anyCode && (isMark(from) || isMark(to))) return 1;
    if (anyCode && ((isMark(from) && !isPattern(to)) || (isMark(to) && !isPattern(from)))) {
        *which = -1;
        return 0;
    }
    if (isPattern(from) && isPattern(to)) {
        const char sep = code.size() > 5 && (code[5] == ' ' || code[5] == '-') ? code[5] : 0;
        const std::string low = zipBound(from, sep, false), high = zipBound(to, sep, true);
        if (compareBytes(low, code) <= 0 && compareBytes(code, high) <= 0) return 1;
        const long n = leadingNumber(code);
        return leadingNumber(low) <= n && n <= leadingNumber(high) ? 1 : 0;
    }
    if (isPattern(from) || isPattern(to)) {
        std::string pattern = (isPattern(from) ? from : to).substr(0, 10);
        // The sixth position may hold a separator or the rest of a longer code.
        if (pattern.size() >= 5) {
            if (pattern.size() > 5 && (pattern[5] == ' ' || pattern[5] == '-'))
                pattern[5] = '*';
            else
                pattern.insert(5, 1, '*');
        }
        return matches(pattern, code) ? 1 : 0;
    }
    return 1;
}

short NBPeople::compareAddresses(const stQBE_Search& q, const stEntryAddress& first, const stEntryAddress& second,
                                 short* which) {
    if (*which != 1 && *which != 2) return 0;
    const stEntryAddress& selected = *which == 1 ? first : second;
    for (int i = 0; i < 5; ++i)
        if (!addressFieldMatches(q, i, first, second, selected, which)) return 0;
    if (!compareZipCodes(q, first, second, which)) return 0;
    return addressFieldMatches(q, 5, first, second, selected, which) ? 1 : 0;
}

short NBPeople::QBEFieldByFieldCheck(const stQBE_Search* query) {
    const stEntryFixedInfo* f = entry_->Fixed();
    const stEntryDisplayInfo* d = entry_->Display();
    if (!query || !f || !d) return 0;
    const stQBE_Search& q = *query;
    const stPeopleDisplay& p = d->perType.people;

    // Names: a name never entered counts as empty.
    const std::string last = PeopleNamePresent(p.lastName) ? textOf(p.lastName) : std::string();
    const std::string firstName = PeopleNamePresent(p.firstName) ? textOf(p.firstName) : std::string();
    if (!fieldMatches(textOf(q.lastName), last) || !fieldMatches(textOf(q.firstName), firstName)) return 0;
    if (!fieldMatches(textOf(q.initial), textOf(p.initial)) ||
        !fieldMatches(textOf(q.salutation), textOf(p.salutation)) || !fieldMatches(textOf(q.title), textOf(p.title)) ||
        !fieldMatches(textOf(q.company), textOf(p.company)))
        return 0;

    // The user-defined fields: the mark asks for all four empty, a pattern
    // for one that matches.
    const std::string userField = textOf(q.userFieldValue);
    if (!userField.empty()) {
        bool all = true, any = false;
        for (const stEntryLabelledField& field : p.fields) {
            const std::string v = textOf(field.text);
            all = all && v.empty();
            any = any || matches(userField, v);
        }
        if (isMark(userField) ? !all : !any) return 0;
    }
    if (!fieldMatches(textOf(q.nickname), textOf(p.nickname))) return 0;

    // The follow-up date; year 111 asks for none.
    const un_date_time wanted(q.followUp);
    if ((wanted.value >> 16) > 15) {
        const un_date_time start = f->startDateTime;
        if (wanted.Year() == 111) {
            if ((start.value >> 16) > 15) return 0;
        } else if (CVDate::DateCompare(&wanted, &start) != 0) {
            return 0;
        }
    }

    // Either address may be the one the template describes.
    short which = 1;
    if (!compareAddresses(q, p.addresses[0], p.addresses[1], &which)) {
        if (which == -1) return 0;
        which = 2;
        if (!compareAddresses(q, p.addresses[1], p.addresses[1], &which)) return 0;
    }

    NBPhoneNumber phones[entryform::kPhoneNumbers];
    phonesOf(p, phones);
    const std::string phone = textOf(q.phone);
    if (isMark(phone)) {
        for (const NBPhoneNumber& n : phones)
            if (n.number[0]) return 0;
    } else if (!phone.empty()) {
        // The typed number read as a number is compared with the numbers
        // kept as digits; the text itself with those kept as text.
        char area[listenerbuf::kAreaCode] = {};
        if (CVDBListener* l = entry_->Database()->GetListener()) l->GetDefaultAreaCode(area, sizeof area);
        // A typed text that stays text because of its letters says nothing
        // of numbers kept as digits; an empty place holds no number.
        NBPhoneNumber work;
        work.Reset();
        std::string pattern;
        bool digits = true;
        if (work.Parse(area, phone.c_str(), -1) && !work.IsText()) {
            pattern = textOf(work.number);
        } else {
            for (char c : phone) {
                if ((c >= '0' && c <= '9') || c == '?' || c == '*') pattern += c;
                if (NBPhoneNumber::isAlpha(static_cast<unsigned char>(c))) digits = false;
            }
        }
        bool any = false;
        for (const NBPhoneNumber& n : phones) {
            const std::string number = textOf(n.number);
            if (number.empty()) continue;
            any = any || (n.IsText() ? matches(phone, number) : digits && matches(pattern, number));
        }
        if (!any) return 0;
    }
    const std::string extension = textOf(q.extension);
    if (!extension.empty()) {
        bool all = true, any = false;
        for (const NBPhoneNumber& n : phones) {
            const std::string v = textOf(n.extension);
            all = all && v.empty();
            any = any || matches(extension, v);
        }
        if (isMark(extension) ? !all : !any) return 0;
    }

    const char* text = entry_->Text();
    if (!fieldMatches(textOf(q.text), text ? std::string(text) : std::string())) return 0;
    for (unsigned i = 0; i < entryform::kCustomFields; ++i)
        if (!fieldMatches(textOf(q.custom[i]), textOf(d->custom[i].text))) return 0;
    return 1;
}
