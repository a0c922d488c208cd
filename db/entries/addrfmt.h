// Address formats and the address customisation. An address format
// (`CVAddressFormat`) is one named set of country conventions for people
// entries: new names for some of the 15 address fields and a label grid
// saying which field goes into which row and column of an address label. The
// address customisation (`CVAddressCustomization`) is the database's list of
// formats, with eight factory formats made the first time, plus the current
// member's default format and default labels for e-mail addresses and phone
// numbers (kept in the member's user record).
//
// Stored form: general record 23 (type 3004), stored as it is, at most
// 65,280 bytes, little-endian:
//   u32 last format id handed out | u16 number of formats | per format:
//     name NUL-ended | u32 id | u16 renamed fields n (0..100) |
//     n x {u16 field id (0..15), name NUL-ended} |
//     u16 label rows r (0..30) | r x {u16 row (0..30), u16 cells c (0..30),
//       c x {u16 column (0..30), u16 field id (0..15)}}
// Lists are written front first and read back in the same order; new renamed
// fields, rows and cells go to the front of their lists, new formats to the
// front of the customisation's.
//
// Row and column numbers run 0..30 and a format holds at most 30 rows of at
// most 30 cells, so that every format made here reads back; field ids run
// 0..15. Numbers outside these ranges are refused: 215 from a caller, 208
// from a stored record.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "db/entries/ownlist.h"
#include "os/cverror.h"

class NBDatabase;

enum eAddressFieldID : int16_t {
    eAddrLast = 0,
    eAddrFirst = 1,
    eAddrInitial = 2,
    eAddrMrMrs = 3,
    eAddrNickname = 4,
    eAddrTitle = 5,
    eAddrCompany = 6,
    eAddrFollowUp = 7,
    eAddrAddress = 8,
    eAddrCity = 9,
    eAddrState = 10,
    eAddrZip = 11,
    eAddrCountry = 12,
    eAddrComma = 13,  // punctuation between fields on a label
    eAddrPeriod = 14, // punctuation between fields on a label
    eAddrNone = 15,
};

namespace addrfmt {
constexpr short kMaxFieldID = eAddrNone;
constexpr short kMaxGridNumber = 30; // row and column numbers
constexpr short kMaxRows = 30;
constexpr short kMaxCells = 30;
constexpr short kMaxRenamed = 100;
constexpr int32_t kRecord = 23;
constexpr uint16_t kRecType = 3004;
constexpr unsigned short kMaxStored = 65280;
// The format that can be neither renamed nor deleted ("Generic").
constexpr int32_t kFirstFormatID = 1;
constexpr short kEmailLabels = 4;
constexpr short kEmailLabelBytes = 26; // 25 characters and a NUL
constexpr short kPhoneLabels = 6;
constexpr short kPhoneLabelBytes = 11; // 10 characters and a NUL
// Where the member's defaults lie in the user record.
constexpr unsigned kUserEmailLabels = 580;
constexpr unsigned kUserPhoneLabels = 684;
constexpr unsigned kUserDefaultFormat = 750;
} // namespace addrfmt

// A field renamed by a format.
struct CVRenamedField : NBNode {
    eAddressFieldID id = eAddrNone;
    std::unique_ptr<char[]> name; // never null
};

// One cell of a label row: the field shown in that column.
struct CVLabelCell : NBNode {
    short column = 0;
    eAddressFieldID field = eAddrNone;
};

// One row of a label grid.
struct CVLabelRow : NBNode {
    short row = 0;
    NBOwningList<CVLabelCell> cells;
};

class CVAddressFormat : public NBNode {
public:
    // A format without name, id -1.
    CVAddressFormat();
    // name (null: none; also when its copy cannot be had).
    CVAddressFormat(const char* name, long id);
    ~CVAddressFormat();
    CVAddressFormat(const CVAddressFormat&) = delete;
    CVAddressFormat& operator=(const CVAddressFormat&) = delete;

    int32_t Id() const { return id_; }
    // The name, "" when it has none.
    const char* Name() const { return name_ ? name_.get() : ""; }
    // 216 when the name and its NUL do not fit size bytes.
    CVError GetFormatName(char* buffer, short size) const;
    // Replaces the name; a format with id 1 keeps its own (0 all the same).
    // 111 when memory is short.
    CVError SetFormatName(const char* name);

    // Sets or adds the field's name (null stands for an empty name). 215 for
    // a field id outside 0..15; 111 when memory is short; adding a 101st
    // renamed field is refused with 215.
    CVError SetNonFactoryName(eAddressFieldID id, const char* name);
    // 104 when the field has no name here, 216 when it does not fit, 215 for
    // a field id outside 0..15.
    CVError GetNonFactoryName(eAddressFieldID id, char* buffer, short size) const;
    // 104 when absent, 215 for a field id outside 0..15.
    CVError DeleteNonFactoryName(eAddressFieldID id);

    // Sets the cell, creating the row and the cell when missing. 215 for a
    // row or column outside 0..30, a field id outside 0..15, or a 31st row or
    // cell; 111 when memory is short.
    CVError LabelLayoutSetFieldID(short row, short column, eAddressFieldID id);
    // 104 when the row or the cell does not exist.
    CVError LabelLayoutGetFieldID(short row, short column, eAddressFieldID* out) const;
    // Removes the cell (104 when absent); a row left without cells stays.
    CVError LabelLayoutDeleteColumn(short row, short column);
    // Removes every row.
    void LabelLayoutDeleteLayout();

    const NBOwningList<CVRenamedField>& RenamedFields() const { return renamed_; }
    const NBOwningList<CVLabelRow>& Rows() const { return rows_; }

    // The bytes this format streams into.
    uint32_t StreamedSize() const;
    // One format in the stored form at buffer (size bytes); *used the bytes
    // written. 216 when the buffer is too small (nothing counted as used).
    CVError streamIntoBuffer(unsigned char* buffer, unsigned short size, unsigned short* used) const;
    // Replaces this format's contents by one stored format read from buffer
    // (size bytes); *used the bytes read. 208 when the name is not ended
    // within the buffer, a count or number lies outside its range, or the
    // buffer ends inside the format; the format is then left as it was. 111
    // when memory is short.
    CVError streamFromBuffer(const unsigned char* buffer, unsigned short size, unsigned short* used);

private:
    CVRenamedField* findRenamed(eAddressFieldID id) const;
    CVLabelRow* findRow(short row) const;

    NBOwningList<CVRenamedField> renamed_;
    NBOwningList<CVLabelRow> rows_;
    std::unique_ptr<char[]> name_;
    int32_t id_ = -1;
};

class CVAddressCustomization {
public:
    // The factory formats: in this order, each at the front of the list.
    static constexpr short kFactoryFormats = 8;
    static constexpr short mDefaultFormat = 7; // "United States"

    // An empty list, counter 0, then Refresh; its result is Status().
    explicit CVAddressCustomization(NBDatabase& db);
    ~CVAddressCustomization();
    CVAddressCustomization(const CVAddressCustomization&) = delete;
    CVAddressCustomization& operator=(const CVAddressCustomization&) = delete;

    // The result of the construction's Refresh.
    CVError Status() const { return status_; }

    // Takes the labels and the default format from the current member and
    // the formats from record 23, read without keeping a lock; a record of
    // 5 bytes or less (a new database) gets the factory formats and is saved.
    // The list becomes the record's formats; any failure leaves the list as
    // it was and is returned.
    CVError Refresh(NBDatabase& db);
    // Streams the list (216 when it passes 65,280 bytes) and writes it as
    // record 23 under the record's update lock; with flag set and a current
    // member with a user record, writes the labels and the default format id
    // into that record under its update lock too.
    CVError Save(NBDatabase& db, int flag);

    // -1 when a format of that name (case ignored) exists; otherwise a new
    // format with the next id at the front of the list (*out, may be null).
    // 111 when memory is short.
    CVError AddFormat(const char* name, CVAddressFormat** out);
    // 104 when no format has that name; a format with id 1 is kept (0).
    CVError DeleteFormat(const char* name);
    // Case ignored; 104 when absent.
    CVError FindFormatByName(const char* name, CVAddressFormat** out) const;
    // The format with that id, else the default format, else format 1; 104
    // when none of the three exists.
    CVError FindFormatByID(long id, CVAddressFormat** out) const;
    // When FindFormatByID(id) succeeds (fallbacks included), the default id
    // becomes id.
    CVError SetDefaultByID(long id);
    // The default id becomes the named format's; 104 when absent.
    CVError SetDefaultByName(const char* name);
    int32_t DefaultID() const { return defaultID_; }
    int32_t LastID() const { return lastID_; }

    // The formats in list order; null at the end.
    CVAddressFormat* GetFirstFormat();
    CVAddressFormat* GetNextFormat();
    unsigned FormatCount() const { return formats_.Count(); }

    // Label i (0..3 e-mail, 0..5 phone) in buffer; 216 when it does not fit,
    // 215 for an index out of range.
    CVError GetDefaultEmailLabel(int i, char* buffer, int size) const;
    CVError GetDefaultPhoneNumLabel(int i, char* buffer, int size) const;
    // Keep at most 25 (e-mail) or 10 (phone) characters; 215 for an index
    // out of range.
    CVError SetDefaultEmailLabel(int i, const char* text);
    CVError SetDefaultPhoneNumLabel(int i, const char* text);

    // The factory name of a field, null for 15 and unknown ids.
    static const char* GetDefaultNameFromFieldID(eAddressFieldID id);
    // The id whose factory name equals name exactly, else 15.
    static eAddressFieldID GetFieldIDFromDefaultName(const char* name);

    // The bytes the whole list streams into.
    uint32_t StreamedSize() const;
    // The whole record in the stored form; 216 when it does not fit.
    CVError streamIntoBuffer(unsigned char* buffer, unsigned short size, unsigned short* used) const;
    // Restores the counter and appends the stored formats at the end of the
    // list, dropping each whose name (case ignored) is in the list already.
    // 208 when a format is malformed or bytes are left after the last one;
    // the list and the counter are then left as they were.
    CVError streamFromBuffer(const unsigned char* buffer, unsigned short size);
    // 0 when streamFromBuffer would read the stored form (a database's
    // record 23 found without the database), else its failure.
    static CVError CheckStream(const unsigned char* buffer, unsigned short size);

private:
    // Reads the stored formats in turn, handing each to take (which then
    // owns it); 208 when one is malformed or bytes are left after the last.
    static CVError readStream(const unsigned char* buffer, unsigned short size, int32_t* counter,
                              const std::function<void(CVAddressFormat*)>& take);
    // The eight factory formats, each skipped when its name is present.
    CVError addDefaultFormats();
    // The labels and default format id of a user record body.
    void takeUserDefaults(const unsigned char* user, bool withDefault);
    void putUserDefaults(unsigned char* user) const;

    NBOwningList<CVAddressFormat> formats_;
    int32_t defaultID_ = addrfmt::kFirstFormatID;
    CVAddressFormat* cursor_ = nullptr;
    char email_[addrfmt::kEmailLabels][addrfmt::kEmailLabelBytes] = {};
    char phone_[addrfmt::kPhoneLabels][addrfmt::kPhoneLabelBytes] = {};
    int32_t lastID_ = 0;
    CVError status_ = 0;
};
