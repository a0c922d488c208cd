/*
 * Keeps the address formats of a database: for each format its own field names and a grid saying
 * which field stands in which row and column of a label. A customization object owns the list of
 * formats, the id of the default format and the default e-mail and phone labels. Its constructor
 * runs Refresh, which either parses the stored record or builds and saves the factory formats, and
 * then takes the labels and the default id from the member's user record. Setters change memory
 * only; Save streams the list into one record and copies the member's defaults into the user
 * record. Reading and writing must follow the same byte order, and parsed data replaces what
 * stands only after all of it proved readable.
 */
#include "db/entries/addrfmt.h"

#include <cstring>
#include <new>

#include "db/database/db.h"
#include "db/database/user.h"
#include "db/entries/entryform.h"
#include "db/storage/lebytes.h"
#include "db/storage/lereader.h"
#include "db/storage/miscrecs.h"
#include "os/cvstring.h"

namespace {

// The factory names of the fields, in the order the factory formats give
// them: ids 0 to 6, 8 to 14, then 7.
struct FactoryName {
    eAddressFieldID id;
    const char* name;
};
// Searched in both directions by the two static look-ups, and also copied whole into each factory
// format, so a factory format has a name of its own for all fifteen fields.
constexpr FactoryName mFactoryDefaults[15] = {
    {eAddrLast, "Last"},      {eAddrFirst, "First"},     {eAddrInitial, "Initial"}, {eAddrMrMrs, "Mr/Mrs"},
    {eAddrNickname, "Nickname"}, {eAddrTitle, "Title"},  {eAddrCompany, "Company"}, {eAddrAddress, "Address"},
    {eAddrCity, "City"},      {eAddrState, "State"},     {eAddrZip, "Zip"},         {eAddrCountry, "Country"},
    {eAddrComma, ","},        {eAddrPeriod, "."},        {eAddrFollowUp, "Follow up"},
};

struct FactoryFormat {
    const char* name;
    const char* state; // the name of field 10 (null: keeps "State")
    const char* zip;   // the name of field 11 (null: keeps "Zip")
    eAddressFieldID row4[4];
    // How many leading entries of row4 count. With two given, as for France, the other two are
    // zero, and zero is a valid field id, so the array alone cannot show where it ends.
    short row4Cells;
};
// The order decides the ids in a new database: with the counter at 0, Generic gets 1, Canada 3 and
// United States 8. addDefaultFormats also picks the default by its index here.
constexpr FactoryFormat mDefaultAddressFormats[CVAddressCustomization::kFactoryFormats] = {
    {"Generic", nullptr, nullptr, {eAddrCity, eAddrComma, eAddrState, eAddrZip}, 4},
    {"Australia", nullptr, "Postcode", {eAddrCity, eAddrComma, eAddrState, eAddrZip}, 4},
    {"Canada", "Province", "Postal Code", {eAddrCity, eAddrComma, eAddrState, eAddrZip}, 4},
    {"France", "", "Postal Code", {eAddrZip, eAddrCity}, 2},
    {"Germany", "", "Postal Code", {eAddrZip, eAddrCity}, 2},
    {"New Zealand", "", "Postcode", {eAddrCity, eAddrZip}, 2},
    {"United Kingdom", "", "Postcode", {eAddrCity, eAddrZip}, 2},
    {"United States", nullptr, nullptr, {eAddrCity, eAddrComma, eAddrState, eAddrZip}, 4},
};

// The same limits are handed to the reader in streamFromBuffer, so both ends of these ranges must
// be changed together.
bool validField(int id) { return id >= 0 && id <= addrfmt::kMaxFieldID; }
bool validGrid(int n) { return n >= 0 && n <= addrfmt::kMaxGridNumber; }

// An owned copy of a text (null stands for the empty text); null when memory
// is short.
std::unique_ptr<char[]> copyText(const char* text, size_t length) {
    std::unique_ptr<char[]> out(new (std::nothrow) char[length + 1]);
    if (out) {
        // With length 0 the text may be null, and memcpy must not be given a null pointer even for
        // zero bytes.
        if (length) std::memcpy(out.get(), text, length);
        out[length] = '\0';
    }
    return out;
}
std::unique_ptr<char[]> copyText(const char* text) { return copyText(text, text ? std::strlen(text) : 0); }

// Refuses instead of cutting: "City" needs a size of at least 5, and with 4 the buffer stays
// untouched and kBufferTooSmall is returned. A null text is delivered as the empty text.
CVError copyOut(const char* text, char* buffer, int size) {
    const size_t n = text ? std::strlen(text) : 0;
    if (!buffer || size <= 0 || n + 1 > size_t(size)) return cverr::kBufferTooSmall;
    std::memcpy(buffer, text ? text : "", n);
    buffer[n] = '\0';
    return 0;
}

// Bounded writing of the stored form; a write past the end marks the whole
// stream as not fitting.
struct Out {
    unsigned char* p;
    unsigned char* end;
    // Stays set once a write did not fit, so a later, shorter write cannot slip in behind the gap.
    // Writers therefore need to test it only once, at the end.
    bool full = false;
    bool room(size_t n) {
        // p moves only after room has agreed, so end - p is never negative and the cast to size_t
        // holds.
        if (full || size_t(end - p) < n) full = true;
        return !full;
    }
    void u16(uint16_t v) {
        // The comma keeps the store and the advance in one statement, so both depend on the if.
        if (room(2)) nble::Put16(p, v), p += 2;
    }
    void u32(uint32_t v) {
        if (room(4)) nble::Put32(p, v), p += 4;
    }
    void text(const char* t) {
        const size_t n = t ? std::strlen(t) : 0;
        // The terminator is counted in, so a text goes in whole or not at all.
        if (!room(n + 1)) return;
        if (n) std::memcpy(p, t, n);
        p[n] = 0;
        p += n + 1;
    }
};

} // namespace

// ---------------------------------------------------------------------------
// CVAddressFormat

CVAddressFormat::CVAddressFormat() = default;

// A constructor has no result to report a failed copy with; AddFormat finds out by comparing
// Name() with the name it passed.
CVAddressFormat::CVAddressFormat(const char* name, long id) : id_(int32_t(id)) {
    if (name) name_ = copyText(name);
}

CVAddressFormat::~CVAddressFormat() = default;

CVError CVAddressFormat::GetFormatName(char* buffer, short size) const { return copyOut(Name(), buffer, size); }

// The format with the id kFirstFormatID cannot be renamed: the call reports 0 and changes nothing.
// For the others the copy is made first, so a memory shortage leaves the old name standing.
CVError CVAddressFormat::SetFormatName(const char* name) {
    if (id_ == addrfmt::kFirstFormatID) return 0;
    std::unique_ptr<char[]> copy = copyText(name);
    if (!copy) return cverr::kNoMemory;
    name_ = std::move(copy);
    return 0;
}

CVRenamedField* CVAddressFormat::findRenamed(eAddressFieldID id) const {
    for (CVRenamedField* f = renamed_.Front(); f; f = renamed_.After(f))
        if (f->id == id) return f;
    return nullptr;
}

CVLabelRow* CVAddressFormat::findRow(short row) const {
    for (CVLabelRow* r = rows_.Front(); r; r = rows_.After(r))
        if (r->row == row) return r;
    return nullptr;
}

CVError CVAddressFormat::SetNonFactoryName(eAddressFieldID id, const char* name) {
    if (!validField(id)) return cverr::kIllegalArgument;
    // Copied before anything is replaced: a shortage leaves the old name, and the caller may even
    // pass the text that this call is about to free.
    std::unique_ptr<char[]> copy = copyText(name);
    if (!copy) return cverr::kNoMemory;
    if (CVRenamedField* f = findRenamed(id)) {
        f->name = std::move(copy);
        return 0;
    }
    // Field ids are distinct: at most 16 renamed fields, always within the
    // stored limit of 100.
    auto* f = new (std::nothrow) CVRenamedField;
    if (!f) return cverr::kNoMemory;
    f->id = id;
    f->name = std::move(copy);
    // The list order has no meaning, as names are found by field id; the newest simply comes
    // first.
    renamed_.AddToHead(f);
    return 0;
}

// Reports kNotFound when the format has no name of its own for the field; the factory name is not
// put in its place. GetDefaultNameFromFieldID supplies that one.
CVError CVAddressFormat::GetNonFactoryName(eAddressFieldID id, char* buffer, short size) const {
    if (!validField(id)) return cverr::kIllegalArgument;
    const CVRenamedField* f = findRenamed(id);
    if (!f) return cverr::kNotFound;
    return copyOut(f->name.get(), buffer, size);
}

CVError CVAddressFormat::DeleteNonFactoryName(eAddressFieldID id) {
    if (!validField(id)) return cverr::kIllegalArgument;
    CVRenamedField* f = findRenamed(id);
    if (!f) return cverr::kNotFound;
    renamed_.Delete(f);
    return 0;
}

// Puts a field at a grid position, replacing the one already there. The grid is sparse: setting
// row 4, column 2 in an empty layout creates row 4 with a single cell and no rows 0 to 3.
CVError CVAddressFormat::LabelLayoutSetFieldID(short row, short column, eAddressFieldID id) {
    if (!validGrid(row) || !validGrid(column) || !validField(id)) return cverr::kIllegalArgument;
    CVLabelRow* r = findRow(row);
    CVLabelCell* cell = nullptr;
    if (r)
        for (CVLabelCell* c = r->cells.Front(); c && !cell; c = r->cells.After(c))
            if (c->column == column) cell = c;
    if (cell) {
        cell->field = id;
        return 0;
    }
    // A row or a cell more than a stored format can hold would make the
    // whole record unreadable.
    if (!r && rows_.Count() >= unsigned(addrfmt::kMaxRows)) return cverr::kIllegalArgument;
    if (r && r->cells.Count() >= unsigned(addrfmt::kMaxCells)) return cverr::kIllegalArgument;
    // The cell comes first and the row is linked only when both exist, so a memory shortage leaves
    // neither an empty row nor a stray cell behind.
    auto* c = new (std::nothrow) CVLabelCell;
    if (!c) return cverr::kNoMemory;
    c->column = column;
    c->field = id;
    if (!r) {
        r = new (std::nothrow) CVLabelRow;
        if (!r) {
            delete c;
            return cverr::kNoMemory;
        }
        r->row = row;
        rows_.AddToHead(r);
    }
    // Cells and rows are put at the head, so columns 0, 1, 2 set in turn stand as 2, 1, 0.
    // Position comes from the stored numbers, never from the place in the list.
    r->cells.AddToHead(c);
    return 0;
}

// With a null out this only tests whether the position is filled. Numbers outside the grid are not
// rejected separately; they are just not found.
CVError CVAddressFormat::LabelLayoutGetFieldID(short row, short column, eAddressFieldID* out) const {
    const CVLabelRow* r = findRow(row);
    if (!r) return cverr::kNotFound;
    for (const CVLabelCell* c = r->cells.Front(); c; c = r->cells.After(c))
        if (c->column == column) {
            if (out) *out = c->field;
            return 0;
        }
    return cverr::kNotFound;
}

// Empties one position without moving the other columns. The row itself stays even when its last
// cell goes; it still counts towards kMaxRows and is streamed with a cell count of 0.
CVError CVAddressFormat::LabelLayoutDeleteColumn(short row, short column) {
    CVLabelRow* r = findRow(row);
    if (!r) return cverr::kNotFound;
    for (CVLabelCell* c = r->cells.Front(); c; c = r->cells.After(c))
        if (c->column == column) {
            r->cells.Delete(c);
            // The loop must end here, since the deleted cell can no longer lead to the next one.
            return 0;
        }
    return cverr::kNotFound;
}

void CVAddressFormat::LabelLayoutDeleteLayout() { rows_.Clear(); }

// Must add up exactly what streamIntoBuffer writes. A format "Canada" with one field renamed
// "Province" and one row of two cells takes 7 + 4 + 2 for name, id and count, 2 + 9 for the field,
// 2 for the row count and 4 + 8 for the row: 38 bytes.
uint32_t CVAddressFormat::StreamedSize() const {
    uint32_t n = uint32_t(std::strlen(Name())) + 1 + 4 + 2;
    for (const CVRenamedField* f = renamed_.Front(); f; f = renamed_.After(f))
        n += 2 + uint32_t(std::strlen(f->name.get())) + 1;
    n += 2;
    for (const CVLabelRow* r = rows_.Front(); r; r = rows_.After(r)) n += 4 + 4 * r->cells.Count();
    return n;
}

// Writes name, id, the counted renamed fields, then the counted rows, each with its number and
// counted cells. When the space runs out the buffer may be partly filled and *used is not set.
CVError CVAddressFormat::streamIntoBuffer(unsigned char* buffer, unsigned short size, unsigned short* used) const {
    Out o{buffer, buffer + size};
    o.text(Name());
    o.u32(uint32_t(id_));
    o.u16(uint16_t(renamed_.Count()));
    for (const CVRenamedField* f = renamed_.Front(); f; f = renamed_.After(f)) {
        o.u16(uint16_t(f->id));
        o.text(f->name.get());
    }
    o.u16(uint16_t(rows_.Count()));
    for (const CVLabelRow* r = rows_.Front(); r; r = rows_.After(r)) {
        o.u16(uint16_t(r->row));
        o.u16(uint16_t(r->cells.Count()));
        for (const CVLabelCell* c = r->cells.Front(); c; c = r->cells.After(c)) {
            o.u16(uint16_t(c->column));
            o.u16(uint16_t(c->field));
        }
    }
    if (o.full) return cverr::kBufferTooSmall;
    if (used) *used = static_cast<unsigned short>(o.p - buffer);
    return 0;
}

// Parses one format from the start of the buffer and reports its length in *used; bytes behind it
// are left for the caller, who finds the next format there. The id comes from the stream too.
CVError CVAddressFormat::streamFromBuffer(const unsigned char* buffer, unsigned short size, unsigned short* used) {
    if (!buffer) return cverr::kDamaged208;
    nble::Reader in{buffer, buffer + size};
    // Everything is read into lists of their own first: a malformed format
    // leaves this one as it was.
    NBOwningList<CVRenamedField> renamed;
    NBOwningList<CVLabelRow> rows;
    size_t nameLength = 0;
    const char* name = in.text(&nameLength);
    const int32_t id = int32_t(in.u32());
    const uint16_t n = in.upTo(uint16_t(addrfmt::kMaxRenamed));
    for (uint16_t i = 0; i < n && !in.bad; ++i) {
        const auto fieldID = eAddressFieldID(in.upTo(uint16_t(addrfmt::kMaxFieldID)));
        size_t length = 0;
        const char* t = in.text(&length);
        // Tested before the text is used, since a failed read gives nothing to copy.
        if (in.bad) break;
        auto* f = new (std::nothrow) CVRenamedField;
        if (f) f->name = copyText(t, length);
        if (!f || !f->name) {
            // Not in the list yet, so it has to be freed by hand; those already added go with the
            // local list.
            delete f;
            return cverr::kNoMemory;
        }
        f->id = fieldID;
        // Added at the tail to keep the stored order, so writing the format again gives the same
        // sequence.
        renamed.AddToTail(f);
    }
    const uint16_t r = in.upTo(uint16_t(addrfmt::kMaxRows));
    for (uint16_t i = 0; i < r && !in.bad; ++i) {
        const uint16_t rowNumber = in.upTo(uint16_t(addrfmt::kMaxGridNumber));
        const uint16_t c = in.upTo(uint16_t(addrfmt::kMaxCells));
        if (in.bad) break;
        auto* row = new (std::nothrow) CVLabelRow;
        if (!row) return cverr::kNoMemory;
        row->row = short(rowNumber);
        // Linked before its cells are read: each early exit below then frees the row and its cells
        // through the local list.
        rows.AddToTail(row);
        for (uint16_t k = 0; k < c && !in.bad; ++k) {
            const uint16_t column = in.upTo(uint16_t(addrfmt::kMaxGridNumber));
            const uint16_t fieldID = in.upTo(uint16_t(addrfmt::kMaxFieldID));
            if (in.bad) break;
            auto* cell = new (std::nothrow) CVLabelCell;
            if (!cell) return cverr::kNoMemory;
            cell->column = short(column);
            cell->field = eAddressFieldID(fieldID);
            row->cells.AddToTail(cell);
        }
    }
    if (in.bad) return cverr::kDamaged208;
    // The last step that can fail, done before the first member is changed.
    std::unique_ptr<char[]> nameCopy = copyText(name, nameLength);
    if (!nameCopy) return cverr::kNoMemory;
    name_ = std::move(nameCopy);
    id_ = id;
    renamed_.Clear();
    renamed_.MergeLists(&renamed);
    rows_.Clear();
    rows_.MergeLists(&rows);
    if (used) *used = static_cast<unsigned short>(in.p - buffer);
    return 0;
}

// ---------------------------------------------------------------------------
// CVAddressCustomization

CVAddressCustomization::CVAddressCustomization(NBDatabase& db) { status_ = Refresh(db); }

CVAddressCustomization::~CVAddressCustomization() = default;

const char* CVAddressCustomization::GetDefaultNameFromFieldID(eAddressFieldID id) {
    for (const FactoryName& f : mFactoryDefaults)
        if (f.id == id) return f.name;
    return nullptr;
}

// The comparison is exact: "Zip" finds its field, while "zip" or a null name gives eAddrNone.
eAddressFieldID CVAddressCustomization::GetFieldIDFromDefaultName(const char* name) {
    if (name)
        for (const FactoryName& f : mFactoryDefaults)
            if (std::strcmp(f.name, name) == 0) return f.id;
    return eAddrNone;
}

// Returns -1 when the name is taken, which addDefaultFormats relies on to skip a format. The list
// owns the new format; *out is only borrowed and ends with DeleteFormat or a successful Refresh.
CVError CVAddressCustomization::AddFormat(const char* name, CVAddressFormat** out) {
    if (!name) name = "";
    if (FindFormatByName(name, nullptr) == 0) return -1;
    auto* f = new (std::nothrow) CVAddressFormat(name, lastID_ + 1);
    // The name's copy is missing only when memory was short.
    if (!f || std::strcmp(f->Name(), name) != 0) {
        delete f;
        return cverr::kNoMemory;
    }
    // Counted only after success, so a failed attempt uses up no id. DeleteFormat does not lower
    // the counter: after 9 is added and deleted, the next format gets 10.
    ++lastID_;
    formats_.AddToHead(f);
    if (out) *out = f;
    return 0;
}

// The format with the id kFirstFormatID stays although 0 is returned, which keeps a last resort
// for FindFormatByID. A default id naming the deleted format is left as it is and is handled by
// that same fallback.
CVError CVAddressCustomization::DeleteFormat(const char* name) {
    CVAddressFormat* f = nullptr;
    if (FindFormatByName(name, &f)) return cverr::kNotFound;
    if (f->Id() == addrfmt::kFirstFormatID) return 0;
    // The walk must not be left on a freed format, and its successor can be found only while the
    // format is still in the list.
    if (cursor_ == f) cursor_ = formats_.After(f);
    formats_.Delete(f);
    return 0;
}

CVError CVAddressCustomization::FindFormatByName(const char* name, CVAddressFormat** out) const {
    for (CVAddressFormat* f = formats_.Front(); f; f = formats_.After(f))
        if (Ansiicmp(f->Name(), name ? name : "") == 0) {
            if (out) *out = f;
            return 0;
        }
    return cverr::kNotFound;
}

// Falls back from the id asked for to the default format and then to the one with kFirstFormatID.
// With formats 1, 8 and 9 and default 8, asking for 5 gives 8; were the default 3, it would give 1
// if that is kFirstFormatID. A 0 thus does not prove the id exists; the caller can compare Id().
CVError CVAddressCustomization::FindFormatByID(long id, CVAddressFormat** out) const {
    CVAddressFormat* byDefault = nullptr;
    CVAddressFormat* first = nullptr;
    for (CVAddressFormat* f = formats_.Front(); f; f = formats_.After(f)) {
        if (f->Id() == id) {
            if (out) *out = f;
            return 0;
        }
        if (!byDefault && f->Id() == defaultID_) byDefault = f;
        if (!first && f->Id() == addrfmt::kFirstFormatID) first = f;
    }
    CVAddressFormat* found = byDefault ? byDefault : first;
    if (!found) return cverr::kNotFound;
    if (out) *out = found;
    return 0;
}

CVError CVAddressCustomization::SetDefaultByID(long id) {
    CVError rc = FindFormatByID(id, nullptr);
    if (rc == 0) defaultID_ = int32_t(id);
    return rc;
}

CVError CVAddressCustomization::SetDefaultByName(const char* name) {
    CVAddressFormat* f = nullptr;
    if (FindFormatByName(name, &f)) return cverr::kNotFound;
    defaultID_ = f->Id();
    return 0;
}

// Starts the walk that GetNextFormat continues. The object has a single cursor, so a second walk
// started inside the first one takes it over, and Refresh ends it.
CVAddressFormat* CVAddressCustomization::GetFirstFormat() {
    cursor_ = formats_.Front();
    return cursor_;
}

CVAddressFormat* CVAddressCustomization::GetNextFormat() {
    if (cursor_) cursor_ = formats_.After(cursor_);
    return cursor_;
}

CVError CVAddressCustomization::GetDefaultEmailLabel(int i, char* buffer, int size) const {
    if (i < 0 || i >= addrfmt::kEmailLabels) return cverr::kIllegalArgument;
    return copyOut(email_[i], buffer, size);
}

CVError CVAddressCustomization::GetDefaultPhoneNumLabel(int i, char* buffer, int size) const {
    if (i < 0 || i >= addrfmt::kPhoneLabels) return cverr::kIllegalArgument;
    return copyOut(phone_[i], buffer, size);
}

// Changes the label in memory only; it reaches the member's user record when Save runs with a
// nonzero flag.
CVError CVAddressCustomization::SetDefaultEmailLabel(int i, const char* text) {
    if (i < 0 || i >= addrfmt::kEmailLabels) return cverr::kIllegalArgument;
    EntrySetText(email_[i], addrfmt::kEmailLabelBytes, text);
    return 0;
}

CVError CVAddressCustomization::SetDefaultPhoneNumLabel(int i, const char* text) {
    if (i < 0 || i >= addrfmt::kPhoneLabels) return cverr::kIllegalArgument;
    EntrySetText(phone_[i], addrfmt::kPhoneLabelBytes, text);
    return 0;
}

uint32_t CVAddressCustomization::StreamedSize() const {
    // The fixed head: 4 bytes for the id counter and 2 for the number of formats.
    uint32_t n = 6;
    for (const CVAddressFormat* f = formats_.Front(); f; f = formats_.After(f)) n += f->StreamedSize();
    return n;
}

CVError CVAddressCustomization::streamIntoBuffer(unsigned char* buffer, unsigned short size,
                                                 unsigned short* used) const {
    if (!buffer || size < 6) return cverr::kBufferTooSmall;
    nble::Put32(buffer, uint32_t(lastID_));
    nble::Put16(buffer + 4, uint16_t(formats_.Count()));
    unsigned at = 6;
    for (const CVAddressFormat* f = formats_.Front(); f; f = formats_.After(f)) {
        unsigned short n = 0;
        // Each format gets only the space left and reports what it used, so at never passes size
        // and the difference stays in range.
        CVError rc = f->streamIntoBuffer(buffer + at, static_cast<unsigned short>(size - at), &n);
        if (rc) return rc;
        at += n;
    }
    if (used) *used = static_cast<unsigned short>(at);
    return 0;
}

// Hands each parsed format to take, which then owns it. Formats before a damaged one have already
// been handed over when the error is returned, so the receiver has to keep them apart until the
// result is known.
CVError CVAddressCustomization::readStream(const unsigned char* buffer, unsigned short size, int32_t* counter,
                                           const std::function<void(CVAddressFormat*)>& take) {
    if (!buffer || size < 6) return cverr::kDamaged208;
    *counter = int32_t(nble::U32(buffer));
    const uint16_t count = nble::U16(buffer + 4);
    unsigned at = 6;
    for (uint16_t i = 0; i < count; ++i) {
        auto* f = new (std::nothrow) CVAddressFormat;
        if (!f) return cverr::kNoMemory;
        unsigned short n = 0;
        CVError rc = f->streamFromBuffer(buffer + at, static_cast<unsigned short>(size - at), &n);
        if (rc) {
            delete f;
            return rc;
        }
        at += n;
        take(f);
    }
    // The formats must fill the record exactly: if they end at 38 of 40 bytes, the stream counts
    // as damaged. Callers therefore pass the length actually read, not the buffer's size.
    return at == size ? 0 : cverr::kDamaged208;
}

// Runs the same parser as a real load but frees each format at once, so nothing is kept or
// changed.
CVError CVAddressCustomization::CheckStream(const unsigned char* buffer, unsigned short size) {
    int32_t counter = 0;
    return readStream(buffer, size, &counter, [](CVAddressFormat* f) { delete f; });
}

// Adds the stored formats to those in the list, where a format already present wins over one of
// the same name in the stream. The list and the counter change only after the whole stream was
// read.
CVError CVAddressCustomization::streamFromBuffer(const unsigned char* buffer, unsigned short size) {
    NBOwningList<CVAddressFormat> read;
    int32_t counter = 0;
    const CVError rc = readStream(buffer, size, &counter, [&](CVAddressFormat* f) {
        // A name already in the list (or read before) is dropped.
        bool present = FindFormatByName(f->Name(), nullptr) == 0;
        for (const CVAddressFormat* g = read.Front(); g && !present; g = read.After(g))
            present = Ansiicmp(g->Name(), f->Name()) == 0;
        if (present)
            delete f;
        else
            read.AddToTail(f);
    });
    if (rc) return rc;
    lastID_ = counter;
    formats_.MergeLists(&read);
    return 0;
}

CVError CVAddressCustomization::addDefaultFormats() {
    for (short k = 0; k < kFactoryFormats; ++k) {
        const FactoryFormat& ff = mDefaultAddressFormats[k];
        CVAddressFormat* f = nullptr;
        CVError rc = AddFormat(ff.name, &f);
        // A format of that name already exists and is left as it stands.
        if (rc == -1) continue;
        if (rc) return rc;
        // The general names go in first and the national ones after them, because the later call
        // replaces the earlier. For Canada, field 10 is first "State" and then "Province"; the
        // other order would undo the change.
        for (const FactoryName& name : mFactoryDefaults)
            if ((rc = f->SetNonFactoryName(name.id, name.name))) return rc;
        if (ff.state && (rc = f->SetNonFactoryName(eAddrState, ff.state))) return rc;
        if (ff.zip && (rc = f->SetNonFactoryName(eAddrZip, ff.zip))) return rc;
        static constexpr eAddressFieldID kRow0[] = {eAddrMrMrs, eAddrFirst, eAddrInitial, eAddrLast};
        for (short c = 0; c < 4; ++c)
            if ((rc = f->LabelLayoutSetFieldID(0, c, kRow0[c]))) return rc;
        if ((rc = f->LabelLayoutSetFieldID(1, 0, eAddrTitle)) || (rc = f->LabelLayoutSetFieldID(2, 0, eAddrCompany)) ||
            (rc = f->LabelLayoutSetFieldID(3, 0, eAddrAddress)))
            return rc;
        // Row 4 is the only row that differs between the formats: United States fills columns 0 to
        // 3 with city, comma, state and zip, France columns 0 and 1 with zip and city.
        for (short c = 0; c < ff.row4Cells; ++c)
            if ((rc = f->LabelLayoutSetFieldID(4, c, ff.row4[c]))) return rc;
        if ((rc = f->LabelLayoutSetFieldID(5, 0, eAddrCountry))) return rc;
        // The id is known only once AddFormat has given it, so the default is chosen by table
        // index and stored as an id.
        if (k == mDefaultFormat) defaultID_ = f->Id();
    }
    return 0;
}

// Reads the labels from fixed offsets in the body of a user record: label i lies i label widths
// behind the first. putUserDefaults writes the same places, so the two must change together.
void CVAddressCustomization::takeUserDefaults(const unsigned char* user, bool withDefault) {
    // A stored label without its NUL is cut to its width.
    const char* labels = reinterpret_cast<const char*>(user);
    for (short i = 0; i < addrfmt::kEmailLabels; ++i)
        EntrySetText(email_[i], addrfmt::kEmailLabelBytes,
                 labels + addrfmt::kUserEmailLabels + i * addrfmt::kEmailLabelBytes);
    for (short i = 0; i < addrfmt::kPhoneLabels; ++i)
        EntrySetText(phone_[i], addrfmt::kPhoneLabelBytes,
                 labels + addrfmt::kUserPhoneLabels + i * addrfmt::kPhoneLabelBytes);
    if (withDefault) defaultID_ = int32_t(nble::U32(user + addrfmt::kUserDefaultFormat));
}

void CVAddressCustomization::putUserDefaults(unsigned char* user) const {
    for (short i = 0; i < addrfmt::kEmailLabels; ++i)
        std::memcpy(user + addrfmt::kUserEmailLabels + i * addrfmt::kEmailLabelBytes, email_[i],
                    addrfmt::kEmailLabelBytes);
    for (short i = 0; i < addrfmt::kPhoneLabels; ++i)
        std::memcpy(user + addrfmt::kUserPhoneLabels + i * addrfmt::kPhoneLabelBytes, phone_[i],
                    addrfmt::kPhoneLabelBytes);
    nble::Put32(user + addrfmt::kUserDefaultFormat, uint32_t(defaultID_));
}

// Reloads everything or changes nothing: on each failure restore puts back the formats, counter,
// default id and labels that stood before. Only the walk's cursor is lost either way.
CVError CVAddressCustomization::Refresh(NBDatabase& db) {
    NBUser& user = db.GetUser();
    // What stands now, kept until the refresh is known to have succeeded.
    NBOwningList<CVAddressFormat> old;
    // Besides keeping the old formats, this empties the list. Otherwise streamFromBuffer would
    // find the old names present and drop the newly read versions.
    old.MergeLists(&formats_);
    const int32_t oldLast = lastID_, oldDefault = defaultID_;
    char oldEmail[sizeof email_], oldPhone[sizeof phone_];
    std::memcpy(oldEmail, email_, sizeof email_);
    std::memcpy(oldPhone, phone_, sizeof phone_);
    cursor_ = nullptr;
    auto restore = [&](CVError rc) {
        // Formats added before the failure have to go first, or they would stay beside the old
        // ones.
        formats_.Clear();
        formats_.MergeLists(&old);
        lastID_ = oldLast;
        defaultID_ = oldDefault;
        std::memcpy(email_, oldEmail, sizeof email_);
        std::memcpy(phone_, oldPhone, sizeof phone_);
        return rc;
    };

    // Needed before the factory branch: its Save copies the labels in memory into the user record
    // and would otherwise store stale ones. The default id is left alone for now.
    takeUserDefaults(user.Body(), false);
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[addrfmt::kMaxStored]);
    if (!buffer) return restore(cverr::kNoMemory);
    CVMiscRecordNoSwap rec(db, short(addrfmt::kRecType), addrfmt::kRecord, buffer.get(), addrfmt::kMaxStored, 0);
    unsigned short got = 0;
    CVError rc = rec.Read(eLockNone, &got);
    if (rc) return restore(rc);
    // A stream has at least its 6-byte head. 0 to 5 bytes therefore mean that nothing is stored
    // yet, while 6 bytes are parsed as a list that may be empty.
    if (got > 5) {
        rc = streamFromBuffer(buffer.get(), got);
    } else {
        // A new database: the factory formats, stored at once.
        lastID_ = 0;
        rc = addDefaultFormats();
        // The nonzero flag also stores the new default id in the member's record; the read below
        // would otherwise replace it with the older stored value.
        if (rc == 0) rc = Save(db, 1);
    }
    if (rc) return restore(rc);
    // A member without a record keeps the default id and labels now in memory.
    if (user.HasRecord()) {
        NBDbUserInfo again(db);
        rc = again.Read(user.RecNo(), eLockNone, 1);
        if (rc) return restore(rc);
        takeUserDefaults(again.Body(), true);
    }
    // The old formats are freed on leaving, so pointers obtained from this object before the
    // refresh are no longer valid.
    return 0;
}

// Writes the format list and, with a nonzero flag and an existing user record, then the member's
// labels and default id. These are two separate writes: when the second fails, the first one
// stands.
CVError CVAddressCustomization::Save(NBDatabase& db, int flag) {
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[addrfmt::kMaxStored]);
    if (!buffer) return cverr::kNoMemory;
    unsigned short used = 0;
    CVError rc = streamIntoBuffer(buffer.get(), addrfmt::kMaxStored, &used);
    if (rc) return rc;
    // Given the streamed length rather than the buffer's size, since readStream accepts no bytes
    // behind the last format.
    CVMiscRecordNoSwap rec(db, short(addrfmt::kRecType), addrfmt::kRecord, buffer.get(), used, 0);
    if ((rc = rec.Lock(eLockUpdate, 1))) return rc;
    if ((rc = rec.Write())) {
        rec.Lock(eLockUpdate, 0);
        return rc;
    }
    NBUser& user = db.GetUser();
    if (!flag || !user.HasRecord()) return 0;
    NBDbUserInfo own(db);
    // Read afresh under the update lock, so only the labels and the default id are replaced and
    // the rest of the body is written back as stored.
    if ((rc = own.Read(user.RecNo(), eLockUpdate, 1))) return rc;
    putUserDefaults(own.Body());
    if ((rc = own.Write())) {
        own.Lock(eLockUpdate, 0);
        return rc;
    }
    // The current member's record in memory says the same.
    putUserDefaults(user.Body());
    return 0;
}
