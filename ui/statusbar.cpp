/*
 * Draws a status bar of eight panes, or one line of help text in their place. The Update methods
 * store a value and invalidate just the panes that show it; Paint later asks PaneText for each
 * text, so the stored fields are the only link between the two. EvSize computes the pane
 * rectangles that both the invalidation and Paint rely on. Most setters do nothing until the
 * window exists, so values given earlier are lost. Editor mode changes what panes 3, 4 and 5 show.
 */
#include "ui/statusbar.h"

#include "db/database/db.h"
#include "db/entries/format.h"
#include "platform/kernel/kcodepage.h"
#include "ui/bitmap.h"
#include "ui/cvgdi.h"
#include "ui/cvui.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {
constexpr gdi::COLORREF kBackground = gdi::RGB(192, 192, 192);
// Pane widths in average character widths (pane 1 is the bitmap's, pane 7
// takes the rest).
constexpr int kWidths[NBStatusBar::kPanes] = {21, 0, 25, 10, 12, 4, 4, 0};
constexpr uint8_t kChecksMembers = 0x04;
} // namespace

NBStatusBar::NBStatusBar(fw::TWindow* parent, fw::TModule* module) : fw::TWindow(parent, nullptr, module) {
    Attr.Style = 0x56000000; // child, visible, clip siblings, clip children
    mDateTime = CVDate::CurDateTime();
    mEmailBitmap = new NBBitmap(kMailBitmap);
    // Measured here because SetupWindow needs the width for the bar's height and EvSize needs it
    // for pane 1.
    mEmailBitmapWidth = static_cast<int16_t>(mEmailBitmap->Size().cx);
}

NBStatusBar::~NBStatusBar() { delete mEmailBitmap; }

// The negative height asks for a character height of 10 units rather than a cell height. The
// caller owns the font and has to delete it.
gdi::HFONT NBStatusBar::makeFont() {
    gdi::LOGFONT lf;
    lf.lfHeight = -10;
    lf.lfWeight = gdi::FW_BOLD;
    std::strcpy(lf.lfFaceName, "MS Sans Serif");
    return gdi::CreateFontIndirect(&lf);
}

void NBStatusBar::measureFont() {
    gdi::HDC dc = user::GetDC(HWindow);
    mFont = makeFont();
    mOldFont = gdi::SelectObject(dc, mFont);
    gdi::GetTextMetrics(dc, &mTextMetric);
    // The font must leave the DC before it is deleted. mFont and mOldFont are shared with Paint
    // and are 0 again once either is done.
    gdi::SelectObject(dc, mOldFont);
    gdi::DeleteObject(mFont);
    mFont = mOldFont = 0;
    user::ReleaseDC(HWindow, dc);
}

void NBStatusBar::SetupWindow() {
    fw::TWindow::SetupWindow();
    measureFont();
    // With text 13 high, no leading and a bitmap 16 wide, this gives max(13, 18) + 9 = 27.
    mBarHeight = static_cast<int16_t>(
        std::max(mTextMetric.tmHeight + mTextMetric.tmExternalLeading, mEmailBitmapWidth + 2) + 9);
}

void NBStatusBar::ShowHide(int show) {
    if (HWindow) user::ShowWindow(HWindow, show);
}

// While the flag is 0, changes only mark areas invalid and wait for the next paint message.
// Setting it paints at once whatever has gathered.
void NBStatusBar::SetRedrawStatus(int flag) {
    mRedraw = static_cast<int16_t>(flag);
    if (flag && HWindow) user::UpdateWindow(HWindow);
}

// Callers check HWindow first, and the rectangles are those of the last EvSize. Nothing is erased,
// because Paint covers each pane's inside itself.
void NBStatusBar::changed(std::initializer_list<int> panes) {
    for (int i : panes) user::InvalidateRect(HWindow, &mPanes[i], false);
    if (mRedraw) user::UpdateWindow(HWindow);
}

void NBStatusBar::EditorMode(int flag) {
    if (!HWindow) return;
    // Reduced to 0 or 1, so that two different non-zero flags do not count as a change.
    int16_t f = static_cast<int16_t>(flag != 0);
    if (f == mEditorMode) return;
    mEditorMode = f;
    changed({3, 4, 5});
}

void NBStatusBar::UpdateDateTime() {
    if (!HWindow) return;
    mDateTime = CVDate::CurDateTime();
    changed({0});
}

// Clearing the field and copying at most size - 1 characters keeps it terminated; a longer name is
// cut and a null one leaves it empty.
void NBStatusBar::storeName(char* field, size_t size, const char* name, int pane) {
    if (!HWindow) return;
    std::memset(field, 0, size);
    if (name) std::strncpy(field, name, size - 1);
    // Panes 3 and 4 show line and column in editor mode, so the name is only kept. Leaving that
    // mode invalidates both panes and brings it up.
    if (mEditorMode) return;
    changed({pane});
}

void NBStatusBar::UpdateDbName(const char* name) { storeName(mDbName, sizeof mDbName, name, 3); }

void NBStatusBar::UpdateUserName(const char* name) { storeName(mUserName, sizeof mUserName, name, 4); }

void NBStatusBar::UpdateEmailFlag(int flag) { store(mEmailFlag, flag, -1, {1}); }

void NBStatusBar::UpdateSelectionCount(long count) { store(mSelectionCount, count, -1, {2}); }

void NBStatusBar::UpdateLineCol(int line, int column) {
    if (!HWindow) return;
    mLine = static_cast<int16_t>(line);
    mColumn = static_cast<int16_t>(column);
    // The position is kept even outside editor mode, ready for when EditorMode invalidates these
    // panes.
    if (!mEditorMode) return;
    changed({3, 4});
}

void NBStatusBar::UpdateInsertFlag(int flag) { store(mInsert, flag, 1, {5}); }

void NBStatusBar::UpdateReadOnlyFlag(int flag) { store(mReadOnly, flag, -1, {6}); }

void NBStatusBar::UpdateHelp(unsigned helpId) {
    if (!HWindow) return;
    // 0xFFFF brings the panes back. Any other id, 0 included, starts help mode, where 0 shows a
    // blank line.
    if (helpId == 0xFFFF) {
        mHelpMode = 0;
    } else {
        mHelpID = static_cast<uint16_t>(helpId);
        mHelpMode = 1;
    }
    user::InvalidateRect(HWindow, nullptr, false);
    if (mRedraw) user::UpdateWindow(HWindow);
}

// Gives the text of a pane from the stored fields. Pane 1 falls to the default and yields nothing,
// since Paint draws its bitmap directly.
std::string NBStatusBar::PaneText(int i) const {
    char buf[64] = {};
    NBDatabase* db = CVUIData::CurrentDB();
    switch (i) {
    case 0: {
        char date[21] = {}, time[cvfmt::kTimeBuffer + 1] = {};
        FormatDate(db, mDateTime, date, 20, 0);
        // The low eleven bits of the date value, 0 to 2047, are passed on as the time.
        FormatTime(db, static_cast<short>(mDateTime.value & 0x7FF), time, 0, 0);
        return std::string(date) + " " + time;
    }
    case 2:
        if (!mSelectionCount) return "";
        std::snprintf(buf, sizeof buf, "%ld %s", static_cast<long>(mSelectionCount),
                      mSelectionCount == 1 ? "Entry Selected" : "Entries Selected");
        return buf;
    case 3:
        if (mEditorMode) {
            std::snprintf(buf, sizeof buf, "Line: %d", mLine);
            return buf;
        } else {
            std::string s = mDbName;
            for (size_t k = 0; k < s.size(); ++k) {
                // The unsigned type keeps characters above 127 from turning negative. A name such
                // as "SALES Team" is shown as "Sales team".
                auto c = static_cast<unsigned char>(s[k]);
                s[k] = static_cast<char>(k == 0 ? kernel::AnsiUpperChar(c) : kernel::AnsiLowerChar(c));
            }
            return s;
        }
    case 4:
        if (mEditorMode) {
            std::snprintf(buf, sizeof buf, "Char: %d", mColumn);
            return buf;
        }
        // The user name appears only when a database is current and its flags have this bit set.
        return db && (db->MasterInfo().Flags() & kChecksMembers) ? std::string(mUserName) : std::string();
    case 5: return mEditorMode ? (mInsert ? "Ins" : "Ov") : "";
    case 6: return mReadOnly ? "RO" : "";
    case 7:
        user::LoadString(CVUIData::HostInstance(), kHostText, buf, 60);
        return buf;
    default: return "";
    }
}

// Lays the panes out from left to right, 4 pixels apart and 4 in from the edges. With an average
// character width of 6 and a bitmap 16 wide, pane 0 runs from 4 to 130, pane 1 from 134 to 154 and
// pane 2 from 158 to 308. Pane 1 depends on pane 0's right edge, so the order matters.
void NBStatusBar::EvSize(user::WPARAM, user::LPARAM) {
    gdi::RECT r;
    user::GetClientRect(HWindow, &r);
    gdi::InflateRect(&r, -4, -4);
    measureFont();
    const int ave = mTextMetric.tmAveCharWidth;
    int left = r.left;
    for (int i = 0; i < kPanes; ++i) {
        int right;
        if (i == 1) right = mPanes[0].right + mEmailBitmapWidth + 8;
        else if (i == 7) right = r.right;
        else right = left + kWidths[i] * ave;
        mPanes[i] = gdi::RECT{left, r.top, right, r.bottom};
        left = right + 4;
    }
    DefaultProcessing();
    // Erases as well, unlike the other updates, because the panes may have moved and left old
    // edges behind.
    user::InvalidateRect(HWindow, nullptr, true);
    user::UpdateWindow(HWindow);
}

// Draws the border, then either the help line or the panes, and puts the DC's colours and font
// back. The border's rings start at pixels 0, 1, 2 and 3 on the left and top, inside the margin
// EvSize leaves. Without host brushes the plain frames are left out.
void NBStatusBar::Paint(gdi::HDC dc, bool, gdi::RECT&) {
    gdi::COLORREF oldBk = gdi::SetBkColor(dc, kBackground);
    gdi::COLORREF oldText = gdi::SetTextColor(dc, 0);
    stBrushes* brushes = CVUIData::Brushes();
    gdi::RECT r;
    user::GetClientRect(HWindow, &r);
    if (brushes) gdi::FrameRect(dc, &r, brushes->mBrush[stBrushes::kFrame]);
    gdi::InflateRect(&r, -1, -1);
    CVGdi::Draw3DRect(dc, &r, 0);
    r.left += 1;
    r.top += 1;
    if (brushes) gdi::FrameRect(dc, &r, brushes->mBrush[stBrushes::kFace]);
    gdi::InflateRect(&r, -1, -1);
    if (brushes) gdi::FrameRect(dc, &r, brushes->mBrush[stBrushes::kFace]);
    mFont = makeFont();
    mOldFont = gdi::SelectObject(dc, mFont);
    if (mHelpMode) {
        char text[120] = {};
        // For id 0 or a string that does not load, a single blank is drawn, so the opaque fill
        // still wipes the previous help text.
        if (!mHelpID || !user::LoadString(CVUIData::HostInstance(), mHelpID, text, sizeof text))
            std::strcpy(text, " ");
        r.left += 1;
        r.top += 1;
        r.right -= 2;
        r.bottom -= 2;
        CVGdi::Draw3DRect(dc, &r, 1);
        r.left += 1;
        r.top += 1;
        gdi::ExtTextOut(dc, r.left + 2, r.top + 2, gdi::ETO_OPAQUE | gdi::ETO_CLIPPED, &r, text,
                        static_cast<int>(std::strlen(text)), nullptr);
    } else {
        for (int i = 0; i < kPanes; ++i) {
            gdi::RECT p = mPanes[i];
            if (i > 0) {
                // The space between two panes is filled by hand, since returning from help mode
                // invalidates without erasing and the old text would show through.
                gdi::RECT gap{mPanes[i - 1].right + 1, p.top - 1, p.left, p.bottom + 1};
                CVGdi::FillRectWithBackgnd(dc, &gap);
            }
            CVGdi::Draw3DRect(dc, &p, 1);
            p.left += 1;
            p.top += 1;
            if (i == 1) {
                // Filled before the flag is tested, so that a cleared flag also removes the bitmap
                // drawn earlier.
                CVGdi::FillRectWithBackgnd(dc, &p);
                if (mEmailFlag && mEmailBitmap) mEmailBitmap->DrawBitmap(dc, p.left + 1, p.top + 1);
                continue;
            }
            std::string t = PaneText(i);
            // The opaque fill replaces the old text up to the pane's edges, and clipping keeps a
            // long name out of the next pane.
            gdi::ExtTextOut(dc, p.left + 2, p.top + 2, gdi::ETO_OPAQUE | gdi::ETO_CLIPPED, &p, t.c_str(),
                            static_cast<int>(t.size()), nullptr);
        }
    }
    gdi::SelectObject(dc, mOldFont);
    gdi::DeleteObject(mFont);
    mFont = mOldFont = 0;
    gdi::SetBkColor(dc, oldBk);
    gdi::SetTextColor(dc, oldText);
}

bool NBStatusBar::Find(fw::TEventInfo& ev) {
    static const fw::TResponseEntry table[] = {
        {user::WM_SIZE, 0, fw::DispatchWL<NBStatusBar, &NBStatusBar::EvSize>},
        {0, 0, nullptr},
    };
    // The bar's own table is searched first; events it does not list go on to the base window.
    return fw::SearchEntries(table, ev) || fw::TWindow::Find(ev);
}
