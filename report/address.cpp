// The address book and the telephone list: one item an entry, laid out as a
// continuous list and then cut into pages.
#include "report/format.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace cvreport {

namespace {

// The address book's layouts are the family of 140, the telephone list's of 160.
bool IsAddressBook(const view_pass* pass) { return pass->layout && pass->layout->id - pass->layout->id % 20 == 140; }

// Lines that are null or empty never reach the list, so an empty string in normal can only be a
// blank line put there on purpose. FormatAddress relies on this when it turns empty strings into
// line breaks.
void AddIf(std::vector<std::string>* lines, const char* s) {
    if (Given(s)) lines->push_back(s);
}

// The number cut to what fits in width in the normal font.
std::string CutToWidth(const std::string& s, int width) {
    // Characters are dropped from the end one at a time until the rest fits. WIDTHOFTEXT measures
    // in the font set last, so the caller must have set the normal font before.
    size_t n = s.size();
    while (n > 0 && WIDTHOFTEXT(s.c_str(), static_cast<int>(n)) > width) --n;
    return s.substr(0, n);
}

} // namespace

// Makes one item of two paragraphs standing side by side, the text on the left and the phone
// numbers on the right. Its bytes are the text paragraph, a word with the width of the phone
// column, then the phone paragraph, and DrawAddress reads them in that order. Page limits are
// ignored here because BuildAddressPages cuts the finished list.
uint32_t FormatAddress(format_context* c, const entry_record* e) {
    view_pass* pass = c->pass;
    const section_element* s = c->section;
    // Stands in for an entry without people, so the code below can read its fields without testing
    // for null.
    const people_record none;
    const people_record* pr = e->people ? e->people : &none;
    bool book = IsAddressBook(pass);
    int width = s->Right() - s->Left();
    char initial = 0;
    // The initial comes from the last name when there is one, whichever order the name is written
    // in. It becomes the item's group unless the company leads.
    std::string name = NameText(pr, OptionWord(pass, options_block::kLastNameFirst) ? 1 : 0, &initial);
    std::string bold;
    std::vector<std::string> normal;
    uint8_t group = static_cast<uint8_t>(initial);
    // The company also leads when there is no name. If it is missing too, the name takes the bold
    // line and the group stays the name's initial.
    if (OptionWord(pass, options_block::kCompanyFirst) || name.empty()) {
        if (Given(pr->company)) {
            bold = pr->company;
            group = static_cast<uint8_t>(pr->company[0]);
            if (!name.empty()) normal.push_back(name);
        } else {
            bold = name;
        }
        if (book) AddIf(&normal, pr->title);
    } else {
        bold = name;
        if (book) AddIf(&normal, pr->title);
        AddIf(&normal, pr->company);
    }
    if (book) {
        // In each address, elements 0 to 2 are free lines, 3 to 5 make the city line and 6 comes
        // last. An address with no lines is skipped, so it leaves no gap.
        for (int a = 0; a < 2; ++a) {
            std::vector<std::string> lines;
            for (int i = 0; i < 3; ++i) AddIf(&lines, pr->address[a][i]);
            std::string city = CityLine(pr->address[a]);
            if (!city.empty()) lines.push_back(city);
            AddIf(&lines, pr->address[a][6]);
            if (lines.empty()) continue;
            if (a == 1 && !normal.empty()) normal.push_back("");
            normal.insert(normal.end(), lines.begin(), lines.end());
        }
        for (const char* f : pr->further) AddIf(&normal, f);
        for (int i = 0; i < 12; ++i)
            if (Given(pr->values[i]))
                normal.push_back(std::string(pr->values[i]) + (Given(pr->labels[i]) ? std::string(" - ") + pr->labels[i] : ""));
    }
    PRSETFONT(&pass->normal);
    // The width of thirty zeros is the most a phone number may take. Longer numbers are cut so
    // that they stay on one line.
    int zeros = WIDTHOFTEXT("000000000000000000000000000000", 30);
    int code = pass->form.code;
    PARAGRAPH phones(&pass->bold, &pass->normal, pass->unit);
    int phoneColumn = 0;
    // On these forms the numbers run on as lines of the main text. The column stays 0 wide and the
    // phone paragraph empty, but both are still written, so the item's bytes keep one shape.
    if (code >= 3 && code <= 5) {
        for (const auto& ph : pr->phones)
            if (ph[0]) normal.push_back(std::string(ph, strnlen(ph, sizeof ph)));
    } else {
        phoneColumn = 2 * pass->lineOffset + zeros;
        phones.SetFormattingOptions(-2, 0, phoneColumn);
        phones.AddToParagraph(PARAGRAPH::kControl, PARAGRAPH::kFont1, nullptr);
        size_t n = 0;
        for (const auto& ph : pr->phones) {
            if (!ph[0]) continue;
            phones.AddLineToParagraph(CutToWidth(std::string(ph, strnlen(ph, sizeof ph)), zeros).c_str(), nullptr);
            // The count pads the main text to at least one line for each number. With four numbers
            // and two lines, two blank lines are added. The note, which is set to the full width,
            // then starts below the phone column and not across it.
            ++n;
        }
        while (normal.size() < n) normal.push_back("");
    }
    bool note = book && Given(e->text);
    if (note && (!bold.empty() || !normal.empty())) normal.push_back("");
    PARAGRAPH p(&pass->bold, &pass->normal, pass->unit);
    p.SetFormattingOptions(-2, 0, width - phoneColumn);
    p.AddToParagraph(PARAGRAPH::kControl, PARAGRAPH::kFont2, nullptr);
    if (!bold.empty()) {
        std::string b = bold;
        p.FormatText(b.data(), nullptr);
        p.LineBreak();
    }
    p.AddToParagraph(PARAGRAPH::kControl, PARAGRAPH::kFont1, nullptr);
    for (std::string& line : normal) {
        if (line.empty()) {
            p.AddToParagraph(PARAGRAPH::kControl, PARAGRAPH::kLineBreak, nullptr);
            continue;
        }
        p.FormatText(line.data(), nullptr);
        p.LineBreak();
    }
    if (note) {
        // From here on the text may use the phone column's width as well, and the user's line
        // limit applies to the note alone.
        p.SetFormattingOptions(pass->maxLines, 1, width);
        std::string t = e->text;
        p.FormatText(t.data(), nullptr);
        p.LineBreak();
    }
    // The rule's two ends go in as words, low byte first. A width of 300 gives the bytes 0, 0, 44
    // and 1.
    int16_t rule[2] = {0, static_cast<int16_t>(width)};
    uint8_t ruleBytes[4] = {static_cast<uint8_t>(rule[0] & 0xFF), static_cast<uint8_t>(rule[0] >> 8),
                            static_cast<uint8_t>(rule[1] & 0xFF), static_cast<uint8_t>(rule[1] >> 8)};
    p.AddToParagraph(PARAGRAPH::kControl, PARAGRAPH::kRule, ruleBytes);
    c->height = 0;
    data_entry item;
    // The fit check is off while the item is placed, since the list has no page ends yet. The
    // caller's value is put back afterwards.
    int16_t fit = c->fitCheck;
    c->fitCheck = 0;
    PlaceParagraph(c, &p, kRenderAddress, 0, &item);
    c->fitCheck = fit;
    item.group = group;
    uint8_t w[2] = {static_cast<uint8_t>(phoneColumn & 0xFF), static_cast<uint8_t>(phoneColumn >> 8)};
    ADDBYTES(pass, &item, w, 2);
    phones.WriteParagraph(pass, &item);
    // The two paragraphs share one top, so the taller one sets the height of the item.
    item.bottom = std::max<int32_t>(item.bottom, static_cast<int32_t>(phones.Height()));
    c->height = item.bottom;
    StoreItem(c, item);
    return 1;
}

// Cuts the list of address items into pages of the address section.
void BuildAddressPages(format_context* c) {
    // The last block in the store serves as the pattern for the blocks of all pages. The first
    // page overwrites it and later pages are appended.
    view_pass* pass = c->pass;
    if (pass->blocks.Count() == 0 || pass->unit <= 0) return;
    int32_t blockIndex = pass->blocks.Count() - 1;
    block_record section = block_record::Unpack(pass->blocks.Get(blockIndex));
    const section_element* s = SectionByIndex(pass->layout, section.section);
    if (!s) return;
    const int unit = pass->unit;
    // At least one line a page is needed, or the loop below would open pages without ever placing
    // anything.
    const int linesPerPage = std::max(1, s->height / unit);
    const bool byLetter = OptionWord(pass, options_block::kNewPageByLetter) != 0;
    const bool twoSided = pass->printMode == 2 || pass->printMode == 4;
    const int columnWidth = pass->layout->columnWidth;
    std::vector<data_entry> placed;
    int pageIndex = 0, used = 0;
    bool open = false, first = true;
    uint8_t lastGroup = 0;
    uint16_t serial = 0;
    auto newPage = [&]() {
        ++pageIndex;
        block_record b = section;
        b.serial = serial = static_cast<uint16_t>(++pass->blockSerial);
        b.page = static_cast<uint16_t>(pageIndex);
        b.top = s->top;
        b.bottom = s->top + s->height;
        b.left = s->column * columnWidth;
        b.right = b.left + s->spanned * columnWidth;
        uint8_t bytes[block_record::kSize];
        b.Pack(bytes);
        if (first) pass->blocks.Put(blockIndex, bytes);
        else pass->blocks.Insert(-1, bytes);
        first = false;
        SETPAGEDATA(pass, pageIndex, pass->layout->id, pageIndex, pageIndex % 2);
        open = true;
        used = 0;
    };
    for (int32_t i = 0; i < pass->items.Count(); ++i) {
        data_entry e = data_entry::Unpack(pass->items.Get(i));
        // Only neighbouring items are compared and nothing is sorted here, so a letter that comes
        // back later in the list starts a new page again.
        if (byLetter && open && e.group != lastGroup) {
            open = false;
            // Two-sided: a new letter starts on an odd page, behind a blank page.
            if (twoSided && (pageIndex + 1) % 2 == 0) {
                // After page 3 the next would be 4, so page 4 is left blank and the letter starts
                // on 5. After page 4 no blank page is needed.
                ++pageIndex;
                SETPAGEDATA(pass, pageIndex, 0, pageIndex, pageIndex % 2);
            }
        }
        lastGroup = e.group;
        // Heights are rounded up to whole lines: with a unit of 150, a height of 1000 needs 7.
        int need = (e.bottom - e.top + unit - 1) / unit;
        int firstLine = e.firstLine;
        do {
            if (!open || used >= linesPerPage) newPage();
            int left = linesPerPage - used;
            // An item that would fit on a page of its own is not split. With 46 lines a page and
            // 40 used, an item of 10 moves on whole, while one of 50 puts 6 lines here and 44 on
            // the next page. The continue goes to the loop's test, which holds because need is
            // above left.
            if (need > left && need <= linesPerPage && used > 0) {
                open = false; // starts the next page whole
                continue;
            }
            int lines = std::min(need, left);
            // The parts of an item share its stored bytes and differ in their first line and
            // position. Their tops count from the top of the block.
            data_entry part = e;
            part.serial = serial;
            part.firstLine = static_cast<uint16_t>(firstLine);
            part.top = used * unit;
            part.bottom = part.top + lines * unit;
            placed.push_back(part);
            used += lines;
            need -= lines;
            firstLine += lines;
        } while (need > 0);
    }
    // The parts are gathered in placed first because the loop above still reads the store, which
    // is refilled only now.
    pass->items.Empty();
    for (const data_entry& e : placed) {
        uint8_t bytes[data_entry::kSize];
        e.Pack(bytes);
        pass->items.Insert(-1, bytes);
    }
}

// Returns 0 only when the user cancelled, in which case the list is left uncut. Missing input
// counts as done and returns 1.
int FORMATADDRESSBOOK(format_context* c) {
    if (!c || !c->pass || !c->pass->layout) return 1;
    c->fitCheck = 0;
    SectionLoop(c, c->pass->layout->mains, c->pass->layout->mainCount, false);
    if (PRDIDUSERCANCEL()) return 0;
    BuildAddressPages(c);
    return 1;
}

void DrawAddress(view_pass* pass, const block_record& block, const data_entry& item, const uint8_t* bytes, size_t size) {
    if (!pass || !bytes || item.renderKind != kRenderAddress) return;
    const uint8_t* end = bytes + size;
    PARAGRAPH main(&pass->bold, &pass->normal, pass->unit), phones(&pass->bold, &pass->normal, pass->unit);
    const uint8_t* at = main.ExtractParagraph(bytes, end);
    if (!at) return;
    gdi::RECT r{block.left, block.top + item.top, block.right, block.top + item.bottom};
    // Both paragraphs start at the part's first line, so text and numbers stay level when an item
    // runs over several pages.
    main.PrintParagraph(pass->lineOffset, &r, item.firstLine, 0);
    if (end - at < 2) return;
    int column = at[0] | (at[1] << 8);
    if (!phones.ExtractParagraph(at + 2, end)) return;
    // The phone column is set against the right edge of the block, as wide as the stored word
    // says.
    gdi::RECT pr{block.right - column, r.top, block.right, r.bottom};
    phones.PrintParagraph(pass->lineOffset, &pr, item.firstLine, 0);
}

} // namespace cvreport
