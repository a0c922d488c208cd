// The page renderer: draws one panel of a sheet from what the formatters left
// in the view pass (the page's blocks and their items), with the decorations
// that belong to the sections (titles, shading, ruled lines, dividers, diary
// numbers), the page headers and mini calendars, and in the preview the page
// furniture (holes, panel, label and card outlines). The same code draws on
// the printer and on a preview context. Free-form pages drawn by the host
// are played back from their drawing records.
#pragma once
#include "report/cvreport.h"
#include "report/format.h"
#include "report/paper.h" // the hole table
#include "report/placement.h" // PageAreaBottom

#include <cstdint>

namespace cvreport {

// A sheet position as the slot store holds it (eleven words), with the words
// the renderer reads.
struct panel_slot {
    uint16_t pageIndex = 0; // 1-based index into the page store
    uint16_t sheet = 0;
    uint16_t side = 1; // 1 front, 0 back
    uint16_t row = 0, column = 0;
    uint16_t group = 0, layout = 0, kind = 0;
    un_date_time date;
    uint16_t page = 0; // the blocks with this page number are drawn here; 0 draws none
    static constexpr int kSize = 22;
    void Pack(uint8_t* out) const;
    static panel_slot Unpack(const uint8_t* in);
};

// Draws the page of the slot on panel (row, column) of the current sheet.
void RenderPanel(view_pass* pass, const panel_slot& slot, int row, int column);
// The preview's holes and outlines of the slot's page (drawn by RenderPanel
// when the report settings' preview switch is on).
void PageFurniture(view_pass* pass, const panel_slot& slot);

// Shaded holes of the form; the picture code (0 to 7) says on which edge they
// lie: 1 and 3 the right edge, 4 and 6 the bottom, 5 and 7 the top, the
// others the left edge.
void DrawHoles(const paper_form* form, int pictureCode);
// The panel's outline as a dotted line (width and height exchanged with swap
// or for the turned pictures 4 to 7).
void PanelOutline(const paper_form* form, bool swap, int pictureCode);

// The first block at or after *position whose serial is the view pass's
// current block serial; *position is left on it. False at the end.
bool NextBlockOfSerial(view_pass* pass, int32_t* position, block_record* out);

// The drawing list of a free-form page (render kind 12): lines, texts, font
// and alignment changes, bounded by the bytes given.
void PlayDrawingList(view_pass* pass, const uint8_t* bytes, size_t size);

// Drawing records of free-form pages.
constexpr int16_t kDrawLine = 1, kDrawText = 2, kDrawFont = 3, kDrawAlign = 4;
constexpr uint8_t kRenderFreeForm = 12;

// ---- free-form pages ----

// Opens a free-form page: a new item of render kind 12 for the layout's
// first main section, its bytes following from the page file's end. Null
// when memory runs out or the context has no view pass or layout.
data_entry* STARTAPAGE(format_context* context);
// Stores the page's item, its block and its page record, and frees the item;
// 1 when the page record was stored.
int COMPLETEAPAGE(format_context* context, data_entry* entry);
// The view pass's normal font for kind 1, its bold font for kind 2, else null.
FONT* GETFONT(view_pass* pass, int kind);
// The printer's device context, for measuring text.
gdi::HDC GETDCFROMVIEW();
// The sheet size of the form is to be taken from the printer.
void MAKEFORMX(paper_form* form);

} // namespace cvreport
