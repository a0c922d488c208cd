// The list blocks of the calendar pages: diary lines, expenses, tasks and
// upcoming events, the phone-call paragraph they share, names of people, the
// POSTNET bar code, and the draw routines of these items.
#include "report/format.h"

#include "db/entries/format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace cvreport {

namespace {

// NameText treats a first or last name that holds this marker as if it were missing.
bool IsNoName(const char* s) { return s && std::strcmp(s, people_record::kNoName) == 0; }

// Word-wraps a copy of text (FormatText works in place).
void Wrap(PARAGRAPH* p, const std::string& text) {
    if (text.empty()) return;
    std::string copy = text;
    p->FormatText(copy.data(), nullptr);
}
// A text on a line of its own; nothing for an empty text.
void TextLine(PARAGRAPH* p, const std::string& text) {
    if (text.empty()) return;
    Wrap(p, text);
    p->LineBreak();
}

// Sets the normal font as a side effect, because the width is measured in the current font.
int FourBlanks(view_pass* pass) {
    PRSETFONT(&pass->normal);
    return WIDTHOFTEXT("    ", 4);
}

// Appends bytes of a text with its zero to the item.
void AddText(view_pass* pass, data_entry* item, const char* s) {
    // A null is stored as a lone zero byte, so the texts after it keep their place when TakeText
    // reads them back.
    ADDBYTES(pass, item, s ? s : "", static_cast<unsigned>(std::strlen(s ? s : "") + 1));
}

// Low byte first, as DrawBlockItem puts it together again: 300 is stored as 44 and 1.
void AddWord(view_pass* pass, data_entry* item, uint16_t v) {
    uint8_t b[2] = {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)};
    ADDBYTES(pass, item, b, 2);
}

// The heading of the diary and expense items: "(" second text ")" and two
// blanks in font 2, nothing without a second text; then font 1.
void SecondHeading(PARAGRAPH* p, const entry_record* e) {
    // The heading belongs to the caller and must be freed with CVFREE, even when it is empty.
    char* heading = HeadingText(nullptr, e->second);
    p->AddToParagraph(PARAGRAPH::kControl, PARAGRAPH::kFont2, nullptr);
    if (*heading) p->FormatText(heading, nullptr);
    CVFREE(heading);
    p->AddToParagraph(PARAGRAPH::kControl, PARAGRAPH::kFont1, nullptr);
}

// The line offset is left free on both sides, so a span of 2000 with an offset of 50 gives 1900.
// DrawBlockItem insets its rectangle by the same amount, and the two must agree or the wrapped
// lines would not fit it.
void SetWidth(PARAGRAPH* p, view_pass* pass, const section_element* s, int span, int lines) {
    p->SetFormattingOptions(lines, 1, SpanWidth(s, span) - 2 * pass->lineOffset);
}

// A text within a span (start + line offset to end - line offset) with its
// bottom at y; an empty span draws nothing.
void SpanText(view_pass* pass, const block_record& block, const section_element* s, int span, int y,
              const char* text, const FONT* font, int hAlign) {
    if (SpanWidth(s, span) <= 0 || !text || !*text || !font) return;
    int lo = pass->lineOffset;
    AlignedText(block.left + s->spans[2 * span] + lo, block.left + s->spans[2 * span + 1] - lo, y, text, font,
                hAlign, 2);
}

// Reads a zero-ended text at *at within [*at, end); empty (and at end) when
// the bytes hold no zero.
const char* TakeText(const uint8_t** at, const uint8_t* end) {
    const uint8_t* p = *at;
    const void* z = p < end ? std::memchr(p, 0, static_cast<size_t>(end - p)) : nullptr;
    if (!z) {
        *at = end;
        // Later calls at the end give an empty text again. This lets the formatters leave off the
        // last text of an item, such as the date, without a mark.
        return "";
    }
    *at = static_cast<const uint8_t*>(z) + 1;
    // The text is not copied, so it is valid only as long as the item's bytes are.
    return reinterpret_cast<const char*>(p);
}

} // namespace

// City, state and postal code: ", " after the city, two blanks before the code.
std::string CityLine(const char* const* a) {
    // Separators are added only behind something: "Salem, OR  97301" in full, "OR  97301" without
    // a city.
    std::string s = Given(a[3]) ? a[3] : "";
    if (Given(a[4])) s += (s.empty() ? "" : ", ") + std::string(a[4]);
    if (Given(a[5])) s += (s.empty() ? "" : "  ") + std::string(a[5]);
    return s;
}

// Order 1 gives "Smith, John Paul", any other value "John Paul Smith". Missing parts take their
// separators with them, so order 1 without a last name gives "John Paul". The result is empty when
// there is no name at all.
std::string NameText(const people_record* pr, int order, char* initial) {
    if (initial) *initial = 0;
    if (!pr) return "";
    const char* last = IsNoName(pr->last) || !Given(pr->last) ? nullptr : pr->last;
    const char* first = IsNoName(pr->first) || !Given(pr->first) ? nullptr : pr->first;
    const char* middle = Given(pr->middle) ? pr->middle : nullptr;
    if (initial) {
        // The initial follows the last name, then the first, then the middle name, whatever the
        // order. It stays 0 when there is none.
        const char* from = last ? last : first ? first : middle;
        *initial = from ? from[0] : 0;
    }
    std::string s;
    auto put = [&](const char* part, const char* sep) {
        if (!part) return;
        if (!s.empty()) s += sep;
        s += part;
    };
    if (order == 1) {
        put(last, " ");
        put(first, ", ");
        put(middle, " ");
    } else {
        put(first, " ");
        put(middle, " ");
        put(last, " ");
    }
    return s;
}

// Fills p for a phone call in one of two forms chosen by the pass's line limit. With -2 it gives
// the full record: name, title, company, addresses, numbers, further fields and note. Any other
// limit gives one line for name and company, then the numbers and, except with -1, the note. The
// caller places the paragraph and keeps ownership of time.
void PhoneCallParagraph(PARAGRAPH* p, view_pass* pass, const section_element* s, int span, const char* time,
                        const entry_record* e) {
    const people_record empty;
    const people_record* pr = e->people ? e->people : &empty;
    int limit = pass->maxLines;
    bool companyFirst = OptionWord(pass, options_block::kCompanyFirst) != 0;
    std::string name = NameText(pr, 1, nullptr);
    std::string company = Given(pr->company) ? pr->company : "";
    std::string title = Given(pr->title) ? pr->title : "";
    std::string note = Given(e->text) ? e->text : "";
    char* heading = HeadingText(time, e->second);
    int tab = FourBlanks(pass);
    if (limit == -2) {
        SetWidth(p, pass, s, span, -2);
        p->AddToParagraph(PARAGRAPH::kControl, PARAGRAPH::kFont2, nullptr);
        if (*heading) p->FormatText(heading, nullptr);
        p->AddToParagraph(PARAGRAPH::kControl, PARAGRAPH::kFont1, nullptr);
        if (companyFirst || name.empty()) {
            TextLine(p, company);
            // The tab is set after the first line and put back to 0 at the end, so it covers only
            // what comes after the leading name or company.
            p->AddToParagraph(PARAGRAPH::kTab, static_cast<unsigned>(tab), nullptr);
            TextLine(p, name);
            TextLine(p, title);
        } else {
            TextLine(p, name);
            p->AddToParagraph(PARAGRAPH::kTab, static_cast<unsigned>(tab), nullptr);
            TextLine(p, title);
            TextLine(p, company);
        }
        for (const auto& a : pr->address) {
            // The line count shows whether the address produced anything. Only then does a blank
            // line follow, so an empty address leaves no gap.
            long before = p->lineCount;
            for (int i = 0; i < 3; ++i) TextLine(p, Given(a[i]) ? a[i] : "");
            TextLine(p, CityLine(a));
            TextLine(p, Given(a[6]) ? a[6] : "");
            if (p->lineCount != before) p->AddToParagraph(PARAGRAPH::kControl, PARAGRAPH::kLineBreak, nullptr);
        }
        // The numbers are fixed arrays that may be filled to the last byte, so their length is
        // bounded by the array's size.
        for (const auto& phone : pr->phones) TextLine(p, std::string(phone, strnlen(phone, sizeof phone)));
        for (const char* f : pr->further) TextLine(p, Given(f) ? f : "");
        for (int i = 0; i < 12; ++i) {
            if (!Given(pr->values[i])) continue;
            std::string v = pr->values[i];
            if (Given(pr->labels[i])) v += std::string(" - ") + pr->labels[i];
            TextLine(p, v);
        }
        SetWidth(p, pass, s, span, limit);
        TextLine(p, note);
        p->AddToParagraph(PARAGRAPH::kTab, 0, nullptr);
    } else {
        SetWidth(p, pass, s, span, limit);
        p->AddToParagraph(PARAGRAPH::kControl, PARAGRAPH::kFont2, nullptr);
        if (*heading) p->FormatText(heading, nullptr);
        p->AddToParagraph(PARAGRAPH::kControl, PARAGRAPH::kFont1, nullptr);
        // The name line and the numbers are laid out with -2 in place of the user's limit, which
        // applies to the heading and the note.
        SetWidth(p, pass, s, span, -2);
        const std::string& a = companyFirst || name.empty() ? company : name;
        const std::string& b = companyFirst || name.empty() ? name : company;
        // Gives "Smith, John - Acme", or the two swapped when the company leads. The dash appears
        // only when both are there.
        Wrap(p, a + (!a.empty() && !b.empty() ? " - " : "") + b);
        p->LineBreak();
        p->AddToParagraph(PARAGRAPH::kTab, static_cast<unsigned>(tab), nullptr);
        for (const auto& phone : pr->phones) TextLine(p, std::string(phone, strnlen(phone, sizeof phone)));
        p->AddToParagraph(PARAGRAPH::kTab, 0, nullptr);
        if (limit != -1) {
            SetWidth(p, pass, s, span, limit);
            TextLine(p, note);
        }
    }
    CVFREE(heading);
}

// Stores the paragraph, the line number as a word, the duration and, if its column exists, the
// date. DrawBlockItem must read them in this order. Returns 0 when the item could not be placed.
uint32_t FormatDiary(format_context* c, const entry_record* e) {
    view_pass* pass = c->pass;
    const section_element* s = c->section;
    PARAGRAPH p(&pass->bold, &pass->normal, pass->unit);
    SetWidth(&p, pass, s, 1, pass->maxLines);
    SecondHeading(&p, e);
    Wrap(&p, std::string(Given(e->prefix) ? e->prefix : "") + (Given(e->text) ? e->text : ""));
    p.LineBreak();
    data_entry item;
    // The return comes before TakeDiaryLine, so an item that was not placed takes no line number.
    if (!PlaceParagraph(c, &p, kRenderDiary, pass->unit, &item)) return 0;
    AddWord(pass, &item, static_cast<uint16_t>(TakeDiaryLine()));
    // 90 minutes give "1:30" and 5 give "0:05". The text stays empty below one minute or without a
    // column, but it is still stored because the date follows it.
    char duration[32] = "";
    if (SpanWidth(s, 2) > 0 && e->duration >= 1)
        std::snprintf(duration, sizeof duration, "%ld:%02ld", static_cast<long>(e->duration / 60),
                      static_cast<long>(e->duration % 60));
    AddText(pass, &item, duration);
    if (SpanWidth(s, 3) > 0) ShortDate(pass, &item, e->start);
    StoreItem(c, item);
    return 1;
}

// Works like FormatDiary without a line number: the paragraph, the amount, then the date if it has
// a column. The paragraph goes in span 0 here, not in span 1.
uint32_t FormatExpense(format_context* c, const entry_record* e) {
    view_pass* pass = c->pass;
    const section_element* s = c->section;
    PARAGRAPH p(&pass->bold, &pass->normal, pass->unit);
    SetWidth(&p, pass, s, 0, pass->maxLines);
    SecondHeading(&p, e);
    // The type is joined to the text with a colon and no blank, and a missing type brings no
    // colon.
    Wrap(&p, (Given(e->expenseType) ? std::string(e->expenseType) + ":" : std::string()) +
                 (Given(e->text) ? e->text : ""));
    p.LineBreak();
    data_entry item;
    if (!PlaceParagraph(c, &p, kRenderExpense, 0, &item)) return 0;
    char amount[25] = "";
    if (SpanWidth(s, 1) > 0) FormatAmount(static_cast<NBDatabase*>(c->database), e->amount, amount, sizeof amount);
    AddText(pass, &item, amount);
    if (SpanWidth(s, 2) > 0) ShortDate(pass, &item, e->start);
    StoreItem(c, item);
    return 1;
}

uint32_t FormatTask(format_context* c, const entry_record* e, bool upcoming) {
    view_pass* pass = c->pass;
    const section_element* s = c->section;
    // Each branch below gives an allocated string, empty if need be, so one CVFREE serves them
    // all.
    char* time = nullptr;
    if (upcoming) {
        // An upcoming event shows its date in the heading only when the layout has no date column,
        // so the date is not printed twice.
        time = SpanWidth(s, 2) <= 0 ? StartDateText(c->database, e->start) : CVSTRDUP("");
    } else if (e->end.value && e->start.DatePart() != e->end.DatePart()) {
        time = TimeRangeText(c->database, e->start, e->end, false);
    } else {
        time = CVSTRDUP("");
    }
    PARAGRAPH p(&pass->bold, &pass->normal, pass->unit);
    if (e->type == kEntryPhoneCall) PhoneCallParagraph(&p, pass, s, 1, time, e);
    else EntryParagraph(&p, pass, s, 1, time, e);
    CVFREE(time);
    data_entry item;
    if (!PlaceParagraph(c, &p, kRenderTask, 0, &item)) return 0;
    // The code field need not end with a zero, so it is copied into a buffer one byte longer that
    // was cleared first.
    char code[sizeof e->code + 1] = {};
    std::memcpy(code, e->code, sizeof e->code);
    AddText(pass, &item, code);
    if (SpanWidth(s, 2) > 0) ShortDate(pass, &item, e->start);
    StoreItem(c, item);
    return 1;
}

// Draws one part of a stored item. The paragraph comes first in the bytes, and the texts after it
// are read in the order the formatter of that kind wrote them, so both sides must change together.
// An item whose section is not in the layout, or whose paragraph cannot be read, draws nothing.
void DrawBlockItem(view_pass* pass, const block_record& block, const data_entry& item, const uint8_t* bytes,
                   size_t size, diary_state* diary) {
    if (!pass || !bytes) return;
    const section_element* s = SectionByIndex(pass->layout, item.section);
    if (!s) return;
    const uint8_t* end = bytes + size;
    PARAGRAPH p(&pass->bold, &pass->normal, pass->unit);
    const uint8_t* at = p.ExtractParagraph(bytes, end);
    if (!at) return;
    int lo = pass->lineOffset;
    int top = block.top + item.top, bottom = block.top + item.bottom;
    // The side texts have their bottom at this height, which puts them level with the first line
    // of the paragraph.
    int textY = top + pass->unit;
    auto paragraphIn = [&](int span) {
        gdi::RECT r{block.left + s->spans[2 * span] + lo, top, block.left + s->spans[2 * span + 1] - lo, bottom};
        p.PrintParagraph(0, &r, item.firstLine, 0);
    };
    if (item.renderKind == kRenderTask) {
        const char* code = TakeText(&at, end);
        const char* date = TakeText(&at, end);
        // The code and date belong to the item's first line and are not repeated where it
        // continues on another page.
        if (item.firstLine == 0) {
            SpanText(pass, block, s, 0, textY, code, &pass->normal, 2);
            SpanText(pass, block, s, 2, textY, date, &pass->normal, 0);
        }
        paragraphIn(1);
    } else if (item.renderKind == kRenderDiary) {
        paragraphIn(1);
        if (end - at < 2) return;
        int number = at[0] | (at[1] << 8);
        at += 2;
        const char* duration = TakeText(&at, end);
        const char* date = TakeText(&at, end);
        bool drawn = item.firstLine == 0 && SpanWidth(s, 0) > 0;
        if (drawn) {
            // The number comes from a 16-bit word, so it has at most five digits and fits.
            char text[8];
            std::snprintf(text, sizeof text, "%d", number);
            SpanText(pass, block, s, 0, textY, text, FontOfSlot(pass, 3), 2);
        }
        // The rule runs under the number column when a number was drawn, and under the text column
        // otherwise, as on a continued part.
        int span = drawn ? 0 : 1;
        output::SetLineStyle(0);
        output::Line(block.left + s->spans[2 * span], bottom, block.left + s->spans[2 * span + 1], bottom);
        // Hands the caller the number that would follow and the height of the last rule. This is
        // done for continued parts as well, so the state describes the last diary item drawn.
        if (diary) {
            diary->nextLine = number + 1;
            diary->ruleY = bottom;
        }
        if (item.firstLine == 0) {
            SpanText(pass, block, s, 2, textY, duration, &pass->normal, 2);
            SpanText(pass, block, s, 3, textY, date, &pass->normal, 0);
        }
    } else if (item.renderKind == kRenderExpense) {
        const char* amount = TakeText(&at, end);
        const char* date = TakeText(&at, end);
        if (item.firstLine == 0) {
            SpanText(pass, block, s, 1, textY, amount, &pass->normal, 1);
            SpanText(pass, block, s, 2, textY, date, &pass->normal, 0);
        }
        paragraphIn(0);
    }
}

// Turns a postal code into a string of bars, with 1 for a full bar, and returns 1. For a code it
// can't encode it returns 0 and leaves the pattern empty. Five digits give 32 bars: a frame bar at
// each end and five bars for each digit and the check digit.
int PostnetPattern(const char* postal, std::string* pattern) {
    // The bars of each digit, full bars weighing 7, 4, 2, 1 and 0 (two full
    // bars a digit; 0 is 7 + 4).
    static const char* const kDigits[10] = {"11000", "00011", "00101", "00110", "01001",
                                            "01010", "01100", "10001", "10010", "10100"};
    if (pattern) pattern->clear();
    if (!postal) return 0;
    std::string digits;
    for (const char* c = postal; *c; ++c) {
        // Hyphens are skipped wherever they stand, so "97301-1234" counts as nine digits. A blank
        // or a letter makes the whole code invalid.
        if (*c == '-') continue;
        if (*c < '0' || *c > '9') return 0;
        if (digits.size() == 11) return 0;
        digits += *c;
    }
    if (digits.size() != 5 && digits.size() != 9 && digits.size() != 11) return 0;
    int sum = 0;
    std::string bars = "1";
    for (char d : digits) {
        sum += d - '0';
        bars += kDigits[d - '0'];
    }
    // The check digit brings the sum of all digits to a multiple of ten. For 97301 the sum is 20,
    // and the outer remainder turns 10 into 0, which keeps the index inside the table. A sum of 23
    // gives 7.
    bars += kDigits[(10 - sum % 10) % 10];
    bars += "1";
    if (pattern) *pattern = bars;
    return 1;
}

} // namespace cvreport
