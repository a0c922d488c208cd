// What the report tests share: a virtual 300-dpi letter printer with
// quarter-inch offsets writing its documents into a temporary directory, the
// host's records for a report run, and PDF read-back through poppler.
#pragma once
#include "report/cvreport.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace reporttest {

inline std::string LaserSettings(const std::string& outDir, bool duplex = false, bool escapes = true) {
    std::string s = "Device=Virtual Laser\nDriver=VLASER\nPort=LPT1:\nResolution=300,300\n"
                    "Paper=1,8500,11000,250,250\nPaper=9,8268,11693,250,250\nPaper=11,5846,8268,250,250\n"
                    "Technology=raster\nOutput=" + outDir + "\n";
    if (escapes) s += "Escapes=QUERYESCSUPPORT,GETPHYSPAGESIZE,GETPRINTINGOFFSET,DRAWPATTERNRECT\n";
    if (duplex) s += "Duplex=1\n";
    return s;
}

// A host with one virtual printer, a temporary directory for the page files
// and the printed documents, and report settings of its own.
class HostFixture : public ::testing::Test {
protected:
    void SetUp() override {
        oldTmp_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        tmp = std::make_unique<cvtest::TempDir>();
        std::filesystem::create_directories(tmp->file("spool"));
        std::filesystem::create_directories(tmp->file("temp"));
        setenv("TMPDIR", tmp->file("temp").c_str(), 1);
        print::RemoveAllPrinters();
        print::ClearFailures();
        ASSERT_TRUE(print::InstallPrinter(LaserSettings(tmp->file("spool"), duplex_, escapes_)));
        cvreport::SetPrinterNames(&view, "Virtual Laser", "VLASER", "LPT1:");
        settings.options = &options;
        options.Set(cvreport::options_block::kPaperForm, 5);
    }
    void TearDown() override {
        if (pass) cvreport::STOPVIEWPASS(pass);
        pass = nullptr;
        cvreport::output::ReleasePrinter();
        print::RemoveAllPrinters();
        print::ClearFailures();
        if (oldTmp_.empty()) unsetenv("TMPDIR");
        else setenv("TMPDIR", oldTmp_.c_str(), 1);
        tmp.reset();
    }
    size_t TempFiles() const {
        size_t n = 0;
        for (auto& e : std::filesystem::directory_iterator(tmp->file("temp"))) n += e.is_regular_file();
        return n;
    }
    cvreport::view_pass* Start() {
        pass = cvreport::STARTVIEWPASS(&view, &settings);
        return pass;
    }

    bool duplex_ = false, escapes_ = true;
    std::unique_ptr<cvtest::TempDir> tmp;
    cvreport::print_request view;
    cvreport::options_block options;
    cvreport::report_settings settings;
    cvreport::view_pass* pass = nullptr;

private:
    std::string oldTmp_;
};

// Output of a command; empty when it fails.
inline std::string Run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// The word boxes of a finished document (pdftotext -bbox), after keeping a
// copy of it under the build tree's pictures as name.
inline std::string KeepAndReadBoxes(const std::string& pdf, const std::string& name) {
    std::filesystem::create_directories(CV_IMAGE_DIR "/report");
    std::filesystem::copy_file(pdf, CV_IMAGE_DIR "/report/" + name, std::filesystem::copy_options::overwrite_existing);
    return Run("pdftotext -bbox '" + pdf + "' -");
}

// A page of a document as grey pixels, made by pdftoppm -gray with the
// options given (resolution, page, smoothing).
struct GrayPage {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    int at(int x, int y) const { return x >= 0 && y >= 0 && x < w && y < h ? px[static_cast<size_t>(y) * w + x] : 255; }
    // The darkest pixel within a pixel of (x, y) across a line along x (or y).
    int near(int x, int y, bool alongX) const {
        int v = 255;
        for (int d = -1; d <= 1; ++d) v = std::min(v, alongX ? at(x, y + d) : at(x + d, y));
        return v;
    }
};
// A binary PGM file's size and pixels; false when it is not one.
inline bool ReadPgm(const std::string& path, int* w, int* h, std::vector<uint8_t>* px) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxv = 0;
    in >> magic >> *w >> *h >> maxv;
    in.get();
    if (magic != "P5" || *w <= 0 || *h <= 0) return false;
    px->resize(static_cast<size_t>(*w) * *h);
    in.read(reinterpret_cast<char*>(px->data()), static_cast<std::streamsize>(px->size()));
    return true;
}
inline GrayPage RasterisePage(const std::string& pdf, const std::string& options, const std::string& dir) {
    GrayPage g;
    std::string base = dir + "/page";
    Run("pdftoppm -gray " + options + " -singlefile '" + pdf + "' '" + base + "'");
    if (!ReadPgm(base + ".pgm", &g.w, &g.h, &g.px)) return GrayPage{};
    return g;
}

struct WordBox {
    double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
};
// The box of the first word equal to word; false when there is none.
inline bool FindWord(const std::string& boxes, const std::string& word, WordBox* b) {
    size_t at = boxes.find(">" + word + "<");
    if (at == std::string::npos) return false;
    size_t open = boxes.rfind("<word", at);
    auto read = [&](const char* key) {
        double v = 0;
        std::sscanf(boxes.c_str() + boxes.find(key, open) + std::strlen(key), "%lf", &v);
        return v;
    };
    b->xMin = read("xMin=\"");
    b->yMin = read("yMin=\"");
    b->xMax = read("xMax=\"");
    b->yMax = read("yMax=\"");
    return true;
}

// The records of a view pass's stores, in store order.
inline std::vector<cvreport::block_record> BlocksOf(cvreport::view_pass* pass) {
    std::vector<cvreport::block_record> out;
    for (int32_t i = 0; i < pass->blocks.Count(); ++i) out.push_back(cvreport::block_record::Unpack(pass->blocks.Get(i)));
    return out;
}
inline std::vector<cvreport::page_record> PagesOf(cvreport::view_pass* pass) {
    std::vector<cvreport::page_record> out;
    for (int32_t i = 0; i < pass->pages.Count(); ++i) out.push_back(cvreport::page_record::Unpack(pass->pages.Get(i)));
    return out;
}
inline std::vector<cvreport::data_entry> ItemsOf(cvreport::view_pass* pass) {
    std::vector<cvreport::data_entry> out;
    for (int32_t i = 0; i < pass->items.Count(); ++i) out.push_back(cvreport::data_entry::Unpack(pass->items.Get(i)));
    return out;
}

} // namespace reporttest
