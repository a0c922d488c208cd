// The stored paper-handling value and the test's record: a value as the INI
// file may hold it (any bytes), read, stored over and read again; then the
// record's nine words as a damaged or foreign record may hold them, turned
// into picture codes, loading sentences and sheet pictures.
#include "report/paper.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

gdi::HDC Canvas() {
    static gdi::HDC dc = [] {
        gdi::HDC mem = gdi::CreateCompatibleDC(0);
        gdi::HBITMAP bmp = gdi::CreateCompatibleBitmap(mem, 85, 110);
        gdi::SelectObject(mem, bmp);
        return mem;
    }();
    return dc;
}

bool SameFlags(const cvreport::paper_handling& a, const cvreport::paper_handling& b) {
    return a.firstSheetOnTop == b.firstSheetOnTop && a.pass2OnPrintedSide == b.pass2OnPrintedSide &&
           a.pass2SideInverted == b.pass2SideInverted && a.printerDuplexes == b.printerDuplexes &&
           a.pass2UpsideDown == b.pass2UpsideDown && a.noticeVisible == b.noticeVisible &&
           a.holesMatchNotice == b.holesMatchNotice;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The value: the bytes up to the first newline (or all of them).
    const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
    const size_t valueLength = nl ? static_cast<size_t>(nl - data) : size;
    std::string value(reinterpret_cast<const char*>(data), valueLength);
    const cvreport::paper_handling read = cvreport::ParsePaperHandling(value.c_str());
    if (read.shadeLevel < 0 || read.shadeLevel > 255) std::abort();
    // Storing the flags over the value and reading it back gives the flags
    // stored, and keeps everything after the seventh character.
    const std::string stored = cvreport::PaperHandlingValue(value.c_str(), read);
    const cvreport::paper_handling again = cvreport::ParsePaperHandling(stored.c_str());
    if (!SameFlags(read, again)) std::abort();
    const std::string kept = value.c_str(); // the text stops at its zero
    if (kept.size() > 7 && stored.compare(7, std::string::npos, kept, 7, std::string::npos) != 0) std::abort();

    // The record: the 18 bytes after the newline, zero-padded.
    uint8_t record[18] = {};
    const uint8_t* rest = nl ? nl + 1 : data + size;
    const size_t restLength = static_cast<size_t>(data + size - rest);
    std::memcpy(record, rest, restLength < 18 ? restLength : 18);
    const cvreport::paper_handling ph = cvreport::UnpackPaperHandling(record);
    const uint8_t* tail = rest + (restLength < 18 ? restLength : 18);
    const size_t tailLength = static_cast<size_t>(data + size - tail);
    const int form = tailLength > 0 ? static_cast<int8_t>(tail[0]) : 0;
    const int angle = tailLength > 1 ? (tail[1] & 1 ? 270 : 90) : 90;
    const int kind = tailLength > 2 ? tail[2] % 5 : 1;
    for (int column = -1; column <= 3; ++column) {
        const int code = cvreport::PictureCode(ph, column, form, angle);
        if (code < 0 || code > 7) std::abort();
        char sentence[500];
        const int n = cvreport::LoadingInstruction(code, form, sentence, sizeof sentence);
        if (n <= 0 || n >= static_cast<int>(sizeof sentence)) std::abort();
        if (column == 0) {
            gdi::HDC dc = Canvas();
            const int saved = gdi::SaveDC(dc);
            gdi::SetMapMode(dc, gdi::MM_ANISOTROPIC);
            gdi::SetWindowExt(dc, 8500, 11000);
            gdi::SetViewportExt(dc, 85, 110);
            cvreport::output::AttachPreview(dc, 100, 0, 0);
            cvreport::DrawSheetPicture(form, code);
            cvreport::DrawSheetText(kind, (kind & 1) + 1);
            cvreport::output::DetachPreview();
            gdi::RestoreDC(dc, saved);
        }
    }
    // Any code the caller hands in, turned or not.
    const int anyCode = tailLength > 3 ? static_cast<int8_t>(tail[3]) : 0;
    const int turned = cvreport::ROTATEORIENTATION(anyCode, form, ph.noticeVisible, angle);
    if (anyCode >= 0 && anyCode <= 3 && form == 1 && (turned < 4 || turned > 7)) std::abort();
    std::string s = cvreport::LoadingInstruction(anyCode, form);
    if (s.empty()) std::abort();
    return 0;
}
