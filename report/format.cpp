// The section loop, item dispatch and the day report.
#include "report/format.h"

#include "report/header.h"

#include "db/entries/format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace cvreport {

namespace {

// The hour grid of the appointment section being formatted.
struct HourGrid {
    bool on = false;
    // emitted is the last hour that has its row; it starts at first - 1.
    int first = 0, last = 0, emitted = 0;
    // position is the top of the row not yet written, hourHeight the least height a row gets.
    long position = 0, hourHeight = 0;
};
// Shared by the functions below for one section at a time. SectionProcedure sets it up before the
// fill and CloseGrid switches it off after.
HourGrid g_grid;
int g_diaryLine = 1; // the next diary line number of the diary section being formatted

// Appends a new item of the context's section; its bytes follow from the
// page file's current end.
data_entry NewItem(format_context* c, uint8_t kind, long top, long bottom, int16_t left, int16_t right) {
    data_entry e;
    e.section = static_cast<uint16_t>(c->section->index);
    e.blockKey = BlockKey(c, c->section);
    e.renderKind = kind;
    e.left = left;
    e.right = right;
    e.top = static_cast<int32_t>(top);
    e.bottom = static_cast<int32_t>(bottom);
    std::fseek(c->pass->pageFile, 0, SEEK_END);
    e.offset = static_cast<int32_t>(std::ftell(c->pass->pageFile));
    e.serial = static_cast<uint16_t>(c->pass->blockSerial);
    return e;
}

// Stores an hour as a signed 16-bit value, low byte first, as DrawDayItem reads it. The bytes are
// added before the item is stored, because StoreItem packs the item as it stands.
void EmitHourRow(format_context* c, int hour, long top, long bottom) {
    const section_element* s = c->section;
    data_entry e = NewItem(c, kRenderHourRow, top, bottom, s->Left(), s->spans[3]);
    int16_t h = static_cast<int16_t>(hour);
    uint8_t bytes[2] = {static_cast<uint8_t>(h & 0xFF), static_cast<uint8_t>((h >> 8) & 0xFF)};
    ADDBYTES(c->pass, &e, bytes, 2);
    StoreItem(c, e);
}

// Writes the rows still due before the given hour, up to the last hour of the grid. With first 8
// and nothing written yet, hour 10 writes rows 8 and 9 and leaves row 10 open for its
// appointments.
void RowsBefore(format_context* c, int hour) {
    while (g_grid.on && g_grid.emitted + 1 <= g_grid.last && g_grid.emitted + 1 < hour) {
        int h = g_grid.emitted + 1;
        // A row is at least hourHeight high but grows to cover the appointments placed since its
        // top.
        c->height = static_cast<int32_t>(std::max<long>(c->height, g_grid.position + g_grid.hourHeight));
        EmitHourRow(c, h, g_grid.position, c->height);
        g_grid.position = c->height;
        g_grid.emitted = h;
    }
}

// Writes all rows up to the last hour. Appointments reaching below the last row get one more row
// with hour -1, which is drawn without a label.
void CloseGrid(format_context* c) {
    if (!g_grid.on) return;
    RowsBefore(c, g_grid.last + 1);
    if (c->height != g_grid.position) EmitHourRow(c, -1, g_grid.position, c->height);
    g_grid.on = false;
}

// An appointment: the entry paragraph in the second span, placed at the
// context height; kinds 5, 6 and 7 add the start hour, kind 7 the date when
// its third span is not empty. Kind 4 is in the hour grid.
uint32_t Appointment(format_context* c, const entry_record* e, int kind) {
    const section_element* s = c->section;
    view_pass* pass = c->pass;
    bool grid = kind == 4 && g_grid.on;
    // An entry without a time counts as hour -1, so it falls before the first hour of any grid.
    int startHour = e->start.Minute() == un_date_time::kNoTime ? -1 : static_cast<int>(e->start.Minute() / 60);
    if (grid) RowsBefore(c, startHour < 0 ? g_grid.first : startHour);
    char* time = nullptr;
    // Each branch allocates the text, so it is freed once the paragraph has been built.
    if (kind == 6 && e->start.DatePart() < c->date.DatePart()) {
        time = StartDateText(c->database, e->start); // begun on an earlier day
    } else if (kind == 6 || kind == 7) {
        char t[16];
        TimeText(e->start, t, sizeof t);
        time = CVSTRDUP(t);
    } else {
        time = TimeRangeText(c->database, e->start, e->end, false);
    }
    PARAGRAPH p(&pass->bold, &pass->normal, pass->unit);
    if (kind == 6 && e->type == kEntryPhoneCall) PhoneCallParagraph(&p, pass, s, 1, time, e);
    else EntryParagraph(&p, pass, s, 1, time, e);
    CVFREE(time);
    data_entry item;
    // A paragraph refused for lack of room returns 0 before any item is stored.
    if (!PlaceParagraph(c, &p, kRenderAppointment, 0, &item)) return 0;
    if (!grid) {
        uint16_t hour = static_cast<uint16_t>(startHour < 0 ? 0 : startHour);
        uint8_t b[2] = {static_cast<uint8_t>(hour & 0xFF), static_cast<uint8_t>(hour >> 8)};
        ADDBYTES(pass, &item, b, 2);
    }
    if (kind == 7 && SpanWidth(s, 2) > 0) ShortDate(pass, &item, e->start);
    StoreItem(c, item);
    // Entries before the first hour stand above the grid, so the first row has to start below
    // them.
    if (grid && startHour < g_grid.first) g_grid.position = c->height;
    return 1;
}

// Puts the same result in the low and the high 16 bits: 1 becomes 0x00010001.
uint32_t Both(uint32_t v) { return v | (v << 16); }

} // namespace

// Blocks and items both get their key here, which is how they are matched later. Id 2, panel 1 and
// layout id 25 give 2000 + 20 + 5 = 2025. Continuation takes the key apart again, so the two must
// change together.
uint16_t BlockKey(const format_context* c, const section_element* s) {
    int layoutId = c->pass->layout ? c->pass->layout->id : 0;
    // A month cell's items belong to its block whatever the host asks it for.
    int id = s->kind == 6 ? 2 : s->id;
    return static_cast<uint16_t>(id * 1000 + c->panel * 20 + layoutId % 20);
}

// Hands out the current number and then advances; SectionProcedure sets it back to 1 for a section
// with id 4.
int TakeDiaryLine() { return g_diaryLine++; }

// Starts the item at the context height and moves that height below it. On success the caller
// still has to call StoreItem, after adding further bytes.
bool PlaceParagraph(format_context* c, PARAGRAPH* p, uint8_t kind, long minHeight, data_entry* item) {
    const section_element* s = c->section;
    long top = c->height, bottom = top + std::max(p->Height(), minHeight);
    // The test comes before anything is written, so a refusal leaves the height, the page file and
    // *item unchanged.
    if (c->fitCheck && bottom > s->height) return false;
    *item = NewItem(c, kind, top, bottom, s->Left(), s->Right());
    p->WriteParagraph(c->pass, item);
    c->height = static_cast<int32_t>(bottom);
    return true;
}

void StoreItem(format_context* c, const data_entry& e) {
    uint8_t b[data_entry::kSize];
    e.Pack(b);
    c->pass->items.Insert(-1, b);
}

// Sends an entry to the formatter for the current section's kind. Missing arguments and unhandled
// kinds give the same result as a placed entry, while 0 from Appointment means it did not fit.
uint32_t FORMATITEM(format_context* c, const entry_record* e) {
    if (!c || !e || !c->pass || !c->section) return Both(1);
    switch (c->section->kind) {
    case 4:
    case 5:
    case 6:
    case 7: return Both(Appointment(c, e, c->section->kind));
    case 8: return Both(FormatDiary(c, e));
    case 10: return Both(FormatExpense(c, e));
    case 12: return Both(FormatTask(c, e, false));
    case 13: return Both(FormatTask(c, e, true));
    case 1: return Both(FormatLabel(c, e, false));
    case 2: return Both(FormatLabel(c, e, true));
    case 9: return Both(FormatEnvelope(c, e));
    case 3:
    case 11: return Both(FormatAddress(c, e));
    default: return Both(1); // kinds whose formatters are not here yet, and kind 0
    }
}

// A section at a column top starts lower by the top band. SectionProcedure compares against this
// same value to tell whether anything was placed.
int StartingHeight(const format_context* c, const section_element* s) {
    const layout_descriptor* l = c->pass->layout;
    int h = l->baseHeight;
    if (IsColumnTop(l, s->top)) h += l->topBand;
    return h;
}

// Runs one section from start to finish and returns its block's index, or -1 for an empty section
// that is not kept. Panel and section are set first because BlockKey and FORMATITEM read them from
// the context.
int32_t SectionProcedure(format_context* c, const section_element* s, bool keepEmpty) {
    view_pass* pass = c->pass;
    c->panel = 0;
    c->section = s;
    block_record b;
    b.section = static_cast<uint16_t>(s->index);
    b.blockKey = BlockKey(c, s);
    b.date = c->date;
    b.serial = static_cast<uint16_t>(pass->blockSerial);
    const int32_t start = StartingHeight(c, s);
    c->height = start;
    g_grid.on = false;
    if (s->id == 2 && s->spans[0] != s->spans[1]) {
        const report_settings* rs = pass->settings;
        g_grid.on = true;
        // The first hour is rounded up and the last one down, so 7:30 to 17:30 gives hours 8 to
        // 17.
        g_grid.first = (rs->firstMinute + 59) / 60;
        g_grid.last = rs->lastMinute / 60;
        g_grid.emitted = g_grid.first - 1;
        g_grid.position = c->height;
        g_grid.hourHeight = static_cast<long>(pass->layout->linesPerHour) * pass->unit;
    }
    if (s->id == 4) g_diaryLine = 1;
    if (c->fill) c->fill(c, nullptr, nullptr);
    // Closing the grid can still add rows and height, so it has to come before the test for an
    // empty section.
    CloseGrid(c);
    // Empty: still at its starting height (a section at a column top starts
    // below the top band).
    if (!keepEmpty && c->height == start) return -1;
    b.bottom = c->height;
    uint8_t bytes[block_record::kSize];
    b.Pack(bytes);
    return pass->blocks.Insert(-1, bytes);
}

// Returns the number of sections run, including those that left no block.
int SectionLoop(format_context* c, const section_element* sections, int count, bool keepEmpty) {
    int n = 0;
    for (int i = 0; i < count; ++i, ++n) SectionProcedure(c, &sections[i], keepEmpty);
    return n;
}

// An entry ending on another day gives two dates, such as 3/5/24-3/7/24, even with startOnly set.
// Otherwise it gives times, with the start alone if there is no end. The caller frees the result.
char* TimeRangeText(void*, un_date_time start, un_date_time end, bool startOnly) {
    if (end.value && start.DatePart() != end.DatePart()) {
        char a[20], b[20];
        std::snprintf(a, sizeof a, "%u/%u/%02u", start.Month(), start.Day(), start.Year() % 100);
        std::snprintf(b, sizeof b, "%u/%u/%02u", end.Month(), end.Day(), end.Year() % 100);
        return COPYSTRINGS(a, "-", b, nullptr);
    }
    char a[16], b[16];
    TimeText(start, a, sizeof a);
    if (startOnly || end.value == 0) return CVSTRDUP(a);
    TimeText(end, b, sizeof b);
    return COPYSTRINGS(a, "-", b, nullptr);
}

char* StartDateText(void* database, un_date_time start) {
    char date[18] = "";
    FormatDate(static_cast<NBDatabase*>(database), start, date, 17, eDateNoWeekday);
    ShrinkDateStr(date);
    return CVSTRDUP(date);
}

// Joins the two parts as "9:00 (Room 4)  ", the two trailing spaces keeping the heading apart from
// the text after it. Even an empty heading is allocated, so callers can free the result in every
// case.
char* HeadingText(const char* time, const char* other) {
    bool t = time && *time, o = other && *other;
    if (!t && !o) return CVSTRDUP("");
    return COPYSTRINGS(t ? time : "", t && o ? " " : "", o ? "(" : "", o ? other : "", o ? ")" : "", "  ", nullptr);
}

void EntryParagraph(PARAGRAPH* p, view_pass* pass, const section_element* s, int span, const char* time,
                    const entry_record* e) {
    // Span n uses spans[2n] and spans[2n + 1], less the line offset on both sides. DrawDayItem
    // insets its rectangle the same way; the two must agree or lines would be wrapped for another
    // width than they are drawn in.
    int w = s->spans[2 * span + 1] - s->spans[2 * span] - 2 * pass->lineOffset;
    p->SetFormattingOptions(pass->maxLines, 1, w);
    char* heading = HeadingText(time, e->second);
    p->AddToParagraph(PARAGRAPH::kControl, PARAGRAPH::kFont2, nullptr);
    if (*heading) p->FormatText(heading, nullptr);
    p->AddToParagraph(PARAGRAPH::kControl, PARAGRAPH::kFont1, nullptr);
    char* text = CVSTRDUP(e->text);
    if (*text) p->FormatText(text, nullptr);
    p->LineBreak();
    CVFREE(text);
    CVFREE(heading);
}

// Stores the terminating zero as well, so 3/5/24 takes 7 bytes.
void ShortDate(view_pass* pass, data_entry* item, un_date_time d) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%u/%u/%02u", d.Month(), d.Day(), d.Year() % 100);
    ADDBYTES(pass, item, buf, static_cast<unsigned>(n + 1));
}

} // namespace cvreport
