// The common open-file dialog. There is nobody to pick a file: the answers
// come from a script the test (or a host running unattended) sets up, in
// order; a dialog with no answer left is cancelled at once.
#include <cstring>
#include <deque>

#include "platform/user/userimpl.h"

namespace user {

namespace {

struct Answer {
    std::string name;
    unsigned long error = 0;
};

struct State {
    std::deque<Answer> answers;
    std::vector<OpenFileRequest> requests;
    unsigned long lastError = 0;
};

State& S() {
    static State s;
    return s;
}

} // namespace

void ScriptOpenFile(const std::string& nameOrEmpty) { S().answers.push_back({nameOrEmpty, 0}); }
void ScriptOpenFileError(unsigned long extendedError) { S().answers.push_back({"", extendedError}); }
const std::vector<OpenFileRequest>& OpenFileRequests() { return S().requests; }
unsigned long CommDlgExtendedError() { return S().lastError; }

void impl::ResetOpenFileScript() { S() = State{}; }

namespace {

bool RunFileDialog(OPENFILENAME* ofn, bool save) {
    State& s = S();
    s.lastError = 0;
    if (!ofn) return false;
    OpenFileRequest r;
    r.owner = ofn->hwndOwner;
    for (const char* p = ofn->filter; p && *p; p += std::strlen(p) + 1) r.filter.push_back(p);
    r.filterIndex = ofn->filterIndex;
    if (ofn->file && ofn->maxFile) r.file.assign(ofn->file, strnlen(ofn->file, ofn->maxFile));
    r.initialDir = ofn->initialDir ? ofn->initialDir : "";
    r.title = ofn->title ? ofn->title : "";
    r.flags = ofn->flags;
    r.save = save;
    s.requests.push_back(r);
    if (s.answers.empty()) return false;
    const Answer a = s.answers.front();
    s.answers.pop_front();
    if (a.error || a.name.empty()) {
        s.lastError = a.error;
        return false;
    }
    if (!ofn->file || a.name.size() + 1 > ofn->maxFile) {
        s.lastError = FNERR_BUFFERTOOSMALL;
        return false;
    }
    std::memcpy(ofn->file, a.name.c_str(), a.name.size() + 1);
    return true;
}

} // namespace

bool GetOpenFileName(OPENFILENAME* ofn) { return RunFileDialog(ofn, false); }
bool GetSaveFileName(OPENFILENAME* ofn) { return RunFileDialog(ofn, true); }

} // namespace user
