// The window framework: objects bound to windows, response tables, dialogs.
#include "platform/user/framework.h"

#include <algorithm>
#include <set>

namespace fw {
namespace {

constexpr const char* kObjectProp = "CvFwObject";

// Holds the address of each existing window object, so a pointer can be tested after its object
// may have been deleted, without reading through it.
std::set<const TWindow*>& Alive() {
    static std::set<const TWindow*> s;
    return s;
}

// The object whose window CreateWindow is making (it gets its first
// messages before CreateWindow returns).
TWindow*& Creating() {
    static TWindow* w = nullptr;
    return w;
}

// Binds a new window to its object on the first message, so that even creation messages reach the
// response tables. The test for an empty HWindow lets one creation bind one window only. A window
// without a living object gets default processing.
LRESULT FrameProc(HWND hwnd, unsigned msg, WPARAM w, LPARAM l) {
    TWindow* obj = TWindow::FromHandle(hwnd);
    if (!obj && Creating() && !Creating()->HWindow) {
        obj = Creating();
        obj->HWindow = hwnd;
        SetProp(hwnd, kObjectProp, reinterpret_cast<uintptr_t>(obj));
    }
    if (!obj) return DefWindowProc(hwnd, msg, w, l);
    return obj->ReceiveMessage(msg, w, l);
}

} // namespace

// The first matching entry wins. The id counts for WM_COMMAND alone: command 2 passes over an
// entry for command 1, while other messages match whatever their id. ev.entry is left as it was
// when nothing matches.
bool SearchEntries(const TResponseEntry* table, TEventInfo& ev) {
    for (const TResponseEntry* e = table; e && e->dispatch; ++e) {
        if (e->msg != ev.msg) continue;
        if (ev.msg == WM_COMMAND && e->id != ev.id) continue;
        ev.entry = e;
        return true;
    }
    return false;
}

bool TApplication::MakeWindow(TWindow* window) { return window && window->Create(); }

// ---- TWindow ----

TWindow::TWindow(TWindow* parent, const char* title, TModule* module)
    : Parent(parent), Module(module), Title(title ? title : "") {
    Alive().insert(this);
    if (parent) parent->AddChild(this);
    // Without a parent the default WS_CHILD style has to go, or Create would refuse the window.
    if (!parent) Attr.Style = WS_OVERLAPPED;
}

TWindow::~TWindow() {
    // Leaving the set first makes FromHandle stop finding this object, and makes the children's
    // destructors skip RemoveChild on a parent that is half gone.
    Alive().erase(this);
    // A copy, because deleting a child can run code that changes the list or deletes a sibling;
    // hence the IsAlive test too.
    std::vector<TWindow*> kids = children_;
    for (TWindow* k : kids)
        if (IsAlive(k)) delete k;
    if (Parent && IsAlive(Parent)) Parent->RemoveChild(this);
    HWND h = HWindow;
    if (h && IsWindow(h)) {
        RemoveProp(h, kObjectProp);
        // The window gets back its former procedure before it is destroyed, so the last messages
        // do not enter an object whose derived parts are already destructed.
        SubclassWindow(h, oldProc_ ? oldProc_ : DefWindowProc);
        HWindow = 0;
        DestroyWindow(h);
    }
}

bool TWindow::IsAlive(const TWindow* w) { return w && Alive().count(w) != 0; }

TWindow* TWindow::FromHandle(HWND hwnd) {
    if (!hwnd) return nullptr;
    auto* p = reinterpret_cast<TWindow*>(GetProp(hwnd, kObjectProp));
    return IsAlive(p) ? p : nullptr;
}

void TWindow::AddChild(TWindow* child) { children_.push_back(child); }
void TWindow::RemoveChild(TWindow* child) {
    children_.erase(std::remove(children_.begin(), children_.end(), child), children_.end());
}

TWindow* TWindow::ChildWithId(int id) const {
    for (TWindow* k : children_)
        if (k->Attr.Id == id) return k;
    return nullptr;
}

const char* TWindow::GetClassName() { return "CvFwWindow"; }

void TWindow::GetWindowClass(WNDCLASS& wc) {
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = FrameProc;
    wc.hInstance = Module ? Module->GetInstance() : 0;
    wc.hCursor = LoadCursor(0, IDC_ARROW);
    wc.hbrBackground = COLOR_WINDOW + 1;
}

// There are two ways to a window: a control from a template is attached, anything else is created
// from its class, which is registered on first use. Calling it again while the window exists
// changes nothing and answers true.
bool TWindow::Create() {
    if (HWindow) return true;
    if (IsFlagSet(wfFromResource)) {
        // The control exists already: the object takes it over.
        if (!Parent || !Attach(GetDlgItem(Parent->HWindow, Attr.Id))) return false;
        SetupWindow();
        return IsAlive(this) && HWindow != 0;
    }
    HINSTANCE inst = Module ? Module->GetInstance() : 0;
    const char* cls = GetClassName();
    WNDCLASS have;
    if (!GetClassInfo(inst, cls, &have)) {
        WNDCLASS wc;
        GetWindowClass(wc);
        // Set after GetWindowClass so that an override cannot change the procedure, name or
        // instance that the binding and the class lookup rely on.
        wc.lpfnWndProc = FrameProc;
        wc.lpszClassName = cls;
        wc.hInstance = inst;
        if (!RegisterClass(&wc)) return false;
    }
    HWND parent = Parent ? Parent->HWindow : 0;
    if ((Attr.Style & WS_CHILD) && !parent) return false;
    // Creations can nest, as when a handler of the first messages makes another window, so the
    // outer object is put back afterwards.
    TWindow* before = Creating();
    Creating() = this;
    // For a child window the menu argument carries the control id.
    HWND h = CreateWindow(cls, Title.c_str(), Attr.Style, Attr.X, Attr.Y, Attr.W, Attr.H, parent,
                          static_cast<HMENU>((Attr.Style & WS_CHILD) ? Attr.Id : 0), inst, nullptr);
    Creating() = before;
    // The window may already have been destroyed while handling its first messages.
    if (!h || !IsWindow(h)) {
        HWindow = 0;
        return false;
    }
    // A class that was registered before, such as BUTTON, has its own procedure, so FrameProc
    // never saw the creation and the object is bound only now.
    if (!HWindow) Attach(h);
    if (Attr.ExStyle) SetWindowLong(h, GWL_EXSTYLE, static_cast<int32_t>(Attr.ExStyle));
    SetupWindow();
    // SetupWindow may run code that destroys the window or deletes this object, so IsAlive is
    // asked before HWindow is read.
    return IsAlive(this) && HWindow != 0;
}

bool TWindow::Attach(HWND hwnd) {
    if (!hwnd || !IsWindow(hwnd)) return false;
    WNDPROC old = SubclassWindow(hwnd, FrameProc);
    if (TWindow* prev = FromHandle(hwnd); prev && prev != this) {
        // A second object for the same control takes it over from the first,
        // which is left without a window.
        old = prev->oldProc_;
        prev->HWindow = 0;
        prev->oldProc_ = nullptr;
    }
    HWindow = hwnd;
    SetProp(hwnd, kObjectProp, reinterpret_cast<uintptr_t>(this));
    // FrameProc is not kept as the old procedure, since DefaultProcessing would then call back
    // into it without end.
    oldProc_ = old == FrameProc ? nullptr : old;
    Attr.Id = GetDlgCtrlID(hwnd);
    return true;
}

void TWindow::Detach() {
    if (HWindow && IsWindow(HWindow)) RemoveProp(HWindow, kObjectProp);
    HWindow = 0;
    oldProc_ = nullptr;
}

// Works on a copy of the list because creating a child may add or remove others. Children that
// already have a window are skipped, and one that cannot get its window does not stop the rest.
void TWindow::SetupWindow() {
    std::vector<TWindow*> kids = children_;
    for (TWindow* k : kids) {
        if (!IsAlive(k) || k->HWindow) continue;
        if (k->IsFlagSet(wfFromResource)) {
            if (k->Attach(GetDlgItem(HWindow, k->Attr.Id))) k->SetupWindow();
        } else {
            k->Create();
        }
    }
}

void TWindow::Paint(HDC, bool, RECT&) {}

bool TWindow::Find(TEventInfo&) { return false; }

// One refusing child, at whatever depth, keeps the window open, since each child asks its own
// children in turn.
bool TWindow::CanClose() {
    for (TWindow* k : children_)
        if (!k->CanClose()) return false;
    return true;
}

void TWindow::CloseWindow(int) {
    if (CanClose() && HWindow) DestroyWindow(HWindow);
}

// Replays the message being handled, so a handler can call it without arguments. An attached
// window goes to its own former procedure, another to DefWindowProc; with no window left the
// answer is 0.
LRESULT TWindow::DefaultProcessing() {
    if (!HWindow) return 0;
    if (oldProc_) return CallWindowProc(oldProc_, HWindow, curMsg_, curW_, curL_);
    return DefWindowProc(HWindow, curMsg_, curW_, curL_);
}

bool TWindow::EvChildNotify(unsigned, unsigned) { return false; }

void TWindow::DispatchDrawItem(DRAWITEMSTRUCT&) {}

LRESULT TWindow::EvDefault(unsigned msg, WPARAM w, LPARAM l) {
    switch (msg) {
    case WM_PAINT:
        // An attached control paints itself through its old procedure, so Paint is called only for
        // windows without one.
        if (!oldProc_) {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(HWindow, &ps);
            Paint(dc, ps.fErase, ps.rcPaint);
            EndPaint(HWindow, &ps);
            return 0;
        }
        break;
    case WM_COMMAND: {
        // The low word of l is the control's window and the high word its notification code:
        // 0x00050123 means code 5 from window 0x0123. A menu command has 0 here and so no child.
        HWND ctl = LOWORD(static_cast<uint32_t>(l));
        // This is reached only when Find failed, so an entry in the parent's own table wins over
        // the child's EvChildNotify.
        if (TWindow* child = ctl ? FromHandle(ctl) : nullptr)
            if (child->EvChildNotify(static_cast<unsigned>(w), HIWORD(static_cast<uint32_t>(l)))) return 0;
        break;
    }
    case WM_DRAWITEM: {
        auto* dis = reinterpret_cast<DRAWITEMSTRUCT*>(l);
        if (TWindow* child = dis ? FromHandle(dis->hwndItem) : nullptr) {
            child->DispatchDrawItem(*dis);
            return 1;
        }
        break;
    }
    case WM_CLOSE:
        if (!oldProc_) {
            CloseWindow();
            // Answered even when CanClose refused, because default processing would destroy the
            // window.
            return 0;
        }
        break;
    case WM_DESTROY: CleanupWindow(); break;
    default: break;
    }
    return DefaultProcessing();
}

LRESULT TWindow::ReceiveMessage(unsigned msg, WPARAM w, LPARAM l) {
    // A handler may send this window another message before it returns. The outer message is saved
    // and put back so that a later DefaultProcessing in that handler still replays the right one.
    unsigned pm = curMsg_;
    WPARAM pw = curW_;
    LPARAM pl = curL_;
    curMsg_ = msg;
    curW_ = w;
    curL_ = l;
    TEventInfo ev{msg, msg == WM_COMMAND ? static_cast<unsigned>(LOWORD(static_cast<uint32_t>(w))) : 0u};
    LRESULT r = Find(ev) ? ev.entry->dispatch(this, w, l) : EvDefault(msg, w, l);
    // The handler may have deleted this object, so no member may be touched from here on.
    if (!IsAlive(this)) return r;
    curMsg_ = pm;
    curW_ = pw;
    curL_ = pl;
    // Detached only after the handling, because default processing of this last message still
    // needs HWindow and oldProc_.
    if (msg == WM_NCDESTROY) Detach();
    return r;
}

// ---- controls ----

TControl::TControl(TWindow* parent, int id, const char* title, int x, int y, int w, int h, TModule* module)
    : TWindow(parent, title, module) {
    Attr.Style = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
    Attr.X = x;
    Attr.Y = y;
    Attr.W = w;
    Attr.H = h;
    Attr.Id = id;
}

// No position or size is set, since the template's control already has them; the flag makes Create
// and SetupWindow attach by id.
TControl::TControl(TWindow* parent, int resourceId, TModule* module) : TWindow(parent, nullptr, module) {
    Attr.Style = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
    Attr.Id = resourceId;
    SetFlag(wfFromResource);
}

void TControl::DispatchDrawItem(DRAWITEMSTRUCT& dis) {
    switch (dis.itemAction) {
    case ODA_FOCUS: ODAFocus(dis); break;
    case ODA_SELECT: ODASelect(dis); break;
    // The action is compared whole, so combined bits, such as select and focus together (2 + 4 =
    // 6), draw the entire control.
    default: ODADrawEntire(dis); break;
    }
}

TButton::TButton(TWindow* parent, int id, const char* text, int x, int y, int w, int h, bool isDefault,
                 TModule* module)
    : TControl(parent, id, text, x, y, w, h, module) {
    Attr.Style |= isDefault ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON;
}

TButton::TButton(TWindow* parent, int resourceId, TModule* module) : TControl(parent, resourceId, module) {}

// ---- dialogs ----

TDialog::TDialog(TWindow* parent, ResId resId, TModule* module) : TWindow(parent, nullptr, module), resId_(resId) {
    Attr.Style = WS_POPUP;
    // The base constructor has just listed the dialog as a child; left there, the parent would
    // create it in SetupWindow and delete it in its destructor.
    if (parent) parent->RemoveChild(this);
}

TDialog::~TDialog() = default;

bool TDialog::TemplateBytes(std::vector<uint8_t>* out) {
    HINSTANCE inst = Module ? Module->GetInstance() : 0;
    const std::vector<uint8_t>* t = FindResource(inst, RT_DIALOG, resId_);
    if (!t) return false;
    *out = *t; // kept while the dialog runs, whatever happens to the module
    return true;
}

// Only WM_INITDIALOG carries the object in l. Attach then puts FrameProc in front, so later
// messages go to the object first. The dialog's own WM_INITDIALOG does not pass its tables, and
// SetupWindow is the place for start-up work.
int TDialog::DlgProc(HWND hwnd, unsigned msg, WPARAM, LPARAM l) {
    if (msg != WM_INITDIALOG) return 0;
    auto* self = reinterpret_cast<TDialog*>(l);
    if (!IsAlive(self)) return 1;
    self->Attach(hwnd);
    self->SetupWindow();
    return 1;
}

bool TDialog::Create() {
    if (HWindow) return true;
    std::vector<uint8_t> bytes;
    if (!TemplateBytes(&bytes)) return false;
    // Set before the window exists, because SetupWindow may already close the dialog and
    // CloseWindow chooses its way by this flag.
    modal_ = false;
    HWND owner = Parent ? Parent->HWindow : 0;
    HWND h = CreateDialogIndirectParam(Module ? Module->GetInstance() : 0, bytes.data(), bytes.size(), owner,
                                       DlgProc, reinterpret_cast<LPARAM>(this));
    // HWindow was set by DlgProc; it differs from h when the dialog was closed during its own
    // setup.
    return h != 0 && IsAlive(this) && HWindow == h;
}

int TDialog::Execute() {
    std::vector<uint8_t> bytes;
    if (!TemplateBytes(&bytes)) return -1;
    modal_ = true;
    HWND owner = Parent ? Parent->HWindow : 0;
    return DialogBoxIndirectParam(Module ? Module->GetInstance() : 0, bytes.data(), bytes.size(), owner, DlgProc,
                                  reinterpret_cast<LPARAM>(this));
}

void TDialog::SetupWindow() { TWindow::SetupWindow(); }

// Unlike the base, this does not ask CanClose; CmOk asks before calling it. retValue becomes
// Execute's result and is dropped for a modeless dialog.
void TDialog::CloseWindow(int retValue) {
    if (!HWindow) return;
    if (modal_) EndDialog(HWindow, retValue);
    else DestroyWindow(HWindow);
}

void TDialog::CmOk() {
    if (CanClose()) CloseWindow(1);
}

// CanClose is not asked, so a child that refuses to close cannot block cancelling; a modal dialog
// then answers 2.
void TDialog::CmCancel() {
    if (!HWindow) return;
    if (modal_) EndDialog(HWindow, 2);
    else DestroyWindow(HWindow);
}

bool TDialog::Find(TEventInfo& ev) {
    static const TResponseEntry table[] = {
        {WM_COMMAND, 1, Dispatch0<TDialog, &TDialog::CmOk>},
        {WM_COMMAND, 2, Dispatch0<TDialog, &TDialog::CmCancel>},
        {0, 0, nullptr},
    };
    return SearchEntries(table, ev) || TWindow::Find(ev);
}

// ---- validators ----

int TValidator::IsValidInput(char*, int) { return 1; }
// Like IsValidInput, it answers 1 without reading the text, so a derived validator overrides only
// the check it needs.
int TValidator::IsValid(const char*) { return 1; }

} // namespace fw
