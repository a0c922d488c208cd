// Item bytes as the page file holds them: paragraphs read back one after
// another within the item's bytes, measured and drawn on a virtual printer;
// then the same bytes drawn as each kind of list, address and envelope item.
#include "report/cvreport.h"
#include "report/format.h"
#include "report/paragraph.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The setup runs once, on the first call, and its result is kept, so a failed setup makes every
// later input return at once. The form and the request are static because the request holds a
// pointer to the form.
bool Ready() {
    static bool ok = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string settings = "Device=Fuzz Laser\nDriver=FUZZ\nPort=LPT1:\nResolution=300,300\n"
                               "Paper=1,8500,11000,250,250\n"
                               "Escapes=QUERYESCSUPPORT,GETPHYSPAGESIZE,GETPRINTINGOFFSET,DRAWPATTERNRECT\n"
                               "Output=" + std::string(tmp && *tmp ? tmp : "/tmp") + "\n";
        if (!print::InstallPrinter(settings)) return false;
        static cvreport::paper_form form = *cvreport::FormByCode(5);
        static cvreport::print_request rq;
        cvreport::SetPrinterNames(&rq, "Fuzz Laser", "FUZZ", "LPT1:");
        rq.paperForm = &form;
        if (!cvreport::output::SetUpPrinter(&rq)) return false;
        cvreport::output::SetPanelMapping(0, 0, form.leftMargin, false);
        return true;
    }();
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!Ready() || size < 1) return 0;
    static cvreport::FONT f2{nullptr, 100, 0, 0, 0, 0, 0, 0}, f1{nullptr, 100, 0, 2, 0, 0, 0, 0};
    // Byte 0 drives several choices at once. For 0x8B (139) the first line is 3, the panel is
    // turned, bit 3 passes 1 to PrintParagraph, and the section below is 1 + 139 % 5 = 5.
    int firstLine = data[0] % 8;
    bool turned = data[0] & 0x80;
    // Set again for each input, because the turned flag changes with byte 0.
    cvreport::output::SetPanelMapping(0, 0, 240, turned);
    // The item's bytes in a buffer of their own, as the renderer reads them.
    std::vector<uint8_t> item(data + 1, data + size);
    // With an input of one byte the item is empty, so the loop is skipped and the draw calls below
    // get a length of zero.
    const uint8_t* p = item.data();
    const uint8_t* end = item.data() + item.size();
    gdi::RECT rect{0, 0, 2000, 4000};
    // Each extraction returns where the next one starts. A null return or reaching the end stops
    // the loop, and the cap of 64 bounds it even if the position fails to advance.
    for (int n = 0; p && p < end && n < 64; ++n) {
        cvreport::PARAGRAPH para(&f2, &f1, 120);
        p = para.ExtractParagraph(p, end);
        para.Height();
        para.PrintParagraph(20, &rect, firstLine, (data[0] >> 3) & 1);
    }
    static cvreport::view_pass pass;
    // The static initializer fills the pass once; later inputs reuse it.
    static bool passReady = [] {
        pass.layout = cvreport::LayoutById(25);
        pass.unit = 104;
        pass.lineOffset = 20;
        pass.bold = f2;
        pass.normal = f1;
        pass.form = *cvreport::FormByCode(5);
        return true;
    }();
    (void)passReady;
    cvreport::block_record block;
    block.right = 2028;
    block.bottom = 4000;
    cvreport::data_entry entry;
    entry.section = static_cast<uint16_t>(1 + data[0] % 5);
    entry.firstLine = static_cast<uint16_t>(firstLine);
    entry.bottom = 1000;
    // Each of the five kinds goes to all three drawing functions, so each also meets kinds meant
    // for the others.
    for (uint8_t kind : {cvreport::kRenderTask, cvreport::kRenderDiary, cvreport::kRenderExpense,
                         cvreport::kRenderAddress, cvreport::kRenderEnvelope}) {
        entry.renderKind = kind;
        // Fresh for each kind, so no diary state carries over from the previous one.
        cvreport::diary_state diary;
        cvreport::DrawBlockItem(&pass, block, entry, item.data(), item.size(), &diary);
        cvreport::DrawAddress(&pass, block, entry, item.data(), item.size());
        cvreport::DrawEnvelope(&pass, entry, item.data(), item.size());
    }
    return 0;
}
