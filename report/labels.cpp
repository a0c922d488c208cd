// Mailing labels, rotary cards and envelopes: one item a panel (or a page),
// placed on the label sheet the host describes, with the questions asked
// when something did not fit.
#include "report/format.h"

#include "os/cverror.h"
#include "platform/kernel/kalert.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace cvreport {

namespace {

// One run's tallies, shared by the whole label path: FORMATLABELROTARY clears them before its
// section loop, FormatLabel and FindPosition add to them, and the questions after the loop read
// them. FormatEnvelope leaves them alone.
label_counters g_counters;
CVErrorInfo g_alertRecord; // the record the questions go through

const char* const kCaption = "Corvane Organizer";


// The lines of a list: a list never names more than its 16 pointers.
int AddLines(PARAGRAPH* p, const line_list& list) {
    int widest = 0;
    int n = std::min<int>(list.count, line_list::kMaxLines);
    // A line that is not Given goes in as an empty string. The widest result is what FormatLabel
    // tests against the panel; FormatEnvelope ignores it.
    for (int i = 0; i < n; ++i) widest = std::max(widest, p->AddLineToParagraph(Given(list.lines[i]) ? list.lines[i] : "", nullptr));
    return widest;
}

// The bar code of the record's postal code before the lines: control 5 with
// its gaps, then the pattern.
void AddBarCode(PARAGRAPH* p, const std::string& pattern, int16_t gapX, int16_t gapY) {
    // Each gap is stored low byte first, so a gap of 125 (0x007D) becomes the bytes 7D 00.
    uint8_t gaps[4] = {static_cast<uint8_t>(gapX & 0xFF), static_cast<uint8_t>((gapX >> 8) & 0xFF),
                       static_cast<uint8_t>(gapY & 0xFF), static_cast<uint8_t>((gapY >> 8) & 0xFF)};
    p->AddToParagraph(PARAGRAPH::kControl, PARAGRAPH::kBarCode, gaps);
    p->AddToParagraph(PARAGRAPH::kText, static_cast<unsigned>(pattern.size()), pattern.data());
}

// Writes one paragraph (or two) as the item of a page of its own: a new
// block serial, a block with the view pass's page number and a page record;
// the page number advances.
void WritePageItem(format_context* c, uint8_t kind, PARAGRAPH* first, PARAGRAPH* second) {
    view_pass* pass = c->pass;
    ++pass->blockSerial;
    c->height = 0;
    // The fit check is off only while this item is placed; the caller's setting is put back right
    // after.
    int16_t fit = c->fitCheck;
    c->fitCheck = 0;
    data_entry item;
    PlaceParagraph(c, first, kind, 0, &item);
    c->fitCheck = fit;
    // The second paragraph is written straight after the first into the same item, the order in
    // which DrawEnvelope extracts them. The item's bottom must cover the taller of the two, so
    // this comes before StoreItem.
    if (second) {
        second->WriteParagraph(pass, &item);
        item.bottom = std::max<int32_t>(item.bottom, static_cast<int32_t>(second->Height()));
    }
    StoreItem(c, item);
    block_record b;
    b.page = static_cast<uint16_t>(pass->pageNumber);
    b.section = static_cast<uint16_t>(c->section->index);
    b.blockKey = BlockKey(c, c->section);
    b.right = pass->form.panelWidth;
    b.bottom = pass->form.panelHeight;
    b.date = c->date;
    b.serial = static_cast<uint16_t>(pass->blockSerial);
    uint8_t bytes[block_record::kSize];
    b.Pack(bytes);
    pass->blocks.Insert(-1, bytes);
    SETPAGEDATA(pass, pass->pages.Count(), pass->layout ? pass->layout->id : 0, pass->pageNumber, 1);
    // Advanced last, because the block and page records above both need this item's own number.
    // FindPosition derives the next panel from the new value.
    ++pass->pageNumber;
    // Each item has its block: the section keeps none of its own.
    c->height = pass->layout ? pass->layout->baseHeight : 0;
}

// Sheets with more than one panel down: positions whose label would lie
// outside the printer's printable area get an empty label. When a whole
// round of positions has none that is usable, the label takes the next one
// and counts as not fitting.
bool FindPosition(format_context* c, long height) {
    view_pass* pass = c->pass;
    const paper_form& f = pass->form;
    int across = std::max<int>(1, f.across), down = std::max<int>(1, f.down);
    if (down <= 1) return true;
    gdi::RECT area = output::PrintableArea();
    gdi::POINT dpi = output::Resolution();
    // Guards the divisions by the resolution below; without one, the position is accepted
    // unchecked.
    if (dpi.y <= 0) return true;
    long areaTop = static_cast<long>(area.top) * 1000 / dpi.y, areaBottom = static_cast<long>(area.bottom) * 1000 / dpi.y;
    int gapY = output::PanelGaps().cy;
    // At most one full round of the sheet is tried. Each unusable position gets a blank item, and
    // WritePageItem advances the page number, so the next pass looks at the next panel. The blanks
    // of a failed round stay written and counted.
    for (int tried = 0; tried < across * down; ++tried) {
        // Panels run across first, then down, from page number 1: with 2 across and 3 down, page 4
        // is panel 3, in row 1.
        int panel = (pass->pageNumber - 1) % (across * down);
        int row = panel / across;
        // The top of the text, not of the panel: height 5000, gap 0, offset 1000 and margin 212
        // put row 1 at 6212.
        long top = static_cast<long>(f.panelHeight + gapY) * row + f.topOffset + f.topMargin;
        bool above = top < areaTop, below = top + height > areaBottom;
        if (!above && !below) return true;
        // A position that fails at both ends counts once, as a top one.
        ++(above ? g_counters.skippedTop : g_counters.skippedBottom);
        PARAGRAPH empty(&pass->bold, &pass->normal, pass->unit);
        WritePageItem(c, kRenderLabel, &empty, nullptr);
    }
    return false;
}

// Asks a question; true when the user answers Yes.
bool Ask(const std::string& text) {
    CVErrorMgr alerts;
    // A result of 0 is what counts as Yes here.
    return alerts.AlertUserNow(&g_alertRecord, text.c_str(), kCaption, kernel::kMbYesNo | kernel::kMbIconQuestion) == 0;
}

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
    // Longer text is cut to 511 characters, so each formatted part of a question must stay below
    // that.
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

} // namespace

const label_counters& LabelCounters() { return g_counters; }

// Builds one label or card, measures it, finds it a panel and writes it. Text that does not fit is
// still written, only counted. Cards add their phone numbers after the address; strnlen keeps a
// number that fills its field from being read past the end.
uint32_t FormatLabel(format_context* c, const entry_record* e, bool card) {
    view_pass* pass = c->pass;
    const paper_form& f = pass->form;
    // Stands in for an entry without a people record, which therefore still takes a panel.
    const people_record none;
    const people_record* pr = e->people ? e->people : &none;
    // Kept with the tallies because FORMATLABELROTARY picks its wording from it after the loop.
    g_counters.cards = card;
    PARAGRAPH p(&pass->bold, &pass->normal, pass->unit);
    p.SetFormattingOptions(-2, 0, f.panelWidth);
    p.AddToParagraph(PARAGRAPH::kControl, PARAGRAPH::kFont1, nullptr);
    int16_t gapY = 0;
    std::string pattern;
    if (!card && OptionWord(pass, options_block::kPostnet) && PostnetPattern(pr->postal, &pattern)) {
        // The gaps only top up a small margin, to 125 at the left and 40 at the top: a left margin
        // of 100 gives a gap of 25, one of 240 gives 0.
        int16_t gapX = static_cast<int16_t>(f.leftMargin < 125 ? 125 - f.leftMargin : 0);
        gapY = static_cast<int16_t>(f.topMargin < 40 ? 40 - f.topMargin : 0);
        int width = output::BarCodeWidth(static_cast<int>(pattern.size()));
        // With panel width 2380, margins 240 and 112 and no gap, a bar code up to 2028 wide goes
        // in. A wider one is left out and counted, and the address is still printed.
        if (f.panelWidth - f.rightMargin < f.leftMargin + gapX + width) ++g_counters.barCodesNotFitting;
        else AddBarCode(&p, pattern, gapX, gapY);
    }
    int widest = AddLines(&p, pr->mailing);
    if (card)
        for (const auto& phone : pr->phones)
            if (phone[0])
                widest = std::max(widest, p.AddLineToParagraph(std::string(phone, strnlen(phone, sizeof phone)).c_str(), nullptr));
    long height = p.Height();
    // The bar code's width is not part of widest; it had its own test above.
    bool fits = height + f.topMargin + gapY <= f.panelHeight - f.bottomMargin &&
                widest + f.leftMargin <= f.panelWidth - f.rightMargin;
    // Must come before the label is written, since it can move the page number past unusable
    // panels. A label that fails both tests is counted once.
    if (!FindPosition(c, height)) fits = false;
    if (!fits) ++g_counters.notFitting;
    WritePageItem(c, kRenderLabel, &p, nullptr);
    return 1;
}

uint32_t FormatEnvelope(format_context* c, const entry_record* e) {
    view_pass* pass = c->pass;
    const people_record none;
    const people_record* pr = e->people ? e->people : &none;
    PARAGRAPH back(&pass->bold, &pass->normal, pass->unit), to(&pass->bold, &pass->normal, pass->unit);
    for (PARAGRAPH* p : {&back, &to}) {
        p->SetFormattingOptions(-2, 0, pass->form.width);
        p->AddToParagraph(PARAGRAPH::kControl, PARAGRAPH::kFont1, nullptr);
    }
    AddLines(&back, pr->returnAddress);
    std::string pattern;
    if (OptionWord(pass, options_block::kPostnet) && PostnetPattern(pr->postal, &pattern)) AddBarCode(&to, pattern, 0, 0);
    AddLines(&to, pr->mailing);
    // The return address goes first and the mailing address second; DrawEnvelope relies on this
    // order.
    WritePageItem(c, kRenderEnvelope, &back, &to);
    return 1;
}

// Returns 0 when the user cancelled, else 1, also when there is no layout to run.
int FORMATENVELOPE(format_context* c) {
    if (!c || !c->pass || !c->pass->layout) return 1;
    c->fitCheck = 0;
    SectionLoop(c, c->pass->layout->mains, c->pass->layout->mainCount, false);
    return PRDIDUSERCANCEL() ? 0 : 1;
}

// Returns 0 when cancelled, 2 when the user wants to change the settings, else 1. The first Yes
// ends the questions, so later ones are not asked.
int FORMATLABELROTARY(format_context* c) {
    if (!c || !c->pass || !c->pass->layout) return 1;
    // Cleared before the loop, or the counts of an earlier run would be asked about again.
    g_counters = label_counters();
    c->fitCheck = 0;
    SectionLoop(c, c->pass->layout->mains, c->pass->layout->mainCount, false);
    if (PRDIDUSERCANCEL()) return 0;
    const label_counters& k = g_counters;
    const char* what = k.cards ? "rotary card" : "label";
    if (k.notFitting &&
        Ask(Printf("All information would not fit on %d %s%s. Changing the margins and/or font size may allow %s to "
                   "fit. Do you want to change the settings?",
                   k.notFitting, what, k.notFitting < 2 ? "" : "s", k.notFitting < 2 ? "it" : "them")))
        return 2;
    if (k.skippedTop || k.skippedBottom) {
        // Built in pieces, since either end may have no skips: 1 at the top and 2 at the bottom
        // read "1 label at the top and 2 labels at the bottom could not be used."
        std::string q;
        if (k.skippedTop) q += Printf("%d %s%s at the top ", k.skippedTop, what, k.skippedTop < 2 ? "" : "s");
        if (k.skippedTop && k.skippedBottom) q += "and ";
        if (k.skippedBottom) q += Printf("%d %s%s at the bottom ", k.skippedBottom, what, k.skippedBottom < 2 ? "" : "s");
        q += Printf("could not be used. Changing the top margin and/or font size may allow %s to be used. ",
                    k.skippedTop + k.skippedBottom < 2 ? "it" : "them");
        q += "Do you want to change the settings?";
        if (Ask(q)) return 2;
    }
    if (k.barCodesNotFitting &&
        Ask(Printf("A POSTNET barcode would not fit on %d label%s. Changing the margins may allow %s to fit. Do you "
                   "want to change the settings?",
                   k.barCodesNotFitting, k.barCodesNotFitting < 2 ? "" : "s", k.barCodesNotFitting < 2 ? "it" : "them")))
        return 2;
    return 1;
}

void DrawEnvelope(view_pass* pass, const data_entry& item, const uint8_t* bytes, size_t size) {
    if (!pass || !bytes || item.renderKind != kRenderEnvelope) return;
    const uint8_t* end = bytes + size;
    PARAGRAPH back(&pass->bold, &pass->normal, pass->unit), to(&pass->bold, &pass->normal, pass->unit);
    const uint8_t* at = back.ExtractParagraph(bytes, end);
    // Nothing is drawn unless both paragraphs can be extracted.
    if (!at || !to.ExtractParagraph(at, end)) return;
    long length = pass->form.length, width = pass->form.width;
    long rh = back.Height(), mh = to.Height();
    gdi::RECT r{250, 250, static_cast<int>(width), static_cast<int>(length)};
    back.PrintParagraph(0, &r, 0, 0);
    // Centres the mailing address in the space left below the return address: length 4125 with
    // heights 700 and 500 leaves 2675, so y is 1337 + 500 = 1837. When the two do not fit with the
    // 250 inset, the address is set against the bottom edge instead.
    long y = length >= mh + rh + 250 ? (length - mh - rh - 250) / 2 + rh : length - mh;
    // An address nearly as tall as the envelope would otherwise start above the 250 inset, or even
    // at a negative y.
    y = std::max<long>(y, 250);
    // Starts 1000 left of the middle and runs to the right edge: a width of 9500 gives a left of
    // 3750.
    gdi::RECT m{static_cast<int>(width / 2 - 1000), static_cast<int>(y), static_cast<int>(width), static_cast<int>(length)};
    to.PrintParagraph(0, &m, 0, 0);
}

} // namespace cvreport
