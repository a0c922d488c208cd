// The view pass: one report run, its page file and its three stores; the
// host's callbacks, the allocator and the small utilities.
#include "report/cvreport.h"

#include "platform/kernel/kfile.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

namespace cvreport {

namespace {
// One table for the whole process, replaced as a unit. A member may be empty, so a caller tests it
// before calling, as FORMATWEEKLY does with progress.
callbacks g_callbacks;
} // namespace

// The table is copied, so the host's struct need not outlive the call. Null puts back the default
// table.
void SETCALLBACKS(const callbacks* cb) { g_callbacks = cb ? *cb : callbacks{}; }
const callbacks& Callbacks() { return g_callbacks; }

// A request for zero bytes takes one, so a null result means only that memory ran out.
void* CVMALLOC(size_t n) { return std::malloc(n ? n : 1); }
void CVFREE(void* p) { std::free(p); }
// On failure the old block stays valid and still belongs to the caller, who must not overwrite the
// only pointer to it with the null result.
void* CVREALLOC(void* p, size_t n) { return std::realloc(p, n ? n : 1); }
// Null is copied as an empty string. The caller owns the copy and releases it with CVFREE.
char* CVSTRDUP(const char* s) {
    if (!s) s = "";
    size_t n = std::strlen(s);
    auto* out = static_cast<char*>(CVMALLOC(n + 1));
    if (out) std::memcpy(out, s, n + 1);
    return out;
}

namespace {
// Walks the strings twice, first to measure and then to copy. The list must end with a null const
// char*; a null first leaves just the head, or an empty string without one.
char* Concat(const char* head, const char* first, va_list ap) {
    size_t total = head ? std::strlen(head) : 0;
    va_list count;
    // A va_list can be walked only once, so the measuring runs on a copy and ap stays fresh for
    // the copying.
    va_copy(count, ap);
    for (const char* s = first; s; s = va_arg(count, const char*)) total += std::strlen(s);
    va_end(count);
    auto* out = static_cast<char*>(CVMALLOC(total + 1));
    if (!out) return nullptr;
    size_t at = 0;
    if (head) {
        std::memcpy(out, head, std::strlen(head));
        at = std::strlen(head);
    }
    for (const char* s = first; s; s = va_arg(ap, const char*)) {
        size_t n = std::strlen(s);
        std::memcpy(out + at, s, n);
        at += n;
    }
    out[at] = 0;
    return out;
}
} // namespace

char* COPYSTRINGS(const char* first, ...) {
    va_list ap;
    va_start(ap, first);
    char* out = Concat(nullptr, first, ap);
    va_end(ap);
    return out;
}

// Takes over old: on success it is freed and only the result may be used; without memory old comes
// back unchanged. As old is freed after the copying, the added strings may point into it.
char* AppendStrings(char* old, const char* first, ...) {
    va_list ap;
    va_start(ap, first);
    char* out = Concat(old, first, ap);
    va_end(ap);
    if (!out) return old;
    CVFREE(old);
    return out;
}

void* GETPAGESETUP(void* x) { return x; }

int WIDTHOFTEXT(const char* text, int length) {
    if (!text) return 0;
    if (length < 0) length = static_cast<int>(std::strlen(text));
    return output::TextExtent(text, length).cx;
}

// A slot out of range gives null, which AlignedText takes as nothing to draw, so the result can be
// passed straight on.
FONT* FontOfSlot(view_pass* pass, int slot) {
    if (!pass || !pass->fonts || slot < 0 || slot >= pass->fontCount) return nullptr;
    return &pass->fonts[slot];
}

void AlignedText(int left, int right, int y, const char* text, const FONT* font, int hAlign, int vAlign) {
    if (!font || !text) return;
    PRSETFONT(font);
    output::SetTextAlign(hAlign, vAlign);
    // The anchor has to match the alignment just set: the right edge for 1, the middle for 2, else
    // the left edge. Between 100 and 301 the middle is 200.
    int x = hAlign == 1 ? right : hAlign == 2 ? left + (right - left) / 2 : left;
    output::Text(x, y, text, -1);
}

// Overwrites the record at index or inserts a new one. The group and start date are taken from the
// pass as it stands, so blockSerial and startDate must be set before the call.
void SETPAGEDATA(view_pass* pass, int index, int layoutId, int pageNumber, int pageKind) {
    if (!pass || index < 0) return;
    page_record p;
    p.index = static_cast<uint16_t>(index);
    p.group = static_cast<uint16_t>(pass->blockSerial);
    p.layout = static_cast<uint16_t>(layoutId);
    p.kind = static_cast<uint16_t>(pageKind);
    p.start = pass->startDate;
    p.number = static_cast<uint16_t>(pageNumber);
    uint8_t bytes[page_record::kSize];
    p.Pack(bytes);
    if (index < pass->pages.Count()) pass->pages.Put(index, bytes);
    else pass->pages.Insert(index, bytes);
}

void ADDBYTES(view_pass* pass, data_entry* item, const void* bytes, unsigned n) {
    if (!pass || !item || !bytes || n == 0 || !pass->pageFile) return;
    // The item's count is 16 bits: bytes that would pass it are not written.
    if (item->bytes + static_cast<unsigned long>(n) > 0xFFFF) return;
    if (std::fwrite(bytes, 1, n, pass->pageFile) != n) return;
    item->bytes = static_cast<uint16_t>(item->bytes + n);
}

namespace {

// The id is a base for the report type plus the paper form f: type 0 with f = 3 gives 23, or 43 on
// one page. Types 5 to 7 ignore f. The id may have no layout, which STARTVIEWPASS checks.
int LayoutIdFor(int type, int f, const options_block& o) {
    bool onePage = o.Word(options_block::kOnePage) == 1;
    switch (type) {
    case 0: return onePage ? 40 + f : 20 + f;
    case 1: return 60 + f;
    case 2: return onePage ? 280 + f : 80 + f;
    case 3: return 140 + f;
    case 4: return 160 + f;
    case 5: return 230;
    case 6: return 190;
    case 7: return 250;
    default: return 260 + f;
    }
}

// Also takes a half-built pass, as STARTVIEWPASS calls it from its failure paths. It does not
// release the printer; once that is set up, the caller does so first.
void FreePass(view_pass* pass) {
    if (!pass) return;
    pass->items.Empty();
    pass->blocks.Empty();
    pass->pages.Empty();
    pass->slots.Empty();
    // Closed before the deletion below, because some systems refuse to delete an open file.
    if (pass->pageFile) std::fclose(pass->pageFile);
    if (pass->pageFileName) {
        kernel::FileDelete(pass->pageFileName);
        CVFREE(pass->pageFileName);
    }
    delete[] pass->fonts;
    FreeLayout(pass->layout);
    delete pass;
}

} // namespace

// Returns null on failure, after undoing the steps already taken. The pass keeps the settings
// pointer, so the settings must outlive it.
view_pass* STARTVIEWPASS(print_request* view, const report_settings* settings) {
    if (!view || !settings || !settings->options) return nullptr;
    const options_block& o = *settings->options;
    auto* pass = new (std::nothrow) view_pass();
    if (!pass) return nullptr;
    pass->items.Init(data_entry::kSize);
    pass->blocks.Init(block_record::kSize);
    pass->pages.Init(page_record::kSize);
    pass->slots.Init(slot_record::kSize);
    pass->settings = settings;
    int f = o.Word(options_block::kPaperForm);
    const layout_descriptor* layout = LayoutById(LayoutIdFor(settings->reportType, f, o));
    if (!layout || !layout->form) {
        delete pass;
        return nullptr;
    }
    pass->layout = layout;
    std::string path;
    if (kernel::MakeTempFile("cvo", &path) != kernel::rt::kOk) {
        FreePass(pass);
        return nullptr;
    }
    pass->pageFileName = static_cast<char*>(CVMALLOC(516));
    if (!pass->pageFileName) {
        // The pass does not hold the file name yet, so FreePass could not delete the temporary
        // file.
        kernel::FileDelete(path);
        FreePass(pass);
        return nullptr;
    }
    std::memset(pass->pageFileName, 0, 516);
    std::strncpy(pass->pageFileName, path.c_str(), 515);
    pass->pageFile = std::fopen(path.c_str(), "w+b");
    if (!pass->pageFile) {
        FreePass(pass);
        return nullptr;
    }
    // A copy, so that turning the form leaves the layout's own form as it was.
    pass->form = *layout->form;
    if (settings->turn) TurnPaperForm(&pass->form);
    bool twoSided = o.Word(options_block::kTwoSided) != 0;
    // Even modes are two-sided: 2 for form mode 0 and 4 for form mode 1. Another form mode gives
    // 5, which is sent to the printer as one-sided.
    if (pass->form.mode == 1) pass->printMode = twoSided ? 4 : 3;
    else if (pass->form.mode == 0) pass->printMode = twoSided ? 2 : 1;
    else pass->printMode = 5;
    pass->lineOffset = layout->lineOffset;
    pass->normal = settings->normal;
    pass->bold = settings->bold;
    if (pass->normal.height == 0) pass->normal.height = layout->baseUnit;
    if (pass->bold.height == 0) pass->bold.height = layout->baseUnit;
    // One setting decides both the sheet order and the passes: the print mode.
    view->paperForm = pass;
    print_request rq = *view;
    rq.twoSided = (pass->printMode == 2 || pass->printMode == 4) ? 1 : 0;
    if (!output::SetUpPrinter(&rq)) {
        FreePass(pass);
        return nullptr;
    }
    PRSETFONT(&pass->normal);
    gdi::TEXTMETRIC tm;
    int ch = 0;
    if (gdi::GetTextMetrics(output::PrinterDC(), &tm)) {
        // Height less internal leading is the character height in device units. Two points are
        // converted and subtracted so that the origin cancels out; abs covers an upward y axis.
        gdi::POINT p[2] = {{0, 0}, {0, tm.tmHeight - tm.tmInternalLeading}};
        gdi::DPtoLP(output::PrinterDC(), p, 2);
        ch = std::abs(p[1].y - p[0].y);
    }
    // The line unit is 8/7 of the character height: 70 gives 80. Without metrics it is 0, which
    // FORMATWEEKLY raises to 1.
    pass->unit = static_cast<int16_t>(gdi::MulDiv(ch, 8, 7));
    // Has to follow the measuring, since the sections are rebuilt with the line unit. From here on
    // a failure must release the printer too.
    if (o.Word(options_block::kOwnSections)) {
        layout_descriptor* rebuilt = RebuildLayout(layout, &o.words[options_block::kSectionList / 2], pass->unit,
                                                   settings->firstMinute, settings->lastMinute);
        if (!rebuilt) {
            output::ReleasePrinter();
            FreePass(pass);
            return nullptr;
        }
        pass->layout = rebuilt;
        layout = rebuilt;
    }
    pass->fontCount = layout->fontCount;
    pass->fonts = new (std::nothrow) FONT[layout->fontCount > 0 ? layout->fontCount : 1];
    if (!pass->fonts) {
        output::ReleasePrinter();
        FreePass(pass);
        return nullptr;
    }
    for (int i = 0; i < layout->fontCount; ++i) {
        const font_spec& s = layout->fonts[i];
        FONT& ft = pass->fonts[i];
        ft = FONT{};
        ft.face = "Times New Roman";
        ft.width = s.width;
        ft.weight = s.weight;
        // Fonts 0, 1 and 3 grow with the measured unit: height 120 with unit 90 and base unit 100
        // becomes 108. The others, or all when the base unit is 0, keep the layout's height.
        ft.height = (i == 0 || i == 1 || i == 3) && layout->baseUnit
                        ? static_cast<int16_t>(gdi::MulDiv(s.height, pass->unit, layout->baseUnit))
                        : s.height;
    }
    pass->maxLines = o.Word(options_block::kMaxLines);
    pass->twoPageStart = (twoSided && layout->pagesPerSpread == 2) ? 1 : 0;
    pass->pageNumber = 1;
    pass->blockSerial = 0;
    // Index 0 goes in first, so that index 1 can follow it directly in the empty store.
    SETPAGEDATA(pass, 0, 0, 0, 0);
    if (pass->twoPageStart) SETPAGEDATA(pass, 1, 0, 0, 0);
    return pass;
}

// Deletes the page file with the pass, so whatever is needed from it must be read before this
// call.
void STOPVIEWPASS(view_pass* pass) {
    if (!pass) return;
    output::ReleasePrinter();
    FreePass(pass);
}

} // namespace cvreport
