// The section loop and item dispatch: the format context the host builds for
// a FORMAT* call, FORMATITEM, the section procedure, the entry texts several
// formatters share, and the day report with its appointment grid.
#pragma once
#include "report/cvreport.h"
#include "report/paragraph.h"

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
};

// Render kinds of the items.
constexpr uint8_t kRenderAppointment = 1, kRenderHourRow = 8;

// 1 placed, 0 refused, in both halves.
uint32_t FORMATITEM(format_context* context, const entry_record* entry);
int SectionLoop(format_context* context, const section_element* sections, int count, bool keepEmpty);
int32_t SectionProcedure(format_context* context, const section_element* section, bool keepEmpty);
int StartingHeight(const format_context* context, const section_element* section);
// Allocated with CVMALLOC.
char* TimeRangeText(void* database, un_date_time start, un_date_time end, bool startOnly);
char* HeadingText(const char* time, const char* other);
void EntryParagraph(PARAGRAPH* p, view_pass* pass, const section_element* section, int span, const char* time,
                    const entry_record* entry);
void ShortDate(view_pass* pass, data_entry* item, un_date_time date);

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
