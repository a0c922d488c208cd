// Menus, menu resources and tracked popups.
//
// A menu resource is a list of records, each a 16-bit flags word (MF_POPUP
// opens a popup whose items follow until a record of flags 0xFFFF; MF_SEPARATOR
// has nothing more), then for a command its 16-bit id, then for a command or
// popup its zero-terminated text.
#include "platform/user/userimpl.h"

#include <cstring>

namespace user {
namespace {

// Keeps every menu, popups included, as a list of items in one table keyed by handle; an item that
// opens a popup holds just that popup's handle. Calls look the handle up afresh through Find or
// Locate, so a destroyed menu simply stops being found. Menus are built item by item, or by
// LoadMenu from resource bytes. MenuTemplate writes the byte layout that ReadLevel reads, so the
// two must change together. TrackPopupMenu draws nothing: it asks the installed hook for a choice
// and posts that as a command to the owner.
struct MenuItem {
    unsigned flags = 0;
    unsigned id = 0;
    // Meaningful only when flags has MF_POPUP; otherwise it stays 0 and id is used.
    HMENU popup = 0;
    std::string text;
};
struct Menu {
    std::vector<MenuItem> items;
};

struct MenuGlobals {
    std::map<HMENU, Menu> menus;
    std::map<HWND, HMENU> windowMenus;
    HMENU next = 1;
    PopupHook hook;
};
MenuGlobals& M() {
    static MenuGlobals g;
    return g;
}

// The pointer stays good while other menus are added, since map entries do not move, but not past
// the erasing of this menu.
Menu* Find(HMENU h) {
    auto it = M().menus.find(h);
    return it == M().menus.end() ? nullptr : &it->second;
}

// Handle 0 means no menu, so it is skipped, as is any handle still in use should the counter come
// round again.
HMENU New() {
    auto& g = M();
    while (g.next == 0 || g.menus.count(g.next)) ++g.next;
    HMENU h = g.next++;
    // Indexing alone creates the empty menu, and from here on the handle is found.
    g.menus[h];
    return h;
}

// The item a position or command names (commands are looked for in popups too).
MenuItem* Locate(HMENU h, unsigned item, unsigned flags, Menu** owner = nullptr, size_t* index = nullptr) {
    Menu* m = Find(h);
    if (!m) return nullptr;
    // A position counts within this menu only; popups are not entered.
    if (flags & MF_BYPOSITION) {
        if (item >= m->items.size()) return nullptr;
        if (owner) *owner = m;
        if (index) *index = item;
        return &m->items[item];
    }
    // Goes depth first in item order, so with duplicate ids the first one met wins. Separators and
    // popup items themselves never match a command.
    for (size_t i = 0; i < m->items.size(); ++i) {
        MenuItem& it = m->items[i];
        if (!(it.flags & (MF_POPUP | MF_SEPARATOR)) && it.id == item) {
            // The owner is the menu directly holding the item. With item 10 followed by a popup
            // holding item 20, looking for 20 gives the popup's menu and index 0, which is where
            // callers must insert or erase.
            if (owner) *owner = m;
            if (index) *index = i;
            return &it;
        }
        if (it.flags & MF_POPUP)
            if (MenuItem* in = Locate(it.popup, item, flags, owner, index)) return in;
    }
    return nullptr;
}

MenuItem Make(unsigned flags, unsigned id, const char* text) {
    MenuItem it;
    // MF_BYPOSITION says how a call addresses an item and is no state of the item, so it is not
    // stored.
    it.flags = flags & ~MF_BYPOSITION;
    // For a popup the id argument carries the popup's handle.
    if (flags & MF_POPUP) it.popup = static_cast<HMENU>(id);
    else it.id = id;
    if (!(flags & MF_SEPARATOR) && text) it.text = text;
    return it;
}

// Low byte first, as ReadLevel expects: 0x1234 becomes 34 12.
void Put16(std::vector<uint8_t>& v, unsigned x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

} // namespace

HMENU CreateMenu() { return New(); }
HMENU CreatePopupMenu() { return New(); }
bool IsMenu(HMENU menu) { return Find(menu) != nullptr; }

bool DestroyMenu(HMENU menu) {
    Menu* m = Find(menu);
    if (!m) return false;
    // The popup handles are copied out first because erasing the menu frees its items.
    std::vector<HMENU> popups;
    for (auto& it : m->items)
        if (it.flags & MF_POPUP) popups.push_back(it.popup);
    // Erased before its popups are destroyed, so a popup that leads back here finds nothing and
    // the recursion ends.
    M().menus.erase(menu);
    for (HMENU p : popups) DestroyMenu(p);
    return true;
}

bool AppendMenu(HMENU menu, unsigned flags, unsigned id, const char* text) {
    Menu* m = Find(menu);
    if (!m) return false;
    m->items.push_back(Make(flags, id, text));
    return true;
}

bool InsertMenu(HMENU menu, unsigned item, unsigned flags, unsigned id, const char* text) {
    Menu* m = Find(menu);
    if (!m) return false;
    if (flags & MF_BYPOSITION) {
        // A position past the end appends: 9 in a menu of three items becomes 3.
        size_t at = item < m->items.size() ? item : m->items.size();
        m->items.insert(m->items.begin() + static_cast<long>(at), Make(flags, id, text));
        return true;
    }
    Menu* owner = nullptr;
    size_t index = 0;
    // By command, the new item goes in front of the one found, in whichever popup holds it; an
    // unknown command inserts nothing.
    if (!Locate(menu, item, flags, &owner, &index)) return false;
    owner->items.insert(owner->items.begin() + static_cast<long>(index), Make(flags, id, text));
    return true;
}

bool DeleteMenu(HMENU menu, unsigned item, unsigned flags) {
    Menu* owner = nullptr;
    size_t index = 0;
    if (!Locate(menu, item, flags, &owner, &index)) return false;
    // Read before the erase, which destroys the item. Only a position can name a popup here, since
    // Locate does not match popups by command.
    HMENU popup = (owner->items[index].flags & MF_POPUP) ? owner->items[index].popup : 0;
    owner->items.erase(owner->items.begin() + static_cast<long>(index));
    if (popup) DestroyMenu(popup);
    return true;
}

int EnableMenuItem(HMENU menu, unsigned item, unsigned flags) {
    MenuItem* it = Locate(menu, item, flags);
    if (!it) return -1;
    int old = static_cast<int>(it->flags & (MF_GRAYED | MF_DISABLED));
    // Replaces these two bits and keeps the rest, such as a check mark. Passing neither bit
    // enables the item.
    it->flags = (it->flags & ~(MF_GRAYED | MF_DISABLED)) | (flags & (MF_GRAYED | MF_DISABLED));
    return old;
}

int GetMenuState(HMENU menu, unsigned item, unsigned flags) {
    MenuItem* it = Locate(menu, item, flags);
    // 0 is a valid state, so a missing item is told apart by -1.
    return it ? static_cast<int>(it->flags) : -1;
}

int GetMenuItemCount(HMENU menu) {
    Menu* m = Find(menu);
    return m ? static_cast<int>(m->items.size()) : -1;
}

unsigned GetMenuItemID(HMENU menu, int position) {
    Menu* m = Find(menu);
    if (!m || position < 0 || static_cast<size_t>(position) >= m->items.size()) return 0xFFFF;
    const MenuItem& it = m->items[static_cast<size_t>(position)];
    // A popup has no command id and answers the same 0xFFFF as a bad position.
    return (it.flags & MF_POPUP) ? 0xFFFF : it.id;
}

HMENU GetSubMenu(HMENU menu, int position) {
    Menu* m = Find(menu);
    if (!m || position < 0 || static_cast<size_t>(position) >= m->items.size()) return 0;
    const MenuItem& it = m->items[static_cast<size_t>(position)];
    return (it.flags & MF_POPUP) ? it.popup : 0;
}

int GetMenuString(HMENU menu, unsigned item, char* buf, int size, unsigned flags) {
    MenuItem* it = Locate(menu, item, flags);
    if (!buf || size <= 0) return 0;
    // Done before the item is checked, so a failed lookup still leaves the caller an empty string.
    buf[0] = 0;
    if (!it) return 0;
    // The size includes the terminator: "Open" with size 4 copies "Ope" and returns 3.
    int n = std::min(static_cast<int>(it->text.size()), size - 1);
    std::memcpy(buf, it->text.data(), static_cast<size_t>(n));
    buf[n] = 0;
    return n;
}

bool SetMenu(HWND hwnd, HMENU menu) {
    if (!IsWindow(hwnd)) return false;
    M().windowMenus[hwnd] = menu;
    return true;
}

HMENU GetMenu(HWND hwnd) {
    auto it = M().windowMenus.find(hwnd);
    // Entries remain after their window is gone, so the window itself is checked too.
    return it != M().windowMenus.end() && IsWindow(hwnd) ? it->second : 0;
}

namespace {
// Reads the items of one menu level up to its end record (or the end of the
// bytes at the top level); false for damaged bytes.
bool ReadLevel(const std::vector<uint8_t>& b, size_t& at, HMENU menu, bool top) {
    // All levels share the position: a nested call leaves it just past its end record, and the
    // outer level carries on from there.
    while (at < b.size()) {
        if (at + 2 > b.size()) return false;
        unsigned flags = b[at] | (b[at + 1] << 8);
        at += 2;
        // An end record closes a popup; at the top level there is nothing to close, so it counts
        // as damage.
        if (flags == 0xFFFF) return !top;
        if (flags & MF_SEPARATOR) {
            AppendMenu(menu, MF_SEPARATOR, 0, nullptr);
            continue;
        }
        unsigned id = 0;
        if (!(flags & MF_POPUP)) {
            if (at + 2 > b.size()) return false;
            id = b[at] | (b[at + 1] << 8);
            at += 2;
        }
        std::string text;
        while (at < b.size() && b[at]) text += static_cast<char>(b[at++]);
        // The text ran to the end of the bytes without its terminating zero.
        if (at >= b.size()) return false;
        ++at;
        if (flags & MF_POPUP) {
            HMENU sub = CreatePopupMenu();
            // Attached before its items are read, so that destroying the top menu after a failure
            // takes this popup with it.
            AppendMenu(menu, MF_POPUP | (flags & (MF_GRAYED | MF_DISABLED)), sub, text.c_str());
            if (!ReadLevel(b, at, sub, false)) return false;
        } else {
            AppendMenu(menu, flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED), id, text.c_str());
        }
    }
    // Running out of bytes is the proper end at the top level only; inside a popup the end record
    // is still owed.
    return top;
}
} // namespace

HMENU LoadMenu(HINSTANCE inst, const ResId& name) {
    const std::vector<uint8_t>* r = FindResource(inst, RT_MENU, name);
    if (!r) return 0;
    HMENU m = CreateMenu();
    size_t at = 0;
    if (!ReadLevel(*r, at, m, true)) {
        // Throws away the part already built, popups included.
        DestroyMenu(m);
        return 0;
    }
    return m;
}

MenuTemplate& MenuTemplate::Item(unsigned id, const std::string& text, unsigned flags) {
    // Other bits are masked off because MF_POPUP or MF_SEPARATOR would change how the record is
    // read. Item(5, "A") with flags 0 writes 00 00 05 00 41 00.
    Put16(bytes_, flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED));
    Put16(bytes_, id);
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.push_back(0);
    return *this;
}
MenuTemplate& MenuTemplate::Separator() {
    Put16(bytes_, MF_SEPARATOR);
    return *this;
}
// Items added after this belong to the popup until End. Each Popup needs exactly one End, or
// LoadMenu refuses the whole resource.
MenuTemplate& MenuTemplate::Popup(const std::string& text) {
    Put16(bytes_, MF_POPUP);
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.push_back(0);
    return *this;
}
MenuTemplate& MenuTemplate::End() {
    Put16(bytes_, 0xFFFF);
    return *this;
}

void SetPopupHook(PopupHook hook) { M().hook = std::move(hook); }

bool TrackPopupMenu(HMENU menu, unsigned flags, int x, int y, int, HWND owner, const RECT* exclude) {
    if (!Find(menu) || !IsWindow(owner)) return false;
    // The last field tells the hook whether a rectangle was given, which an empty one could not
    // show.
    PopupTrack t{menu, flags, x, y, owner, exclude ? *exclude : RECT{}, exclude != nullptr};
    unsigned chosen = M().hook ? M().hook(t) : 0;
    // 0 means nothing was chosen, so no message is posted. The result is true either way: it says
    // that the menu and owner exist, not that a choice was made.
    if (chosen) PostMessage(owner, WM_COMMAND, chosen, 0);
    return true;
}

} // namespace user
