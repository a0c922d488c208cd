/*
 * Runs a long task inside a dialog while its window stays alive. The first draw request for the
 * start button posts UM_STARTTASK to the parent, and the dialog's response table routes that to
 * runAndClose, which a derived class overrides with the work. The task reports through the
 * feedback object, which passes captions and counts to the bar and then pumps waiting messages.
 * Cancelling only sets a flag shared by dialog and feedback; the task learns of it from the 201
 * its next report returns, so it must report often and stop on that code.
 */
#include "ui/thermo.h"

#include "controls/cvocw.h"
#include "ui/buttons.h"
#include "ui/cvui.h"

#include <cstring>

using namespace user;

// ---- NBThermometerControl ----

NBThermometerControl::NBThermometerControl(fw::TWindow* parent, int id, const char* title, int x, int y, int w,
                                           int h, fw::TModule* module)
    : fw::TControl(parent, id, title, x, y, w, h, module) {}

NBThermometerControl::NBThermometerControl(fw::TWindow* parent, int id, fw::TModule* module)
    : fw::TControl(parent, id, module) {}

uint32_t NBThermometerControl::GetCurVal() {
    return static_cast<uint32_t>(SendMessage(HWindow, cvocw::THMM_GETVALUE, 0, 0));
}
uint32_t NBThermometerControl::GetMaxVal() {
    return static_cast<uint32_t>(SendMessage(HWindow, cvocw::THMM_GETMAX, 0, 0));
}

// Both numbers are cut to 16 bits, so 70000 would arrive as 4464; the dialog's own maximum is
// already 16 bits wide and passes unchanged. Update carries 32 bits.
void NBThermometerControl::Initialize(int value, int maximum, int showText) {
    SendMessage(HWindow, cvocw::THMM_SETVALUE, 0, static_cast<LPARAM>(static_cast<uint16_t>(value)));
    SendMessage(HWindow, cvocw::THMM_SETMAX, 0, static_cast<LPARAM>(static_cast<uint16_t>(maximum)));
    SendMessage(HWindow, cvocw::THMM_SHOWTEXT, static_cast<WPARAM>(showText), 0);
}

void NBThermometerControl::SetLabel(const char* label) {
    SendMessage(HWindow, cvocw::THMM_SETLABEL, 0, reinterpret_cast<LPARAM>(label));
}

void NBThermometerControl::Update(unsigned long value, unsigned long maximum) {
    SendMessage(HWindow, cvocw::THMM_SETMAX, 0, static_cast<LPARAM>(static_cast<uint32_t>(maximum)));
    SendMessage(HWindow, cvocw::THMM_SETVALUE, 0, static_cast<LPARAM>(static_cast<uint32_t>(value)));
    SendMessage(HWindow, cvocw::THMM_UPDATE, 0, 0);
}

// ---- NBThermoDummyButton ----

NBThermoDummyButton::NBThermoDummyButton(fw::TWindow* parent, int id, fw::TModule* module)
    : fw::TButton(parent, id, module), mButtonID(static_cast<int16_t>(id)) {}

void NBThermoDummyButton::DispatchDrawItem(DRAWITEMSTRUCT& dis) { EvDrawItem(dis.CtlID, dis); }

void NBThermoDummyButton::EvDrawItem(unsigned id, DRAWITEMSTRUCT&) {
    // It draws nothing: the button stays invisible.
    if (mArmed && id == static_cast<unsigned>(mButtonID)) {
        // Disarmed before posting, so later repaints cannot start the task twice. Posting instead
        // of sending lets the current drawing return before the work begins.
        mArmed = 0;
        if (Parent && Parent->HWindow) PostMessage(Parent->HWindow, UM_STARTTASK, 0, 0);
    }
}

// ---- CVThermometerFeedback ----

CVThermometerFeedback::CVThermometerFeedback(NBThermometerControl* thermometer, int16_t* cancelFlag)
    : CVTaskFeedbackProtocol(1, 0), mCancelFlag(cancelFlag), mThermometer(thermometer) {}

short CVThermometerFeedback::InitializeFeedback() { return 0; }
void CVThermometerFeedback::FinishFeedback() {}

short CVThermometerFeedback::TrackPhase(const char* caption, short, short) {
    std::strncpy(mCaption, caption ? caption : "", kCaptionSize - 1);
    // strncpy writes no terminator when the caption has 255 characters or more.
    mCaption[kCaptionSize - 1] = 0;
    if (mThermometer) mThermometer->SetLabel(mCaption);
    return TrackUserInput();
}

short CVThermometerFeedback::TrackCycle(long current, long total) {
    if (mThermometer)
        mThermometer->Update(static_cast<unsigned long>(current), static_cast<unsigned long>(total));
    return TrackUserInput();
}

short CVThermometerFeedback::TrackUserInput() {
    MSG m;
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) {
        // Removing WM_QUIT here would hide it from the outer message loop, so it is posted again
        // and pumping stops; the return value still depends on the cancel flag alone.
        if (m.message == WM_QUIT) {
            // The program is ending: left for the loop outside to hear.
            PostQuitMessage(static_cast<int>(m.wParam));
            break;
        }
        // Esc is caught before dispatch, so it cancels whichever window has the focus.
        if (m.message == WM_CHAR && m.wParam == 27 && mCancelFlag) *mCancelFlag = 1;
        TranslateMessage(&m);
        DispatchMessage(&m);
    }
    // Read after the pumping, so a Cancel click dispatched just now already counts. Nothing here
    // clears the flag, so later calls keep returning 201.
    return mCancelFlag && *mCancelFlag ? 201 : 0;
}

// ---- NBThermoDialogBase ----

NBThermoDialogBase::NBThermoDialogBase(unsigned long helpId, fw::TWindow* parent, unsigned short maximum,
                                       int showText, int templateId, int thermometerId, int startButtonId,
                                       fw::TModule* module)
    : NBDialog(helpId, parent, templateId, module), mShowText(static_cast<int16_t>(showText)), mMaximum(maximum) {
    mCancelled = 0;
    if (CVUIData::App()) mCancelButton = new NBSmartButton(this, 2, 2810, 169, 1, nullptr, 0);
    else mCancelButton = new NBSmartButton(this, 2, -1, 0, 1, nullptr, 0);
    mStartButton = new NBThermoDummyButton(this, startButtonId);
    mThermometer = new NBThermometerControl(this, thermometerId, module);
    // Created after the bar because it copies that pointer; a null one would silently drop all
    // progress.
    mFeedback = new CVThermometerFeedback(mThermometer, &mCancelled);
}

NBThermoDialogBase::~NBThermoDialogBase() {
    delete mStartButton;
    delete mThermometer;
    delete mFeedback;
}

void NBThermoDialogBase::SetupWindow() {
    NBDialog::SetupWindow();
    mThermometer->Initialize(0, mMaximum, mShowText);
}

// The window stays open, since the task may still be running beneath this call.
void NBThermoDialogBase::CmCancel() { mCancelled = 1; }
void NBThermoDialogBase::EvClose() { CmCancel(); }
LRESULT NBThermoDialogBase::runAndClose(WPARAM, LPARAM) { return 0; }

bool NBThermoDialogBase::Find(fw::TEventInfo& ev) {
    using D = NBThermoDialogBase;
    static const fw::TResponseEntry table[] = {
        {WM_COMMAND, 2, fw::Dispatch0<D, &D::CmCancel>},
        {UM_STARTTASK, 0, fw::DispatchR<D, &D::runAndClose>},
        {WM_CLOSE, 0, fw::Dispatch0<D, &D::EvClose>},
        {0, 0, nullptr},
    };
    // The dialog's own entries are tried first; unmatched events go to NBDialog.
    return fw::SearchEntries(table, ev) || NBDialog::Find(ev);
}
