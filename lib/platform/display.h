// The desktop a program with windows shows them on.
//
//   std::string why;
//   if (!plat::DisplayAvailable(&why)) fprintf(stderr, "no display: %s\n", why.c_str());
#pragma once

#include <string>

namespace plat {

// True when the session names a display that windows can be opened on (an
// X display, a Wayland compositor, or a Qt platform that needs neither,
// such as offscreen). Otherwise false with the reason in *reason. Whether
// the named display really accepts a connection shows only when a program
// connects to it.
bool DisplayAvailable(std::string* reason);

// The display the session names, for messages ("" when none).
std::string DisplayName();

}  // namespace plat
