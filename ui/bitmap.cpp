#include "ui/bitmap.h"

#include "os/cvfile.h"
#include "ui/cvgdi.h"
#include "ui/cvui.h"
#include "ui/dib.h"
#include "ui/palette.h"

#include <algorithm>
#include <new>
#include <vector>

namespace {

// Sizes and positions of the bitmap (device pixels) as logical units of dc.
gdi::POINT ToLogical(gdi::HDC dc, int x, int y) {
    gdi::POINT p{x, y};
    gdi::DPtoLP(dc, &p, 1);
    return p;
}
gdi::POINT ToLogicalSize(gdi::HDC dc, int w, int h) {
    gdi::POINT o = ToLogical(dc, 0, 0), p = ToLogical(dc, w, h);
    return gdi::POINT{p.x - o.x, p.y - o.y};
}

// A memory context like dc: its mapping mode and, when asked, its window origin.
gdi::HDC MemoryLike(gdi::HDC dc, bool origin) {
    gdi::HDC mem = gdi::CreateCompatibleDC(dc);
    if (!mem) return 0;
    gdi::SetMapMode(mem, gdi::GetMapMode(dc));
    if (origin) {
        gdi::POINT o = gdi::SetWindowOrg(dc, 0, 0);
        gdi::SetWindowOrg(dc, o.x, o.y);
        gdi::SetWindowOrg(mem, o.x, o.y);
    }
    return mem;
}

// Copies the part (sx, sy, w, h) of bitmap to (x, y) of dc with white
// background and black text, as a monochrome bitmap expects.
void BlitBitmap(gdi::HDC dc, gdi::HBITMAP bitmap, int x, int y, int sx, int sy, int w, int h, uint32_t rop) {
    gdi::COLORREF bk = gdi::SetBkColor(dc, gdi::RGB(255, 255, 255));
    gdi::COLORREF text = gdi::SetTextColor(dc, 0);
    if (gdi::HDC mem = MemoryLike(dc, true)) {
        gdi::HGDIOBJ old = gdi::SelectObject(mem, bitmap);
        gdi::POINT size = ToLogicalSize(dc, w, h), src = ToLogical(dc, sx, sy);
        gdi::BitBlt(dc, x, y, size.x, size.y, mem, src.x, src.y, rop);
        gdi::SelectObject(mem, old);
        gdi::DeleteDC(mem);
    }
    gdi::SetBkColor(dc, bk);
    gdi::SetTextColor(dc, text);
}

} // namespace

NBBitmap::NBBitmap(int resourceId, int systemBitmap, unsigned long rop) : mRop(static_cast<uint32_t>(rop)) {
    if (!systemBitmap) mBitmap = cvui::LoadBitmapResource(CVUIData::HostInstance(), resourceId);
    if (!mBitmap) mError = cverr::kNoMemory;
}

NBBitmap::NBBitmap(gdi::HBITMAP bitmap, unsigned long rop) : mBitmap(bitmap), mRop(static_cast<uint32_t>(rop)) {}

NBBitmap::~NBBitmap() {
    if (mPalette) {
        if (NBPaletteMgr* m = CVUIData::PaletteMgr()) m->UnregisterPalette(mPalette);
    }
    if (mBitmap) gdi::DeleteObject(mBitmap);
}

gdi::SIZE NBBitmap::Size() const {
    gdi::BITMAP bm;
    if (!mBitmap || gdi::GetObject(mBitmap, sizeof bm, &bm) != sizeof bm) return gdi::SIZE{};
    return gdi::SIZE{bm.bmWidth, bm.bmHeight};
}

gdi::POINT NBBitmap::centre(const gdi::RECT& r, int offset) const {
    gdi::SIZE s = Size();
    int x = (r.right - r.left - s.cx) / 2 + r.left + offset;
    int y = (r.bottom - r.top - s.cy) / 2 + r.top + offset;
    return gdi::POINT{std::max(x, static_cast<int>(r.left)), std::max(y, static_cast<int>(r.top))};
}

void NBBitmap::DrawBitmap(gdi::HDC dc, int x, int y) {
    gdi::SIZE s = Size();
    DrawPartialBitmap(dc, x, y, 0, 0, s.cx, s.cy);
}

void NBBitmap::DrawBitmapCentered(gdi::HDC dc, const gdi::RECT& r, int offset) {
    gdi::POINT p = centre(r, offset);
    DrawBitmap(dc, p.x, p.y);
}

void NBBitmap::DrawPartialBitmap(gdi::HDC dc, int x, int y, int sx, int sy, int w, int h) {
    if (!mBitmap) return;
    // Before the host hands over its palette manager nothing is realised.
    NBPaletteMgr* mgr = CVUIData::PaletteMgr();
    gdi::HPALETTE prev = mgr ? mgr->Realize(dc, mPalette) : 0;
    BlitBitmap(dc, mBitmap, x, y, sx, sy, w, h, mRop);
    if (prev) gdi::SelectPalette(dc, prev, true);
}

void NBBitmap::DrawDisabledBitmap(gdi::HDC dc, int x, int y) {
    gdi::SIZE s = Size();
    DrawDisabledPartialBitmap(dc, x, y, 0, 0, s.cx, s.cy);
}

void NBBitmap::DrawDisabledBitmapCentered(gdi::HDC dc, const gdi::RECT& r, int offset) {
    gdi::POINT p = centre(r, offset);
    DrawDisabledBitmap(dc, p.x, p.y);
}

void NBBitmap::DrawDisabledPartialBitmap(gdi::HDC dc, int x, int y, int sx, int sy, int w, int h) {
    if (!mBitmap) return;
    gdi::HBITMAP grey = CVGdi::CreateDisabledBitmap(mBitmap);
    if (!grey) return;
    BlitBitmap(dc, grey, x, y, sx, sy, w, h, mRop);
    gdi::DeleteObject(grey);
}

void NBBitmap::DrawTransparentBitmap(gdi::HDC dc, int x, int y, unsigned long key) {
    gdi::SIZE s = Size();
    DrawTransparentPartialBitmap(dc, x, y, 0, 0, s.cx, s.cy, key);
}

void NBBitmap::DrawTransparentBitmapCentered(gdi::HDC dc, const gdi::RECT& r, unsigned long key, int offset) {
    gdi::POINT p = centre(r, offset);
    DrawTransparentBitmap(dc, p.x, p.y, key);
}

void NBBitmap::DrawTransparentPartialBitmap(gdi::HDC dc, int x, int y, int sx, int sy, int w, int h,
                                            unsigned long key) {
    if (!mBitmap || w <= 0 || h <= 0) return;
    const gdi::COLORREF k = static_cast<gdi::COLORREF>(key) & 0xFFFFFF;
    gdi::HDC src = MemoryLike(dc, true);
    gdi::HDC mask = MemoryLike(dc, false);
    gdi::HBITMAP maskBmp = gdi::CreateBitmap(w, h, 1, 1, nullptr);
    if (!src || !mask || !maskBmp) {
        if (src) gdi::DeleteDC(src);
        if (mask) gdi::DeleteDC(mask);
        if (maskBmp) gdi::DeleteObject(maskBmp);
        return;
    }
    gdi::POINT size = ToLogicalSize(dc, w, h), at = ToLogical(dc, sx, sy);
    gdi::HGDIOBJ oldSrc = gdi::SelectObject(src, mBitmap);
    gdi::HGDIOBJ oldMask = gdi::SelectObject(mask, maskBmp);
    NBPaletteMgr* mgr = CVUIData::PaletteMgr();
    gdi::HPALETTE prev = mgr ? mgr->Realize(dc, mPalette) : 0;
    gdi::COLORREF dcBk = gdi::GetBkColor(dc), dcText = gdi::GetTextColor(dc);
    // The mask: 1 where the bitmap shows the key colour.
    gdi::SetBkColor(src, k);
    gdi::BitBlt(mask, 0, 0, size.x, size.y, src, at.x, at.y, gdi::SRCCOPY);
    // The key-coloured pixels of the bitmap go black.
    gdi::SetBkColor(src, 0);
    gdi::SetTextColor(src, gdi::RGB(255, 255, 255));
    gdi::BitBlt(src, at.x, at.y, size.x, size.y, mask, 0, 0, gdi::SRCAND);
    // The target keeps its pixels under the key colour and takes the rest.
    gdi::SetBkColor(dc, gdi::RGB(255, 255, 255));
    gdi::SetTextColor(dc, 0);
    gdi::BitBlt(dc, x, y, size.x, size.y, mask, 0, 0, gdi::SRCAND);
    gdi::BitBlt(dc, x, y, size.x, size.y, src, at.x, at.y, gdi::SRCPAINT);
    // The bitmap gets its key colour back.
    gdi::SetBkColor(src, k);
    gdi::SetTextColor(src, 0);
    gdi::BitBlt(src, at.x, at.y, size.x, size.y, mask, 0, 0, gdi::SRCPAINT);
    gdi::SetBkColor(dc, dcBk);
    gdi::SetTextColor(dc, dcText);
    if (prev) gdi::SelectPalette(dc, prev, true);
    gdi::SelectObject(src, oldSrc);
    gdi::SelectObject(mask, oldMask);
    gdi::DeleteDC(src);
    gdi::DeleteDC(mask);
    gdi::DeleteObject(maskBmp);
}

CVError NBBitmap::ReadFromDisk(const char* path) {
    // Read only, keeping writers out while it is read: a read-only file or
    // share shows, and other readers are not kept out.
    CVFile file;
    CVError err = file.OpenFile(path, CVFile::kReadOnly | CVFile::kBinary, CVFile::kShareDenyWrite);
    if (err) return err;
    uint8_t head[14];
    unsigned short got = 0;
    if ((err = file.Read(head, sizeof head, &got)) != 0) return err;
    if (got < sizeof head) return cverr::kReadError;
    if (head[0] != 'B' || head[1] != 'M') return cverr::kBadVersion;
    const uint32_t fileSize = head[2] | (head[3] << 8) | (head[4] << 16) | (static_cast<uint32_t>(head[5]) << 24);
    const uint32_t bitsAt = head[10] | (head[11] << 8) | (head[12] << 16) | (static_cast<uint32_t>(head[13]) << 24);
    if (fileSize < sizeof head) return cverr::kBadVersion;
    // A file shorter than its header says is a short read, found before
    // anything of that size is allocated.
    if (static_cast<int64_t>(fileSize) > file.FileLength()) return cverr::kReadError;
    std::vector<uint8_t> block;
    try {
        block.resize(fileSize - sizeof head);
    } catch (const std::bad_alloc&) {
        return cverr::kNoMemory;
    }
    for (size_t at = 0; at < block.size();) {
        unsigned short piece = static_cast<unsigned short>(std::min<size_t>(block.size() - at, 32768));
        if ((err = file.Read(block.data() + at, piece, &got)) != 0) return err;
        if (got < piece) return cverr::kReadError;
        at += piece;
    }
    file.CloseFile();
    if (bitsAt < sizeof head) return cverr::kBadVersion;
    cvui::DibImage img;
    if ((err = cvui::ParseDib(block.data(), block.size(), bitsAt - sizeof head, &img)) != 0) return err;
    gdi::HDC screen = user::GetDC(0);
    if (!screen) return cverr::kNoMemory;
    // The new bitmap first: the palette is registered only for a bitmap that
    // is kept, and the old one's goes when it is replaced.
    gdi::HBITMAP bmp = cvui::MakeBitmap(img);
    if (!bmp) {
        user::ReleaseDC(0, screen);
        return cverr::kNoMemory;
    }
    NBPaletteMgr* mgr = CVUIData::PaletteMgr();
    gdi::HPALETTE pal = 0;
    if (mgr && !img.colours.empty()) {
        // The entries are already red, green, blue.
        pal = mgr->RegisterPalette(img.colours.data(), static_cast<int>(img.colours.size()), 0);
        gdi::HPALETTE prev = mgr->Realize(screen, pal);
        if (prev) gdi::SelectPalette(screen, prev, true);
    }
    user::ReleaseDC(0, screen);
    if (mBitmap) gdi::DeleteObject(mBitmap);
    mBitmap = bmp;
    if (mPalette && mgr) mgr->UnregisterPalette(mPalette);
    mPalette = pal;
    mError = 0;
    return 0;
}

NBArrayBitmap::NBArrayBitmap(int resourceId, int rows, int columns) : NBBitmap(resourceId, 0, gdi::SRCCOPY) {
    cells(rows, columns);
}

NBArrayBitmap::NBArrayBitmap(gdi::HBITMAP bitmap, int rows, int columns) : NBBitmap(bitmap, gdi::SRCCOPY) {
    cells(rows, columns);
}

void NBArrayBitmap::cells(int rows, int columns) {
    if (!mBitmap) return;
    gdi::SIZE s = Size();
    // A count of 0 would divide by zero: such a bitmap has no cells.
    mCellHeight = rows > 0 ? static_cast<int16_t>(s.cy / rows) : 0;
    mCellWidth = columns > 0 ? static_cast<int16_t>(s.cx / columns) : 0;
}
