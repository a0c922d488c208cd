// Free-form pages: the host opens a page, writes drawing records into the
// page file and closes it; the page becomes one item of render kind 12 in
// one block on one page, and the renderer plays the records back.
#include "report/render.h"

#include <cstring>
#include <new>

namespace cvreport {

namespace {

// Combines a low and a high byte into a signed 16-bit value, so records may start at odd
// addresses: FE FF reads as -2. The caller must make sure that offset + 1 lies inside the record.
inline int16_t Field(const uint8_t* r, int offset) { return static_cast<int16_t>(r[offset] | (r[offset + 1] << 8)); }

// The bytes a record of each operation needs for its fields.
int NeededBytes(int op) {
    // For text this covers only the fields before the characters at byte 20, so a text record may
    // be empty. An unknown operation needs just its length and operation words; it passes this
    // check and is skipped in the switch.
    switch (op) {
    case kDrawLine: return 12;
    case kDrawText: return 20;
    case kDrawFont: return 6;
    case kDrawAlign: return 8;
    default: return 4;
    }
}

} // namespace

void PlayDrawingList(view_pass* pass, const uint8_t* bytes, size_t size) {
    if (!pass || !bytes) return;
    size_t at = 0;
    while (at < size) {
        size_t left = size - at;
        if (left < 2) return;
        const uint8_t* r = bytes + at;
        // The length counts the whole record. Going through uint16_t keeps lengths above 32767
        // from turning negative.
        size_t length = static_cast<uint16_t>(Field(r, 0));
        // A zero length would never advance, and one past the end has no complete record behind
        // it. Both end the playback; what was drawn before stays.
        if (length == 0 || length > left) return;
        // Stepping on before the checks below lets each "continue" land on the next record.
        at += length;
        if (length < 4) continue;
        int op = Field(r, 2);
        if (static_cast<int>(length) < NeededBytes(op)) continue; // too short for its fields
        switch (op) {
        case kDrawLine:
            output::SetPenWidth(1);
            output::Line(Field(r, 4), Field(r, 6), Field(r, 8), Field(r, 10));
            break;
        case kDrawText: {
            // The text never reads past its record.
            const char* text = reinterpret_cast<const char*>(r + 20);
            size_t room = length - 20, n = 0;
            int count = Field(r, 18);
            // A count of -1 means zero-terminated text, ended by the record if no zero is found.
            // Other counts are capped: a 26-byte record has room for 6 characters, so a count of
            // 10 draws 6.
            if (count == -1) {
                const void* z = std::memchr(text, 0, room);
                n = z ? static_cast<size_t>(static_cast<const char*>(z) - text) : room;
            } else if (count > 0) {
                n = std::min(static_cast<size_t>(count), room);
            }
            if (n) output::Text(Field(r, 4), Field(r, 6), text, static_cast<int>(n));
            break;
        }
        case kDrawFont: {
            const FONT* font = GETFONT(pass, Field(r, 4));
            if (font) PRSETFONT(font);
            break;
        }
        case kDrawAlign: output::SetTextAlign(Field(r, 4), Field(r, 6)); break;
        default: break; // other operations are skipped
        }
    }
}

// The returned item must go to COMPLETEAPAGE, which stores and frees it.
data_entry* STARTAPAGE(format_context* c) {
    if (!c || !c->pass || !c->pass->layout || c->pass->layout->mainCount < 1 || !c->pass->layout->mains) return nullptr;
    view_pass* pass = c->pass;
    void* mem = CVMALLOC(sizeof(data_entry));
    if (!mem) return nullptr;
    auto* e = new (mem) data_entry();
    c->section = &pass->layout->mains[0];
    e->section = static_cast<uint16_t>(c->section->index);
    e->blockKey = BlockKey(c, c->section);
    e->serial = static_cast<uint16_t>(++pass->blockSerial);
    e->renderKind = kRenderFreeForm;
    if (pass->pageFile) {
        // The item's data starts at the current end of the page file, so this must run before the
        // page's records are written.
        std::fseek(pass->pageFile, 0, SEEK_END);
        e->offset = static_cast<int32_t>(std::ftell(pass->pageFile));
    }
    return e;
}

int COMPLETEAPAGE(format_context* c, data_entry* e) {
    if (!e) return 0;
    // The item is freed on this path too, so the caller must not touch it after the call, whatever
    // the result.
    if (!c || !c->pass || !c->section) {
        CVFREE(e);
        return 0;
    }
    view_pass* pass = c->pass;
    uint8_t bytes[data_entry::kSize];
    e->Pack(bytes);
    pass->items.Insert(-1, bytes);
    block_record b;
    b.page = static_cast<uint16_t>(pass->pageNumber);
    b.section = e->section;
    b.blockKey = e->blockKey;
    b.date = c->date;
    b.serial = static_cast<uint16_t>(pass->blockSerial);
    CVFREE(e);
    uint8_t raw[block_record::kSize];
    b.Pack(raw);
    pass->blocks.Insert(-1, raw);
    // Success is judged by whether the page count grew across SETPAGEDATA.
    int32_t before = pass->pages.Count();
    SETPAGEDATA(pass, before, pass->layout ? pass->layout->id : 0, pass->pageNumber, 0);
    ++pass->pageNumber;
    return pass->pages.Count() > before ? 1 : 0;
}

// The pointer leads into the pass itself, so it must not be freed or outlive the pass. Kinds other
// than 1 and 2 give null, which leaves the current font in place during playback.
FONT* GETFONT(view_pass* pass, int kind) {
    if (!pass) return nullptr;
    return kind == 1 ? &pass->normal : kind == 2 ? &pass->bold : nullptr;
}

gdi::HDC GETDCFROMVIEW() { return output::PrinterDC(); }

void MAKEFORMX(paper_form* form) {
    if (form) form->fromPrinter = 1;
}

} // namespace cvreport
