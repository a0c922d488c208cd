// The section loop and item dispatch: the format context the host builds for
// a FORMAT* call, FORMATITEM, the section procedure, the entry texts several
// formatters share, and the day report with its appointment grid.
#pragma once
#include "report/cvreport.h"
#include "report/paragraph.h"

#include "os/cverror.h"

#include <string>
#include <vector>

namespace cvreport {

struct format_context {
    uint32_t reserved = 0;
    // Called once per section; the host calls FORMATITEM for each entry of it.
    long (*fill)(format_context* context, void* a, void* b) = nullptr;
    view_pass* pass = nullptr;
    const section_element* section = nullptr;
    int32_t height = 0; // where the next item starts
    int16_t panel = 0;
    int16_t fitCheck = 0; // 1: an item ending below the section's height is refused
    un_date_time date, endDate;
    void* database = nullptr;
};

// A list of address lines in the host's people record.
struct line_list {
    static constexpr int kMaxLines = 16;
    uint16_t count = 0;
    const char* lines[kMaxLines] = {};
};

// The fields of a people record (and of a phone-call entry) the reports read.
struct people_record {
    static constexpr const char* kNoName = "\x1F\x1F\x1F\x1F"; // a missing last or first name
    const char* last = nullptr;
    const char* first = nullptr;
    const char* middle = nullptr;
    const char* title = nullptr;
    const char* company = nullptr;
    const char* further[4] = {};
    // Three street lines, city, state, postal code, country.
    const char* address[2][7] = {};
    const char* postal = nullptr; // the first address's postal code, for the bar code
    char phones[6][50] = {};
    const char* labels[12] = {};
    const char* values[12] = {};
    line_list returnAddress, mailing;
};

// One entry as the host hands it in (the fields the calendar formatters read).
struct entry_record {
    int16_t type = 0;
    un_date_time start;
    const char* text = nullptr;
    const char* second = nullptr; // printed in parentheses in the heading
    un_date_time end;
    char code[6] = {};
    int32_t amount = 0;
    const char* expenseType = nullptr;
    int32_t duration = 0;
    const char* prefix = nullptr;
    // The people fields of a people record or a phone-call entry (type 6);
    // the entry's text is the note, its second text the second text.
    const people_record* people = nullptr;
};

constexpr int16_t kEntryPhoneCall = 6;

// Render kinds of the items.
constexpr uint8_t kRenderAppointment = 1, kRenderTask = 2, kRenderDiary = 3, kRenderExpense = 4,
                  kRenderAddress = 6, kRenderHourRow = 8, kRenderEnvelope = 9, kRenderLabel = 10;

// 1 placed, 0 refused, in both halves.
uint32_t FORMATITEM(format_context* context, const entry_record* entry);
int SectionLoop(format_context* context, const section_element* sections, int count, bool keepEmpty);
int32_t SectionProcedure(format_context* context, const section_element* section, bool keepEmpty);
int StartingHeight(const format_context* context, const section_element* section);
// Allocated with CVMALLOC.
char* TimeRangeText(void* database, un_date_time start, un_date_time end, bool startOnly);
char* HeadingText(const char* time, const char* other);
// The start date as the lists show it ("Mar 10"); allocated with CVMALLOC.
char* StartDateText(void* database, un_date_time start);
void EntryParagraph(PARAGRAPH* p, view_pass* pass, const section_element* section, int span, const char* time,
                    const entry_record* entry);
void ShortDate(view_pass* pass, data_entry* item, un_date_time date);

// The name of a people record: order 1 last name first ("Last, First
// Middle"), order 0 "First Middle Last"; the placeholder and empty parts are
// left out. *initial gets the first character of the last name (of the first
// name, of the middle part when those are the placeholder; 0 when none).
std::string NameText(const people_record* people, int order, char* initial);
// City, state and postal code of an address (its seven strings): ", "
// after the city, two blanks before the code, empty parts left out.
std::string CityLine(const char* const* address);
// The paragraph of a phone-call entry: the full address card when the line
// limit (options word 177) is unlimited, else the compact form.
void PhoneCallParagraph(PARAGRAPH* p, view_pass* pass, const section_element* section, int span, const char* time,
                        const entry_record* entry);
// Entry kinds 8, 10, 12 and 13 of FORMATITEM.
uint32_t FormatDiary(format_context* context, const entry_record* entry);
uint32_t FormatExpense(format_context* context, const entry_record* entry);
uint32_t FormatTask(format_context* context, const entry_record* entry, bool upcoming);

// What drawing a diary line tells the page renderer.
struct diary_state {
    int nextLine = 1;
    int ruleY = 0;
};
// Draws a task, diary line or expense item (render kinds 2, 3, 4) of a block
// placed on the current panel, from the item's bytes.
void DrawBlockItem(view_pass* pass, const block_record& block, const data_entry& item, const uint8_t* bytes,
                   size_t size, diary_state* diary);

// The POSTNET bar code of a postal code: "1" full bar, "0" half bar. 1 when
// the code has 5, 9 or 11 digits (hyphens skipped) and nothing else.
int PostnetPattern(const char* postal, std::string* pattern);

// Places a paragraph as a new item of the context's section at its running
// height (at least minHeight high); false when the fit check refuses it.
// The item is left for its extra bytes; StoreItem stores it.
bool PlaceParagraph(format_context* context, PARAGRAPH* p, uint8_t kind, long minHeight, data_entry* item);
void StoreItem(format_context* context, const data_entry& item);
uint16_t BlockKey(const format_context* context, const section_element* section);
// The next diary line number of the diary section being formatted (from 1).
int TakeDiaryLine();
// A word of the host's options block (0 without one).
inline int16_t OptionWord(const view_pass* pass, int offset) {
    return pass->settings && pass->settings->options ? pass->settings->options->Word(offset) : 0;
}
inline bool Given(const char* s) { return s && *s; }
// The width of a span (0-3) of a section; 0 when it is empty.
inline int SpanWidth(const section_element* s, int span) { return s->spans[2 * span + 1] - s->spans[2 * span]; }

// ---- labels, rotary cards and envelopes ----

// What formatting labels or cards found (reset by FORMATLABELROTARY).
struct label_counters {
    int notFitting = 0, skippedTop = 0, skippedBottom = 0, barCodesNotFitting = 0;
    bool cards = false; // the last item formatted was a rotary card
};
const label_counters& LabelCounters();
// Entry kinds 1 (label), 2 (rotary card) and 9 (envelope) of FORMATITEM.
uint32_t FormatLabel(format_context* context, const entry_record* entry, bool card);
uint32_t FormatEnvelope(format_context* context, const entry_record* entry);
// 2 when the user wants to change the settings first, 0 when printing was
// cancelled, else 1.
int FORMATLABELROTARY(format_context* context);
int FORMATENVELOPE(format_context* context);
// Draws an envelope item on the sheet mapping of the paper form.
void DrawEnvelope(view_pass* pass, const data_entry& item, const uint8_t* bytes, size_t size);

// ---- the address book and the telephone list ----

// Entry kinds 3 and 11 of FORMATITEM: the main paragraph, the phone-column
// width and the phone paragraph; the group letter is the entry's initial.
uint32_t FormatAddress(format_context* context, const entry_record* entry);
// Cuts the address items into pages of the address section (a new page for
// each letter with options word 227).
void BuildAddressPages(format_context* context);
// 0 when printing was cancelled, else 1.
int FORMATADDRESSBOOK(format_context* context);
void DrawAddress(view_pass* pass, const block_record& block, const data_entry& item, const uint8_t* bytes, size_t size);

// ---- month pages ----

// Whether the date's cell lies on the right-hand page of a two-page month
// (Wednesday to Saturday; Thursday to Sunday when weeks start on Monday).
bool IsRightPageDate(un_date_time date, bool mondayStart);
// The cell of the date on page (0 left, 1 right) of the month grid; false
// when the date's cell lies on the other page of a two-page month.
bool MonthCellRect(const view_pass* pass, const layout_descriptor* layout, un_date_time date, int page,
                   gdi::RECT* out);

// ---- week, month and overdue pages ----

// The day before the first day of the week report of the date: the week
// runs Sunday to Saturday, or Monday to Sunday with the Monday-start flag
// (the week that holds the date).
un_date_time WeekStart(un_date_time date, bool mondayStart);
// 1 when done, 0 when the user cancelled printing (and, for the month, when
// a day's cell came out taller than its section: see the error record).
int FORMATWEEKLY(format_context* context, un_date_time start, un_date_time end);
int FORMATMONTHLY(format_context* context, un_date_time start, un_date_time end);
int FORMATOVERDUE(format_context* context, un_date_time date);
// The month grid of a page side (0 left, 1 right; the one page of a
// one-page month takes the side the renderer's header index gives): day
// names, grid lines and dotted writing lines; the last row's cells behind
// the third keep no lines when the layout has mini calendars for the side
// and noMiniCalendars is false.
void DrawMonthGrid(view_pass* pass, const layout_descriptor* layout, int side, bool noMiniCalendars);
// The lines DrawMonthGrid draws (style 0 solid, 2 dotted), for the renderer
// and for tests.
struct grid_line {
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0, style = 0;
};
std::vector<grid_line> MonthGridLines(const view_pass* pass, const layout_descriptor* layout, int side,
                                      bool noMiniCalendars);
// The library's error record: an unexpected failure of a formatter.
CVErrorInfo& CVReportErrorInfo();

// ---- page order on sheets ----

// The slots of a print mode (1 cut-and-stack, 2 its two-sided form, 3 fold,
// 4 fold two-sided, 5 sequential) for the given number of formatted pages, in
// the order they are laid out (sheet, row, column; all fronts, then all
// backs); page fields not yet copied. Empty for no pages or another mode.
std::vector<slot_record> LaySlots(int mode, int pages, int across, int down);
// The printing order of two slots: negative when a goes first.
int CompareSlotsForPrinting(const slot_record& a, const slot_record& b, int mode, const paper_handling& h,
                            int passes);

int FORMATDAILY(format_context* context, un_date_time start, un_date_time end);
// Moves the items of a block lying below the cut h (relative to the block's
// top) into fresh (a block of the next panel), items following one another
// from the base height; an item keeping fewer than two lines above the cut
// moves whole. Returns the new block's height.
int SplitBlockItems(view_pass* pass, const block_record& old, block_record* fresh, int h, int lineHeight);
// Draws an item of the day pages (appointments, hour rows) of a block placed
// on the current panel, from the item's bytes read from the page file.
void DrawDayItem(view_pass* pass, const block_record& block, const data_entry& item, const uint8_t* bytes,
                 size_t size);

} // namespace cvreport
