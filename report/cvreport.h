// CVREPORT: lays out the entries the host hands in on loose-leaf organizer
// paper and prints them. One report run is a view pass: STARTVIEWPASS makes
// it, a formatter fills its page file and its stores, the page order and the
// print job use them, STOPVIEWPASS frees it all. Lengths are thousandths of
// an inch from the top left corner of a panel (one organizer page).
#pragma once
#include "os/cvdate.h"
#include "platform/print/print.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace cvreport {

// ---- records the host and the library share ----

// A font as the report describes it (18 bytes in the host's records).
struct FONT {
    const char* face = nullptr; // null: "Times New Roman"
    int16_t height = 0;         // character height; negative: cell height; 0: the device's choice
    int16_t width = 0;          // 0: default
    int16_t weight = 0;         // 0 normal, 1 thin, 2 bold, 3 heavy
    int16_t italic = 0, underline = 0, strikeOut = 0;
    int16_t rotation = 0;       // 0 none, 1 270 degrees, 2 180 degrees, 3 90 degrees
};

// What the paper-handling test learnt about a printer (nine words).
struct paper_handling {
    int16_t firstSheetOnTop = 1;
    int16_t pass2OnPrintedSide = 0;
    int16_t pass2SideInverted = 0;
    int16_t printerDuplexes = 0;
    int16_t pass2UpsideDown = 0;
    int16_t noticeVisible = 0;
    int16_t holesMatchNotice = 0;
    int16_t shadeLevel = 240;
    int16_t lowMemory = 0;
};
static_assert(sizeof(paper_handling) == 18);

// The host's options block, read by byte offset of its 16-bit words.
struct options_block {
    static constexpr int kPaperForm = 10, kMaxLines = 177, kOnePage = 179, kOwnSections = 181,
                         kSectionList = 183, kCompanyFirst = 213, kNewPageByLetter = 227,
                         kLastNameFirst = 229, kRuleLines = 231, kPostnet = 233, kTwoSided = 411;
    int16_t words[256] = {};
    int16_t Word(int offset) const { return words[offset / 2]; }
    void Set(int offset, int16_t v) { words[offset / 2] = v; }
};

// The host's report settings (fields in the order of their offsets).
struct report_settings {
    int16_t preview = 0;            // 0
    int16_t reserved2[4] = {};      // 2
    FONT normal;                    // 10
    FONT bold;                      // 28
    paper_handling handling;        // 46 (lowMemory at 62)
    int16_t firstMinute = 8 * 60;   // 64
    int16_t lastMinute = 18 * 60;   // 66
    int16_t reserved68 = 0;         // 68
    int16_t labelGapX = 0;          // 70
    int16_t labelGapY = 0;          // 72
    const options_block* options = nullptr; // 74
    int16_t reportType = 0;         // 78
    int16_t turn = 0;               // 80: turn the form by 90 degrees
    int16_t mondayStart = 0;        // 82
};

struct view_pass;

// The block at the start of the host's view object that the printer layer copies.
struct print_request {
    uint16_t owner = 0;           // 0
    int16_t printToFile = 0;      // 2
    char names[100] = {};         // 4: device, driver, port, consecutive
    const char* device = nullptr; // 104
    const char* driver = nullptr;
    const char* port = nullptr;
    const print::DEVMODE* devmode = nullptr; // 116
    void* paperForm = nullptr;               // 120: the view pass (its paper form comes first)
    int16_t twoSided = 0;                    // 124
    paper_handling handling;                 // 126
    print::DOCINFO docinfo;                  // 144
};
// Puts the three printer names into the request's name block.
void SetPrinterNames(print_request* rq, const char* device, const char* driver, const char* port);

// ---- paper forms and layouts ----

struct paper_form {
    int16_t code = 0, orientation = 0, five = 5, paperCode = 0, length = 0, width = 0;
    int16_t topOffset = 0, leftOffset = 0, rightOffset = 0, bottomOffset = 0;
    int16_t across = 0, down = 0, panelWidth = 0, panelHeight = 0, shortPanelHeight = 0;
    int16_t topMargin = 0, bottomMargin = 0, leftMargin = 0, rightMargin = 0;
    int16_t mode = 0;     // 0 cut-and-stack, 1 fold, 2 sequential
    int16_t fromPrinter = 0;
};
static_assert(sizeof(paper_form) == 42);

struct section_element {
    int16_t id = 0, index = 0, height = 0, page = 0, column = 0, top = 0, reserve = 0, spanned = 1;
    int16_t spans[8] = {};
    int16_t kind = 0;
    int16_t Left() const;
    int16_t Right() const;
};
static_assert(sizeof(section_element) == 34);

struct header_item {
    int16_t xFrom = 0, xTo = 0, y = 0, hAlign = 0, vAlign = 0;
    const char* tmpl = nullptr; // null ends a list
};

struct font_spec { int16_t height = 0, width = 0, weight = 0; };

struct day_group {
    int16_t dayOffset = 0, count = 0;
    const section_element* sections = nullptr;
};

struct layout_descriptor {
    int16_t id = 0, pagesPerSpread = 1, columns = 1, columnWidth = 0, baseHeight = 0, baseUnit = 0;
    int16_t linesPerHour = 0, lineOffset = 0;
    int16_t tops[3][4] = {};
    const void* const* headers = nullptr; // 12 entries
    int16_t pageOffsets[2] = {};
    const paper_form* form = nullptr;
    int16_t fontCount = 0;
    const font_spec* fonts = nullptr;
    int16_t mainCount = 0;
    const section_element* mains = nullptr;
    int16_t extraCount = 0;
    const section_element* extras = nullptr;
    const section_element* overdue = nullptr;
    int16_t days = 0;
    const day_group* sundayGroups = nullptr;
    const day_group* mondayGroups = nullptr;
    int16_t topBand = 0, dayTitleFont = 0, turnedPages = 0, dayCellWidth = 0;
    int16_t altOffsets[2] = {};
    bool rebuilt = false; // a copy made from the user's sections, freed with the pass
};

// The form table (index order), the form of a code (null when none), the two
// records of code 10 the host fills.
const paper_form* FormTable(int* count);
const paper_form* FormByCode(int code);
extern paper_form* const CVSHAREDDATA[2];
// Low word the Windows paper code, high word the index in the form table
// (paper code 0 and index 10 for a code outside it).
uint32_t PAPERSIZEFROMFORM(int16_t code);

const layout_descriptor* LayoutById(int id);
void FreeLayout(const layout_descriptor* layout);
const section_element* SectionByIndex(const layout_descriptor* layout, int index);
bool IsColumnTop(const layout_descriptor* layout, int y);
// A copy of the layout with the user's sections (at most 15 ids, ended by 0)
// placed on its pages; null when memory runs out.
layout_descriptor* RebuildLayout(const layout_descriptor* base, const int16_t* ids, int unit,
                                 int firstMinute, int lastMinute);

// ---- the record store ----

class RecordStore {
public:
    static constexpr long kMemoryLimit = 65500;
    void Init(uint16_t recordSize);
    ~RecordStore();
    const uint8_t* Get(int32_t i);
    const uint8_t* Put(int32_t i, const void* record);
    int32_t Insert(int32_t i, const void* record); // i < 0 appends; -1 on failure
    void Sort(int (*compare)(const void*, const void*));
    void Empty();
    int32_t Count() const { return count_; }
    uint16_t RecordSize() const { return size_; }
    bool InFile() const { return file_ != nullptr; }
    const std::string& FileName() const { return fileName_; }

private:
    bool Spill();
    bool ReadAt(int32_t i, uint8_t* out);
    bool WriteAt(int32_t i, const void* rec);
    uint16_t size_ = 0;
    int32_t count_ = 0;
    std::string fileName_;
    uint8_t* block_ = nullptr;
    FILE* file_ = nullptr;
    uint8_t* scratch_ = nullptr;
};

// Index records of the page file, as their bytes lie in the stores.
struct data_entry {
    uint16_t section = 0, blockKey = 0;
    uint8_t renderKind = 0, group = 0;
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    uint16_t firstLine = 0;
    int32_t offset = 0;
    uint16_t bytes = 0, serial = 0;
    static constexpr int kSize = 32;
    void Pack(uint8_t* out) const;
    static data_entry Unpack(const uint8_t* in);
};
struct block_record {
    uint16_t page = 0, section = 0, blockKey = 0;
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    un_date_time date;
    uint16_t serial = 0;
    static constexpr int kSize = 28;
    void Pack(uint8_t* out) const;
    static block_record Unpack(const uint8_t* in);
};
struct page_record {
    uint16_t index = 0;
    uint8_t reserved[8] = {};
    uint16_t group = 0, layout = 0, kind = 0;
    un_date_time start;
    uint16_t number = 0;
    static constexpr int kSize = 22;
    void Pack(uint8_t* out) const;
    static page_record Unpack(const uint8_t* in);
};
// A panel position of a sheet side and the page printed there (slot store).
struct slot_record {
    uint16_t page = 0;   // 1-based index into the page store
    uint16_t sheet = 0;  // from 1 within its side's run
    uint16_t side = 0;   // 1 front, 0 back
    uint16_t row = 0, column = 0;
    uint16_t group = 0, layout = 0, kind = 0; // copied from the page
    un_date_time date;                        // copied
    uint16_t number = 0;                      // copied: the blocks drawn on this panel
    static constexpr int kSize = 22;
    void Pack(uint8_t* out) const;
    static slot_record Unpack(const uint8_t* in);
};

// ---- the view pass ----

struct view_pass {
    paper_form form;
    int16_t maxLines = 0;
    int16_t printMode = 0; // 1 cut-and-stack, 2 two-sided, 3 fold, 4 fold two-sided, 5 sequential
    RecordStore slots;
    int16_t pageXOffset = 0;
    FONT normal, bold;
    int16_t lineOffset = 0;
    int16_t fontCount = 0;
    FONT* fonts = nullptr;
    int16_t unit = 0;
    const layout_descriptor* layout = nullptr;
    int16_t blockSerial = 0;
    un_date_time startDate, endDate;
    RecordStore items, blocks, pages;
    FILE* pageFile = nullptr;
    char* pageFileName = nullptr; // 516 bytes
    int16_t twoPageStart = 0;
    int16_t pageNumber = 1;
    const report_settings* settings = nullptr;
};

// ---- exports ----

struct callbacks {
    int (*progress)(void* context, int done) = nullptr;
    // (date, n, buffer, size): nonzero when holiday n of the date exists;
    // (date, 0, null, 0) only answers whether there is one.
    int (*holiday)(un_date_time date, int n, char* buffer, int size) = nullptr;
};
void SETCALLBACKS(const callbacks* cb);
const callbacks& Callbacks();

view_pass* STARTVIEWPASS(print_request* view, const report_settings* settings);
void STOPVIEWPASS(view_pass* pass);
// Gives every panel position of every sheet side its page, in the order the
// printer must receive them (the slot store); the host calls it once after
// formatting.
void REARRANGEPAGES(view_pass* pass);
// Turns a paper form a quarter turn clockwise in place.
void TurnPaperForm(paper_form* form);
void SETPAGEDATA(view_pass* pass, int index, int layoutId, int pageNumber, int pageKind);
void ADDBYTES(view_pass* pass, data_entry* item, const void* bytes, unsigned n);
char* COPYSTRINGS(const char* first, ...);     // ends with a null pointer
char* AppendStrings(char* old, const char* first, ...);
int WIDTHOFTEXT(const char* text, int length);
void* GETPAGESETUP(void* x);
void* CVMALLOC(size_t n);
void CVFREE(void* p);
void* CVREALLOC(void* p, size_t n);
char* CVSTRDUP(const char* s);
FONT* FontOfSlot(view_pass* pass, int slot);
void AlignedText(int left, int right, int y, const char* text, const FONT* font, int hAlign, int vAlign);

// ---- the printer output layer ----

void PRSETFONT(const FONT* font);
void PRSETROTATE180();
void PRSETSTATUSMESSAGE(const char* format, ...);
int PRDIDUSERCANCEL();
int PRFORMATABORTPROC();

namespace output {
bool SetUpPrinter(const print_request* rq);
void ReleasePrinter();
// Starts a page with the sheet mapping of side (1 front, 2 back); the sheet
// counter counts the pages started.
bool StartSheet(int side = 1);
int EndSheet(); // the printer's result
bool StartDocument(const char* name);
int EndDocument();
void SetSheetMapping(int side); // 1 front, 2 back
void SetPanelMapping(int row, int column, int xOffset, bool turn90);
void SetPaperForm(const paper_form* form);
void SetTextColor(gdi::COLORREF c);
void SetLineStyle(int style);
void SetPenWidth(int width);
void SetFillKind(int kind);
void SetTextAlign(int hAlign, int vAlign);
void Line(int x1, int y1, int x2, int y2);
void RectOutline(int l, int t, int r, int b);
void FilledRect(int l, int t, int r, int b);
void RoundRect(int l, int t, int r, int b, int ew, int eh);
void Ellipse(int l, int t, int r, int b);
void Text(int x, int y, const char* text, int len);
gdi::SIZE TextExtent(const char* text, int len);
void BarCode(int x, int baseY, const char* bits);
int BarCodeWidth(int n);
gdi::RECT PrintableArea();
gdi::POINT Resolution();
int Passes();
bool PrinterDuplexes();
gdi::HDC PrinterDC();
gdi::HDC CurrentDC();
void AttachPreview(gdi::HDC dc, int zoom, int scrollX, int scrollY);
void DetachPreview();
int Rotation();
// Sets the turn-by-90 flag of the panel being drawn; returns the old one.
bool SetTurn90(bool on);
// What the set-up sent and learnt, for the print job and for tests.
const print::DEVMODE& DevMode();
gdi::SIZE PanelGaps();
int CachedFontCount();
const gdi::LOGFONT* CachedFont(int i);
void SetUserCancelled(bool v); // the cancel dialog's button
const char* StatusLine();
bool AbortProc(gdi::HDC dc, int code);
// The job state of the print job.
int SheetCount();
void ResetSheetCount();
print_request& Request();
int NextPass(); // the pass counter, incremented
int PassCounter();
bool DocError();
void SetDocError(bool v);
void SetCancelDialog(uint16_t dlg); // a window handle
uint16_t CancelDialog();
} // namespace output

} // namespace cvreport
