#include "desktop/launch.h"

#include "platform/shell_windows.h"

namespace velkin::desktop {

// The program the user chose for web pages (or for .html files, when the
// target is the page that sends the browser on).
bool open_in_browser(const std::string& target) { return platform::shell_open(target); }

}  // namespace velkin::desktop
