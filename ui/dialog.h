// The dialog bases: NBDialog (a help context that follows the active dialog,
// a help button, smart buttons made from the template's companion list of
// resource type 8900, and notices to the host's main window when a modal
// dialog opens and closes) and NBMergeDialog (pours the controls of another
// template into a placeholder area and takes them out again).
#pragma once
#include "platform/user/framework.h"

#include <cstdint>
#include <functional>

constexpr unsigned RT_SMARTBUTTONS = 8900;
constexpr unsigned UM_DIALOGOPENED = 1788;
constexpr unsigned UM_DIALOGCLOSED = 1789;
constexpr unsigned kHelpButtonId = 998;

// One record of a smart-button list.
struct stSmartButtonRec {
    uint16_t kind;    // 8901 smart button, 8902 bitmap button, 8903 bitmap and text; 0 ends
    uint16_t id;      // the control of the template
    uint16_t helpId;
    uint16_t bitmapId; // kinds 8902 and 8903
};
static_assert(sizeof(stSmartButtonRec) == 8);

// Walks the smart-button list id of an instance: records in order until one
// of kind 0 or the end of the resource (its size / 8 records). False when
// the instance has no such list.
bool ForEachSmartButton(user::HINSTANCE inst, unsigned id, const std::function<void(const stSmartButtonRec&)>& fn);
// Makes the button object a record asks for (null for another kind).
fw::TWindow* MakeSmartButton(fw::TWindow* parent, const stSmartButtonRec& rec);

class NBDialog : public fw::TDialog {
public:
    NBDialog(unsigned long helpId, fw::TWindow* parent, int templateId, fw::TModule* module = nullptr);
    ~NBDialog() override;

    void CloseWindow(int result = 0) override;
    void SetupWindow() override;
    void CmOk() override;
    void CmCancel() override;
    // The help button: the help file at the host's current context, or its
    // index without one.
    virtual void CmHelp();
    virtual void EvActivate(user::WPARAM state, user::LPARAM other);
    virtual void EvClose();
    void setHelpID(unsigned long id);
    bool Find(fw::TEventInfo& ev) override;

    unsigned long HelpId() const { return mHelpID; }
    bool Announced() const { return mAnnounced != 0; }

protected:
    int16_t mAnnounced = 0;
    unsigned long mSavedHelpContext = 0;
    unsigned long mHelpID = 0;
};

class NBMergeDialog : public NBDialog {
public:
    NBMergeDialog(fw::TWindow* parent, int templateId, fw::TModule* module = nullptr);
    // Makes the controls of the template (other than the one whose id is the
    // placeholder's) in the placeholder's area: 1, or 0 when the template
    // cannot be found or does not fit its resource (nothing changed then).
    int MergeControlsIntoDlg(unsigned placeholderId, user::HINSTANCE instance, user::ResId templateName);
    // Takes away what the last merge added.
    void DestroyControlsInChangeableArea(unsigned placeholderId);
    // The object takes over the control window of its id.
    void AssocControlToOWL(fw::TWindow* control);
    int MergedTemplate() const { return mMergedTemplate; }

protected:
    int16_t mFirstMerge = 1;
    uint16_t mMergedTemplate = 0; // 0 before the first merge: no smart buttons to delete
};
