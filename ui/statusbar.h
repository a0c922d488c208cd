// The status line along the bottom of the host's main window: eight sunken
// panes (date and time, new mail, selected entries, database and user, or
// the editor's line, column and mode, a read-only mark and a text of the
// host's), or across the whole bar the help text of the control with the
// focus. It shows only what its update operations last set.
#pragma once
#include "os/cvdate.h"
#include "platform/user/framework.h"

#include <string>

class NBBitmap;

class NBStatusBar : public fw::TWindow {
public:
    static constexpr int kPanes = 8;
    static constexpr int kMailBitmap = 2590;
    static constexpr int kHostText = 1143;

    NBStatusBar(fw::TWindow* parent, fw::TModule* module);
    ~NBStatusBar() override;

    void SetupWindow() override;
    void ShowHide(int show);
    void SetRedrawStatus(int flag);
    void EditorMode(int flag);
    void UpdateDateTime();
    void UpdateDbName(const char* name);
    void UpdateUserName(const char* name);
    void UpdateEmailFlag(int flag);
    void UpdateSelectionCount(long count);
    void UpdateLineCol(int line, int column);
    void UpdateInsertFlag(int flag);
    void UpdateReadOnlyFlag(int flag);
    void UpdateHelp(unsigned helpId);
    void Paint(gdi::HDC dc, bool erase, gdi::RECT& rect) override;
    virtual void EvSize(user::WPARAM type, user::LPARAM size);
    bool Find(fw::TEventInfo& ev) override;

    int16_t BarHeight() const { return mBarHeight; }
    const gdi::RECT& Pane(int i) const { return mPanes[i]; }
    bool InHelpMode() const { return mHelpMode != 0; }
    // The text pane i shows now.
    std::string PaneText(int i) const;

protected:
    gdi::HFONT makeFont();
    void changed(std::initializer_list<int> panes);
    // Stores a name shown outside the editor and repaints its pane.
    void storeName(char* field, size_t size, const char* name, int pane);
    // Reads the bar font's metrics into mTextMetric.
    void measureFont();
    // Stores a pane's value and repaints the panes that show it; mode -1
    // repaints always, 0 only outside the editor, 1 only inside it.
    template <typename T, typename V> void store(T& field, V value, int mode, std::initializer_list<int> panes) {
        if (!HWindow) return;
        field = static_cast<T>(value);
        if (mode >= 0 && (mEditorMode != 0) != (mode == 1)) return;
        changed(panes);
    }

    int16_t mBarHeight = 0;
    int16_t mRedraw = 1;
    un_date_time mDateTime;
    int16_t mEditorMode = 0;
    int16_t mHelpMode = 0;
    uint16_t mHelpID = 0;
    int16_t mEmailFlag = 0;
    int16_t mInsert = 0;
    int16_t mReadOnly = 0;
    int32_t mSelectionCount = 0;
    int16_t mLine = 0, mColumn = 0;
    char mDbName[9] = {};
    char mUserName[13] = {};
    gdi::RECT mPanes[kPanes];
    gdi::HFONT mFont = 0, mOldFont = 0;
    gdi::TEXTMETRIC mTextMetric;
    NBBitmap* mEmailBitmap = nullptr;
    int16_t mEmailBitmapWidth = 0;
};
