/*
 * Keeps short numbered lists of fixed-width labels in memory, each loaded from its record on first
 * use. Read ends every label inside its slot, lets the subclass adjust the list through afterRead
 * and calls takeDefaults when the stored size differs from the list's. Format, Parse, SetLabel and
 * Write load the list first, while Label and setLabel work on memory as it stands. A change made
 * by SetLabel reaches the record only through Write.
 */
#include "db/entries/labellist.h"

#include <cstring>

#include "db/cvdb.h"
#include "os/cvstring.h"

namespace {

const char* const kExpenseDefaults[NBExpenseType::kLabels] = {
    "Entertainment", "Mileage", "Lodging",   "Travel",    "Breakfast",       "Lunch",
    "Dinner",        "Car Rental", "Taxi",   "Parking",   "Tolls",           "Tips & Misc.",
    "Telephone",     "Office Supplies", "Equipment", "Other",
};

// The source name under which the lists note their failures.
const char kSource[] = "miscrecs";

} // namespace

// ---- NBLabelList ----

NBLabelList::NBLabelList(NBDatabase& db, short type, int32_t recNo, short count)
    : CVMiscRecordNoSwap(db, type, recNo, labels_, static_cast<unsigned short>(count * kLabelBytes), 1),
      count_(count) {}

const char* NBLabelList::Label(short index) const {
    if (index < 0 || index >= count_) return "";
    return reinterpret_cast<const char*>(labels_ + unsigned(index) * kLabelBytes);
}

// The index is not checked, so callers keep it inside the list. Clearing the whole slot first
// keeps the tail of a longer old label out of the stored record.
void NBLabelList::setLabel(short index, const char* text) {
    char* label = reinterpret_cast<char*>(labels_ + unsigned(index) * kLabelBytes);
    std::memset(label, 0, kLabelBytes);
    Strextr(label, text, kLabelBytes - 1);
}

void NBLabelList::readIfNeeded() {
    if (needsRead_) Read();
}

CVError NBLabelList::Read() {
    // Cleared before the read, so that the Write inside takeDefaults does not start another read.
    // A failed read is therefore not repeated by the next operation.
    needsRead_ = 0;
    unsigned short got = 0;
    if (CVError err = CVGenericRecord::Read(eLockNone, &got)) return err;
    // Every label ends within its slot, whatever was stored.
    for (short i = 0; i < count_; ++i) labels_[unsigned(i) * kLabelBytes + kLabelBytes - 1] = 0;
    afterRead();
    if (got == Size()) return 0;
    return takeDefaults();
}

CVError NBLabelList::Write() {
    readIfNeeded();
    if (CVError err = Lock(eLockUpdate, 1)) return err;
    const CVError err = CVGenericRecord::Write();
    if (err) Unlock();
    return err;
}

void NBLabelList::Format(char* buf, short length, short index) {
    readIfNeeded();
    if (!buf || length < 1) return;
    Strextr(buf, Label(index), short(length - 1));
}

CVError NBLabelList::Parse(const char* text, short length, short* index) {
    readIfNeeded();
    if (!text) text = "";
    const size_t textLength = length > 0 ? strnlen(text, size_t(length)) : 0;
    // The first match wins. With length 0 the comparison is skipped and the first empty label
    // matches; a negative length matches nothing.
    for (short i = 0; i < count_; ++i) {
        const char* label = Label(i);
        if (length > 0 && Ansinicmp(text, label, static_cast<unsigned short>(length)) != 0) continue;
        if (textLength < size_t(length > 0 ? length : 0) || length > short(kLabelBytes) ||
            size_t(length) == std::strlen(label)) {
            if (index) *index = i;
            return 0;
        }
    }
    return 104;
}

CVError NBLabelList::SetLabel(const char* text, short length, short index) {
    readIfNeeded();
    if (index < 0 || index >= count_) return 215;
    char copy[kLabelBytes];
    // Length 30 gives n = 25, of which 24 characters are copied; a negative length gives an empty
    // label.
    const short n = length < short(kLabelBytes) ? (length > 0 ? length : 0) : short(kLabelBytes);
    Strextr(copy, text, short(n < short(kLabelBytes - 1) ? n : kLabelBytes - 1));
    setLabel(index, copy);
    return 0;
}

// ---- NBCallStatus ----

NBCallStatus::NBCallStatus(NBDatabase& db) : NBLabelList(db, kRecType, kRecNo, kLabels) {}

void NBCallStatus::SetToDefaults() {
    char list[kLabels * kLabelBytes] = {};
    CVDBErrorInfo().LoadString(cvdbstr::kCallStatusDefaults, list, sizeof list);
    const char* p = list;
    for (short i = 0; i < kLabels; ++i) {
        const char* comma = std::strchr(p, ',');
        const size_t n = comma ? size_t(comma - p) : std::strlen(p);
        char label[kLabelBytes];
        Strextr(label, p, short(n < kLabelBytes - 1 ? n : kLabelBytes - 1));
        setLabel(i, label);
        // After the last piece p rests on the terminator, so a string with fewer than eight labels
        // leaves the rest empty.
        p = comma ? comma + 1 : p + n;
    }
    needsRead_ = 0;
}

CVError NBCallStatus::takeDefaults() {
    SetToDefaults();
    return 0;
}

// ---- NBExpenseType ----

NBExpenseType::NBExpenseType(NBDatabase& db) : NBLabelList(db, kRecType, kRecNo, kLabels) {}

// Runs before Read compares sizes, which is why takeDefaults can start at label 2.
void NBExpenseType::afterRead() {
    setLabel(0, kExpenseDefaults[0]);
    setLabel(1, kExpenseDefaults[1]);
}

CVError NBExpenseType::takeDefaults() {
    for (short i = 2; i < kLabels; ++i) setLabel(i, kExpenseDefaults[i]);
    if (CVError err = Write()) CVDBErrorInfo().Set(err, kSource, __LINE__);
    return 0;
}

void NBExpenseType::Format(char* buf, short length, short index) {
    readIfNeeded();
    if (!buf || length < 1) return;
    const char* label = Label(index);
    Strextr(buf, label[0] ? label : kUnspecified, short(length - 1));
}
