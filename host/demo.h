// The host's main job: a new database in a directory, two workstations on
// it, what each sees of the other's work, and the refusal of what the other
// holds.
#pragma once
#include <string>

namespace host {

// Runs the main job in dir: the database "sample" is made there and two
// workstations work on it. When dir holds that database already (from an
// earlier run, whole or damaged), it is opened instead and what it holds is
// shown; it is never replaced. 0 when every step went as it should.
int Demo(const std::string& dir);

} // namespace host
