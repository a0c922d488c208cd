// A small window framework over the window layer: module and application
// objects, window objects tied to their windows, controls and buttons,
// dialogs from templates (modal or not), and input validators.
//
// Every window object answers its window's messages through its response
// table: Find looks the event up in the object's own class first and then in
// its base's (each class's Find searches its table and hands on to its
// base's Find), so a derived class replaces a base's entry by listing the
// same event. An event no table lists gets the framework's own handling
// (painting through Paint, WM_DRAWITEM handed to the control it names,
// commands of child controls to the child and then to the parent's table)
// and then the window's default processing.
//
// Ownership: a window object owns its child objects and deletes them when it
// is deleted; deleting an object destroys its window. A window destroyed by
// the layer (with its parent, or by DestroyWindow) leaves its object alive
// but without a window.
#pragma once
#include "platform/user/user.h"

#include <string>
#include <vector>

namespace fw {

using namespace user;

class TWindow;

// A message as a handler receives it whole.
struct TMessage {
    HWND Receiver = 0; // the window the message was sent to
    unsigned Message = 0;
    WPARAM WParam = 0;
    LPARAM LParam = 0;
    LRESULT Result = 0;
};

// A module: an instance with its resources.
class TModule {
public:
    explicit TModule(const char* name = "", HINSTANCE inst = 0) : name_(name ? name : ""), inst_(inst) {}
    virtual ~TModule() = default;
    HINSTANCE GetInstance() const { return inst_; }
    void SetInstance(HINSTANCE inst) { inst_ = inst; }
    const std::string& GetName() const { return name_; }

private:
    std::string name_;
    HINSTANCE inst_;
};

// The program's application object: its module and its main window.
class TApplication : public TModule {
public:
    using TModule::TModule;
    TWindow* GetMainWindow() const { return main_; }
    void SetMainWindow(TWindow* w) { main_ = w; }
    // Creates the window of a window object that has none yet; false when
    // that fails.
    virtual bool MakeWindow(TWindow* window);

private:
    TWindow* main_ = nullptr;
};

// One entry of a response table: the message (WM_COMMAND entries name the
// command id too) and the function that unpacks the message and calls the
// handler.
struct TResponseEntry {
    unsigned msg;
    unsigned id; // WM_COMMAND: the command; otherwise unused
    LRESULT (*dispatch)(TWindow* self, WPARAM w, LPARAM l);
};

struct TEventInfo {
    unsigned msg;
    unsigned id;
    const TResponseEntry* entry = nullptr;
};

// Searches a table (ended by an entry with dispatch null); true with
// ev.entry set when found.
bool SearchEntries(const TResponseEntry* table, TEventInfo& ev);

// Dispatch helpers for table entries: H calls a member through its virtual
// slot, so a derived class's override runs.
template <class T, void (T::*F)()> LRESULT Dispatch0(TWindow* w, WPARAM, LPARAM) {
    (static_cast<T*>(w)->*F)();
    return 0;
}
template <class T, void (T::*F)(WPARAM, LPARAM)> LRESULT DispatchWL(TWindow* w, WPARAM wp, LPARAM lp) {
    (static_cast<T*>(w)->*F)(wp, lp);
    return 0;
}
template <class T, LRESULT (T::*F)(WPARAM, LPARAM)> LRESULT DispatchR(TWindow* w, WPARAM wp, LPARAM lp) {
    return (static_cast<T*>(w)->*F)(wp, lp);
}

class TWindow {
public:
    struct TWindowAttr {
        uint32_t Style = WS_CHILD | WS_VISIBLE;
        uint32_t ExStyle = 0;
        int X = 0, Y = 0, W = 0, H = 0;
        int Id = 0;
    };

    // A window object of its own class, not yet created.
    TWindow(TWindow* parent, const char* title = nullptr, TModule* module = nullptr);
    virtual ~TWindow();
    TWindow(const TWindow&) = delete;
    TWindow& operator=(const TWindow&) = delete;

    HWND GetHandle() const { return HWindow; }
    TWindow* GetParentObject() const { return Parent; }
    TModule* GetModule() const { return Module; }
    int GetId() const { return Attr.Id; }

    // Makes the window (children follow in SetupWindow); true when it exists.
    virtual bool Create();
    // The object takes over an existing window (a control of a dialog
    // template): the window's messages come to the object first.
    bool Attach(HWND hwnd);

    // The class the framework registers for objects of this kind.
    virtual const char* GetClassName();
    virtual void GetWindowClass(WNDCLASS& wc);
    // Right after the window exists: creates (or attaches) the children.
    virtual void SetupWindow();
    virtual void CleanupWindow() {}
    virtual void Paint(HDC dc, bool erase, RECT& rect);
    virtual bool Find(TEventInfo& ev);
    virtual void CloseWindow(int retValue = 0);
    virtual bool CanClose();
    // The default processing of the message being handled.
    LRESULT DefaultProcessing();

    // The child object whose control id this is (null when none).
    TWindow* ChildWithId(int id) const;
    const std::vector<TWindow*>& Children() const { return children_; }

    // Framework flags.
    static constexpr unsigned wfFromResource = 1;
    void SetFlag(unsigned f) { flags_ |= f; }
    void ClearFlag(unsigned f) { flags_ &= ~f; }
    bool IsFlagSet(unsigned f) const { return (flags_ & f) != 0; }

    // The objects a window object owns and creates with itself in SetupWindow.
    void AddChild(TWindow* child);
    void RemoveChild(TWindow* child);

    // Every message of a framework window reaches this first.
    LRESULT ReceiveMessage(unsigned msg, WPARAM w, LPARAM l);
    // True while the object exists (an object may be deleted by a handler).
    static bool IsAlive(const TWindow* w);
    static TWindow* FromHandle(HWND hwnd);

    TWindowAttr Attr;
    HWND HWindow = 0;
    TWindow* Parent = nullptr;
    TModule* Module = nullptr;
    std::string Title;

protected:
    // The framework's handling of a message no table names.
    virtual LRESULT EvDefault(unsigned msg, WPARAM w, LPARAM l);
    // A command of the child control that sent it; false when unhandled.
    virtual bool EvChildNotify(unsigned id, unsigned code);
    // WM_DRAWITEM of an owner-drawn control, handed to its object.
    virtual void DispatchDrawItem(DRAWITEMSTRUCT& dis);
    // The window has gone: the object stays without it.
    void Detach();

    WNDPROC oldProc_ = nullptr; // the window's own procedure when attached

private:
    std::vector<TWindow*> children_;
    unsigned flags_ = 0;
    unsigned curMsg_ = 0;
    WPARAM curW_ = 0;
    LPARAM curL_ = 0;
};

// A control: a window of a stock or custom class, made new or taken over
// from a dialog template.
class TControl : public TWindow {
public:
    TControl(TWindow* parent, int id, const char* title, int x, int y, int w, int h, TModule* module = nullptr);
    TControl(TWindow* parent, int resourceId, TModule* module = nullptr);
    // Owner-draw requests, from DispatchDrawItem.
    virtual void ODADrawEntire(DRAWITEMSTRUCT&) {}
    virtual void ODAFocus(DRAWITEMSTRUCT&) {}
    virtual void ODASelect(DRAWITEMSTRUCT&) {}

protected:
    void DispatchDrawItem(DRAWITEMSTRUCT& dis) override;
};

// A push button ("BUTTON").
class TButton : public TControl {
public:
    TButton(TWindow* parent, int id, const char* text, int x, int y, int w, int h, bool isDefault = false,
            TModule* module = nullptr);
    TButton(TWindow* parent, int resourceId, TModule* module = nullptr);
    const char* GetClassName() override { return "BUTTON"; }
};

// The same under the names of the custom-control dialog classes.
using TBButton = TButton;

// A dialog from a template of a module (RT_DIALOG). A dialog is not one of
// its parent's children: its owner runs it and deletes it.
class TDialog : public TWindow {
public:
    TDialog(TWindow* parent, ResId resId, TModule* module = nullptr);
    ~TDialog() override;
    // Modeless: creates the dialog window; true when it exists.
    bool Create() override;
    // Modal: runs the dialog until it is closed and answers its result (-1
    // when it could not be made).
    virtual int Execute();
    void SetupWindow() override;
    void CloseWindow(int retValue = 0) override;
    virtual void CmOk();
    virtual void CmCancel();
    bool Find(TEventInfo& ev) override;
    bool IsModal() const { return modal_; }

protected:
    ResId resId_;
    bool modal_ = false;

private:
    static int DlgProc(HWND, unsigned, WPARAM, LPARAM);
    // The template bytes of resId_ in the module (or the application's); false when missing.
    bool TemplateBytes(std::vector<uint8_t>* out);
};

// An input validator attached to an edit field.
class TValidator {
public:
    static constexpr uint16_t voFill = 1;
    TValidator() = default;
    virtual ~TValidator() = default;
    // While typing (text may be changed in place; suppressFill asks that it
    // is not) and when the field is validated.
    virtual int IsValidInput(char* text, int suppressFill);
    virtual int IsValid(const char* text);
    uint16_t Options = 0;
};

} // namespace fw
