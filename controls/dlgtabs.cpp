#include "controls/cvocwimpl.h"
namespace cvocw::impl {
LRESULT DlgTabsWndFn(HWND hwnd, unsigned msg, WPARAM wp, LPARAM lp) { return user::DefWindowProc(hwnd, msg, wp, lp); }
}
