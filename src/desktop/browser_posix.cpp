/*
 * Passes the target to xdg-open as one separate argument, detached.
 */
#include "desktop/launch.h"

namespace velkin::desktop {

bool open_in_browser(const std::string& target) { return start_detached({"xdg-open", target}); }

}  // namespace velkin::desktop
