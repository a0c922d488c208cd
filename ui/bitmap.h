// Bitmaps of the host's resources or of Windows bitmap files, with the
// drawing the buttons and bars need: plain, centred, part of the bitmap,
// greyed for a disabled control, and with one colour transparent.
#pragma once
#include "os/cverror.h"
#include "platform/gdi/gdi.h"

class NBBitmap {
public:
    // The bitmap resource id of the host's module, or with systemBitmap set
    // one of the system's own bitmaps (the window layer has none of those:
    // such a bitmap does not load). mError is 111 when nothing loaded.
    NBBitmap(int resourceId, int systemBitmap = 0, unsigned long rop = gdi::SRCCOPY);
    // Takes the handle over.
    explicit NBBitmap(gdi::HBITMAP bitmap, unsigned long rop = gdi::SRCCOPY);
    ~NBBitmap();
    NBBitmap(const NBBitmap&) = delete;
    NBBitmap& operator=(const NBBitmap&) = delete;

    void DrawBitmap(gdi::HDC dc, int x, int y);
    void DrawBitmapCentered(gdi::HDC dc, const gdi::RECT& r, int offset);
    void DrawPartialBitmap(gdi::HDC dc, int x, int y, int sx, int sy, int w, int h);
    void DrawDisabledBitmap(gdi::HDC dc, int x, int y);
    void DrawDisabledBitmapCentered(gdi::HDC dc, const gdi::RECT& r, int offset);
    void DrawDisabledPartialBitmap(gdi::HDC dc, int x, int y, int sx, int sy, int w, int h);
    void DrawTransparentBitmap(gdi::HDC dc, int x, int y, unsigned long key);
    void DrawTransparentBitmapCentered(gdi::HDC dc, const gdi::RECT& r, unsigned long key, int offset);
    void DrawTransparentPartialBitmap(gdi::HDC dc, int x, int y, int sx, int sy, int w, int h, unsigned long key);

    // Replaces the bitmap by a Windows bitmap file (its colour table becomes
    // a registered palette). 0; 107 when the file is shorter than it says;
    // 111 without memory or a screen context; 113 when it is not a bitmap
    // file this reader takes or a field points outside its data; the file's
    // own codes when it cannot be opened or read. On failure the bitmap and
    // its palette stay as they were.
    CVError ReadFromDisk(const char* path);

    gdi::HBITMAP Handle() const { return mBitmap; }
    gdi::HPALETTE Palette() const { return mPalette; }
    int16_t Error() const { return mError; }
    // Width and height (0, 0 without a bitmap).
    gdi::SIZE Size() const;

protected:
    gdi::HBITMAP mBitmap = 0;
    gdi::HPALETTE mPalette = 0;
    int16_t mError = 0;
    uint32_t mRop = gdi::SRCCOPY;

private:
    // Where a bitmap of this size lands centred in r.
    gdi::POINT centre(const gdi::RECT& r, int offset) const;
};

// A bitmap cut into rows x columns equal cells.
class NBArrayBitmap : public NBBitmap {
public:
    NBArrayBitmap(int resourceId, int rows, int columns);
    NBArrayBitmap(gdi::HBITMAP bitmap, int rows, int columns);
    int16_t CellHeight() const { return mCellHeight; }
    int16_t CellWidth() const { return mCellWidth; }

protected:
    int16_t mCellHeight = 0;
    int16_t mCellWidth = 0;

private:
    void cells(int rows, int columns);
};
