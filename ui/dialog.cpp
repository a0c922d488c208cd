/*
 * Dialog bases that keep the host's help context in step with the active dialog and put smart
 * buttons on controls listed in a resource beside the template. The constructor makes the button
 * objects, activation sets the help context again and announces a modal dialog to the main window,
 * and the destructor restores the old context. The merge dialog also swaps a group of controls at
 * run time: it parses a second template, creates its controls around a placeholder, and later
 * removes whatever lies inside that placeholder. The template id kept by the merge tells the
 * removal which button objects to delete first.
 */
#include "ui/dialog.h"

#include "ui/buttons.h"
#include "ui/cvgdi.h"
#include "ui/cvui.h"

#include <string>
#include <vector>

using namespace user;

namespace {

constexpr unsigned WM_SETREDRAW = 0x0B;
constexpr uint32_t kNoParentNotify = 4;
constexpr unsigned HELP_CONTEXT = 1, HELP_INDEX = 3;

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// A dialog template read within its resource's bytes.
struct Item {
    int x, y, cx, cy;
    unsigned id;
    uint32_t style;
    std::string cls, text;
    // Points into the resource's bytes, so an Item must not be used after they are gone.
    const uint8_t* data; // the creation data (null when none)
};

// A bounds-checked cursor. The first read past the end clears ok for good, and from then on
// numbers read as 0 and texts as empty, so a caller may read several fields and test ok once.
struct Reader {
    const uint8_t* p;
    size_t n, at = 0;
    bool ok = true;
    bool need(size_t k) {
        if (!ok || at + k > n) ok = false;
        return ok;
    }
    unsigned u8() { return need(1) ? p[at++] : 0; }
    unsigned u16() {
        if (!need(2)) return 0;
        at += 2;
        return U16(p + at - 2);
    }
    uint32_t u32() {
        // The low word is read in a statement of its own, because the operands of | have no fixed
        // order of evaluation.
        uint32_t lo = u16();
        return lo | (static_cast<uint32_t>(u16()) << 16);
    }
    std::string text() {
        std::string s;
        while (need(1)) {
            char c = static_cast<char>(p[at++]);
            if (!c) return s;
            s += c;
        }
        return s;
    }
};

// False when the template runs past its bytes.
bool ParseTemplate(const std::vector<uint8_t>& bytes, std::vector<Item>* items) {
    static const char* kStock[] = {"BUTTON", "EDIT", "STATIC", "LISTBOX", "SCROLLBAR", "COMBOBOX"};
    Reader r{bytes.data(), bytes.size()};
    uint32_t style = r.u32();
    unsigned count = r.u8();
    for (int i = 0; i < 4; ++i) r.u16();
    r.text(); // menu
    r.text(); // class
    r.text(); // caption
    if (style & DS_SETFONT) {
        r.u16();
        r.text();
    }
    for (unsigned i = 0; i < count && r.ok; ++i) {
        Item it;
        // Coordinates are signed words: 0xFFFF means -1, not 65535.
        it.x = static_cast<int16_t>(r.u16());
        it.y = static_cast<int16_t>(r.u16());
        it.cx = static_cast<int16_t>(r.u16());
        it.cy = static_cast<int16_t>(r.u16());
        it.id = r.u16();
        it.style = r.u32();
        // A class is either one byte with the high bit set or a text ending in zero. 0x81 gives
        // kStock[1], "EDIT"; codes above 0x85 would index past the table.
        if (r.need(1) && (r.p[r.at] & 0x80)) {
            unsigned b = r.u8();
            if (b > 0x85) return false;
            it.cls = kStock[b - 0x80];
        } else {
            it.cls = r.text();
        }
        it.text = r.text();
        // A count byte precedes the creation data. The data pointer is taken before the cursor
        // moves over it, and a count larger than the rest of the resource fails the whole
        // template.
        unsigned extra = r.u8();
        it.data = extra && r.need(extra) ? r.p + r.at : nullptr;
        if (!r.need(extra)) return false;
        r.at += extra;
        items->push_back(it);
    }
    return r.ok;
}

gdi::RECT ChildRect(HWND dlg, HWND child) {
    gdi::RECT r;
    GetWindowRect(child, &r);
    CVGdi::ScreenToClientRect(dlg, &r);
    return r;
}

} // namespace

bool ForEachSmartButton(HINSTANCE inst, unsigned id, const std::function<void(const stSmartButtonRec&)>& fn) {
    const std::vector<uint8_t>* r = FindResource(inst, static_cast<int>(RT_SMARTBUTTONS), static_cast<int>(id));
    if (!r) return false;
    // Records are four little-endian words. The division drops an incomplete tail, so 20 bytes
    // give 2 records, and a record of kind 0 ends the list sooner. The result tells whether the
    // resource exists, even when it holds no record.
    size_t count = r->size() / 8;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = r->data() + 8 * i;
        stSmartButtonRec rec{U16(p), U16(p + 2), U16(p + 4), U16(p + 6)};
        if (rec.kind == 0) break;
        fn(rec);
    }
    return true;
}

fw::TWindow* MakeSmartButton(fw::TWindow* parent, const stSmartButtonRec& rec) {
    switch (rec.kind) {
    case 8901: return new SmartButton(parent, rec.id, rec.helpId, nullptr, 0);
    case 8902: return new NBSmartButton(parent, rec.id, rec.bitmapId, rec.helpId, 1, nullptr, 0);
    case 8903: return new BitmapTextSmartButton(parent, rec.id, rec.bitmapId, 0, rec.helpId, 1, nullptr, 0);
    // An unknown kind makes nothing, so a caller that uses the result has to test for null.
    default: return nullptr;
    }
}

// ---- NBDialog ----

NBDialog::NBDialog(unsigned long helpId, fw::TWindow* parent, int templateId, fw::TModule* module)
    : fw::TDialog(parent, templateId, module) {
    if (unsigned long* ctx = CVUIData::HelpContextPtr()) {
        // Saved for the destructor, so that closing a nested dialog brings back the context of the
        // one below.
        mSavedHelpContext = *ctx;
        *ctx = helpId;
    }
    mHelpID = helpId;
    // The list beside the template: in the dialog's own module, else the host's.
    auto make = [this](const stSmartButtonRec& rec) { MakeSmartButton(this, rec); };
    HINSTANCE own = module ? module->GetInstance() : 0;
    // The host's list is tried only when the dialog's module has no such resource; an empty list
    // there still counts as found.
    if (!own || !ForEachSmartButton(own, static_cast<unsigned>(templateId), make))
        ForEachSmartButton(CVUIData::HostInstance(), static_cast<unsigned>(templateId), make);
    mAnnounced = 0;
}

NBDialog::~NBDialog() {
    if (unsigned long* ctx = CVUIData::HelpContextPtr()) *ctx = mSavedHelpContext;
    if (IsModal() && CVUIData::App())
        if (HWND main = CVUIData::MainWindow()) SendMessage(main, UM_DIALOGCLOSED, 0, 0);
}

void NBDialog::CloseWindow(int result) { fw::TDialog::CloseWindow(result); }
void NBDialog::SetupWindow() { fw::TDialog::SetupWindow(); }
void NBDialog::CmOk() { fw::TDialog::CmOk(); }
void NBDialog::CmCancel() { fw::TDialog::CmCancel(); }
void NBDialog::EvClose() { CmCancel(); }

void NBDialog::CmHelp() {
    const char* path = CVUIData::HelpPath();
    // The presence of the address decides, not its value: a context of 0 is still passed as
    // HELP_CONTEXT.
    if (unsigned long* ctx = CVUIData::HelpContextPtr())
        WinHelp(HWindow, path, HELP_CONTEXT, static_cast<uint32_t>(*ctx));
    else
        WinHelp(HWindow, path, HELP_INDEX, 0);
}

void NBDialog::setHelpID(unsigned long id) {
    if (unsigned long* ctx = CVUIData::HelpContextPtr()) {
        mHelpID = id;
        *ctx = id;
    }
}

void NBDialog::EvActivate(WPARAM state, LPARAM) {
    unsigned s = LOWORD(static_cast<uint32_t>(state));
    // 1 is activation and 2 activation by a click; 0, losing the activation, changes nothing.
    if (s != 1 && s != 2) return;
    // Another dialog may have set its own context in the meantime.
    setHelpID(mHelpID);
    UpdateWindow(HWindow);
    if (IsModal() && CVUIData::App() && !mAnnounced) {
        if (HWND main = CVUIData::MainWindow()) SendMessage(main, UM_DIALOGOPENED, 0, 0);
        // Set even without a main window, so the opening is announced at most once per dialog.
        mAnnounced = 1;
    }
}

bool NBDialog::Find(fw::TEventInfo& ev) {
    using D = NBDialog;
    static const fw::TResponseEntry table[] = {
        {WM_COMMAND, kHelpButtonId, fw::Dispatch0<D, &D::CmHelp>},
        {WM_COMMAND, 2, fw::Dispatch0<D, &D::CmCancel>},
        {WM_ACTIVATE, 0, fw::DispatchWL<D, &D::EvActivate>},
        {WM_CLOSE, 0, fw::Dispatch0<D, &D::EvClose>},
        {0, 0, nullptr},
    };
    // The dialog's own entries come first, so they win over the base class for the same message
    // and id.
    return fw::SearchEntries(table, ev) || fw::TDialog::Find(ev);
}

// ---- NBMergeDialog ----

NBMergeDialog::NBMergeDialog(fw::TWindow* parent, int templateId, fw::TModule* module)
    : NBDialog(0, parent, templateId, module) {
    mFirstMerge = 1;
}

void NBMergeDialog::AssocControlToOWL(fw::TWindow* control) {
    if (!control) return;
    // The flag has to be set before Create, which then takes over the existing control instead of
    // making a new window.
    control->SetFlag(fw::TWindow::wfFromResource);
    control->Create();
}

int NBMergeDialog::MergeControlsIntoDlg(unsigned placeholderId, HINSTANCE instance, ResId templateName) {
    HWND holder = GetDlgItem(HWindow, static_cast<int>(placeholderId));
    gdi::RECT place = holder ? ChildRect(HWindow, holder) : gdi::RECT{};
    const std::vector<uint8_t>* res = FindResource(instance, RT_DIALOG, templateName);
    if (!res) return 0;
    // The template is read whole before anything is made: one that runs
    // past its resource is one that cannot be loaded.
    std::vector<Item> items;
    if (!ParseTemplate(*res, &items)) return 0;
    HFONT font = static_cast<HFONT>(SendMessage(HWindow, WM_GETFONT, 0, 0));
    SendMessage(HWindow, WM_SETREDRAW, 0, 0);
    using SubclassFn = int (*)(HWND);
    SubclassFn ctl3d = nullptr;
    if (NBApp* app = CVUIData::App(); app && app->Ctl3dEnabled())
        ctl3d = reinterpret_cast<SubclassFn>(GetProcAddress(app->Ctl3dModule(), "Ctl3dSubclassCtl"));
    // The template holds an item with the placeholder's id, which ties its coordinates to the
    // dialog's. Without it no control of the template is created.
    const Item* anchor = nullptr;
    for (const Item& it : items)
        if (it.id == placeholderId) {
            anchor = &it;
            break;
        }
    if (anchor) {
        gdi::RECT a{anchor->x, anchor->y, anchor->x + anchor->cx, anchor->y + anchor->cy};
        MapDialogRect(HWindow, &a);
        // Both corners are in pixels by now. With the placeholder at 100,40 and the anchor at
        // 10,10 the shift is 90,30, so an item at 20,15 lands at 110,45.
        const int dx = place.left - a.left, dy = place.top - a.top;
        HWND after = holder;
        for (const Item& it : items) {
            if (&it == anchor) continue;
            gdi::RECT r{it.x, it.y, it.x + it.cx, it.y + it.cy};
            MapDialogRect(HWindow, &r);
            gdi::OffsetRect(&r, dx, dy);
            HWND c = CreateWindow(it.cls.c_str(), it.text.c_str(), it.style | WS_CHILD, r.left, r.top,
                                  r.right - r.left, r.bottom - r.top, HWindow, static_cast<HMENU>(it.id), instance,
                                  const_cast<uint8_t*>(it.data));
            if (!c) break; // a control that cannot be made ends the merge
            SetWindowLong(c, GWL_EXSTYLE, static_cast<int32_t>(GetWindowLong(c, GWL_EXSTYLE) | kNoParentNotify));
            if (ctl3d) ctl3d(c);
            SendMessage(c, WM_SETFONT, font, 0);
            // Each control goes behind the one before it, starting at the placeholder, so the tab
            // order follows the template.
            SetWindowPos(c, after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_NOREDRAW);
            after = c;
        }
    }
    SendMessage(HWindow, WM_SETREDRAW, 1, 0);
    if (mFirstMerge) {
        mFirstMerge = 0;
        InvalidateRect(HWindow, nullptr, true);
    } else {
        InvalidateRect(HWindow, &place, true);
    }
    mMergedTemplate = templateName.id;
    // The buttons come after the controls, since they attach to windows that must already exist.
    ForEachSmartButton(CVUIData::HostInstance(), mMergedTemplate, [this](const stSmartButtonRec& rec) {
        fw::TWindow* b = MakeSmartButton(this, rec);
        if (b && HWindow) AssocControlToOWL(b);
    });
    return 1;
}

void NBMergeDialog::DestroyControlsInChangeableArea(unsigned placeholderId) {
    if (mMergedTemplate)
        ForEachSmartButton(CVUIData::HostInstance(), mMergedTemplate, [this](const stSmartButtonRec& rec) {
            for (fw::TWindow* k : Children())
                if (k->GetId() == rec.id && k->HWindow) {
                    delete k;
                    // Leaves the loop at once, because the delete may change the child list being
                    // walked.
                    break;
                }
        });
    HWND holder = GetDlgItem(HWindow, static_cast<int>(placeholderId));
    if (!holder) return;
    gdi::RECT place;
    GetWindowRect(holder, &place);
    SendMessage(HWindow, WM_SETREDRAW, 0, 0);
    // Collected first and destroyed afterwards, since destroying a window during the walk would
    // lose the link to the next one.
    std::vector<HWND> inside;
    for (HWND c = GetWindow(HWindow, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        if (c == holder) continue;
        gdi::RECT r;
        GetWindowRect(c, &r);
        // Both rectangles are in screen coordinates. Touching edges count as inside, but a control
        // reaching one pixel beyond the placeholder stays.
        if (r.left >= place.left && r.top >= place.top && r.right <= place.right && r.bottom <= place.bottom)
            inside.push_back(c);
    }
    for (HWND c : inside) DestroyWindow(c);
    SendMessage(HWindow, WM_SETREDRAW, 1, 0);
    gdi::RECT client = ChildRect(HWindow, holder);
    InvalidateRect(HWindow, &client, true);
}
