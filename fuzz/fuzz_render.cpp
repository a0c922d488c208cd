// Item bytes drawn through the page renderer: the bytes become the page
// file of a view pass on layout 25 (and as a free-form page), one item of
// every render kind points at them, and the panel is rendered; the same
// bytes are also played as a drawing list on their own.
#include "report/cvreport.h"
#include "report/format.h"
#include "report/render.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

cvreport::options_block g_options;
cvreport::report_settings g_settings;
cvreport::print_request g_view;

cvreport::view_pass* Pass() {
    static cvreport::view_pass* pass = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string settings = "Device=Fuzz Laser\nDriver=FUZZ\nPort=LPT1:\nResolution=300,300\n"
                               "Paper=1,8500,11000,250,250\n"
                               "Escapes=QUERYESCSUPPORT,GETPHYSPAGESIZE,GETPRINTINGOFFSET,DRAWPATTERNRECT\n"
                               "Output=" + std::string(tmp && *tmp ? tmp : "/tmp") + "\n";
        if (!print::InstallPrinter(settings)) return static_cast<cvreport::view_pass*>(nullptr);
        cvreport::SetPrinterNames(&g_view, "Fuzz Laser", "FUZZ", "LPT1:");
        g_settings.options = &g_options;
        g_options.Set(cvreport::options_block::kPaperForm, 5);
        g_options.Set(cvreport::options_block::kRuleLines, 1);
        return cvreport::STARTVIEWPASS(&g_view, &g_settings);
    }();
    return pass;
}

} // namespace

namespace {

int Render(cvreport::view_pass* pass, const uint8_t* data, size_t size) {
    // Byte 0: first line and section index; byte 1: side, preview, low memory.
    uint8_t a = data[0], b = data[1];
    g_settings.preview = b & 1;
    g_settings.handling.lowMemory = (b >> 1) & 1;
    std::FILE* f = pass->pageFile;
    std::fflush(f);
    if (ftruncate(fileno(f), 0) != 0) return 0;
    std::rewind(f);
    std::fwrite(data + 2, 1, size - 2, f);
    std::fflush(f);
    pass->items.Empty();
    pass->blocks.Empty();
    cvreport::block_record block;
    block.page = 1;
    block.section = static_cast<uint16_t>(1 + a % 5);
    block.blockKey = static_cast<uint16_t>(2005 + (a >> 4) * 20);
    block.top = 530;
    block.right = 2028;
    block.bottom = 4000;
    block.serial = 1;
    uint8_t raw[32];
    block.Pack(raw);
    pass->blocks.Insert(-1, raw);
    for (uint8_t kind = 0; kind <= 14; ++kind) {
        cvreport::data_entry e;
        e.section = block.section;
        e.blockKey = block.blockKey;
        e.serial = block.serial;
        e.renderKind = kind;
        e.firstLine = static_cast<uint16_t>((a >> 3) % 4);
        e.bottom = 900;
        e.bytes = static_cast<uint16_t>(std::min<size_t>(size - 2, 0xFFFF));
        e.Pack(raw);
        pass->items.Insert(-1, raw);
    }
    cvreport::panel_slot slot;
    slot.layout = 25;
    slot.page = 1;
    slot.side = (b >> 2) & 1;
    slot.kind = (b >> 3) % 4;
    slot.date = un_date_time::Make(2026, 1 + (a % 12), 1 + (b % 28));
    if (b & 0x40) { // on a printer page
        cvreport::output::StartDocument("fuzz");
        cvreport::output::StartSheet();
        cvreport::output::SetSheetMapping(1);
        cvreport::RenderPanel(pass, slot, 0, (b >> 4) & 1);
        cvreport::PlayDrawingList(pass, data + 2, size - 2);
        cvreport::output::EndSheet();
        print::AbortDoc(cvreport::output::PrinterDC());
        return 0;
    }
    // On a small preview context (much faster; the same renderer).
    static gdi::HDC preview = gdi::CreateCompatibleDC(0);
    cvreport::output::AttachPreview(preview, 100, 0, 0);
    cvreport::RenderPanel(pass, slot, 0, (b >> 4) & 1);
    cvreport::PlayDrawingList(pass, data + 2, size - 2);
    cvreport::output::DetachPreview();
    return 0;
}

} // namespace

// fontconfig keeps blocks of its configuration unreachable from its start on;
// an input that leaves a font in the output layer's cache makes the leak
// check look, and it would report them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

// The view pass, the printer and the fonts are set up before the first input
// (the font library keeps what it loads at its start for the process).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cvreport::view_pass* pass = Pass();
    if (!pass) return 0;
    for (uint8_t b : {0x00, 0x40, 0x41, 0x45})
        for (uint8_t a = 0; a < 5; ++a) {
            const uint8_t seed[2] = {a, b};
            Render(pass, seed, sizeof seed);
        }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cvreport::view_pass* pass = Pass();
    if (!pass || size < 2) return 0;
    return Render(pass, data, size);
}
