// The start of the browser interface: hand over to a running instance, or
// sweep the inbox, make the application and serve it until it stops.
#pragma once

#include "platform/event.h"

namespace velkin::web {

// Returns the exit status: 0 on every orderly end, 130 when `interrupt` (a
// Ctrl+C) stopped the server.
int web_main(bool open_browser, int port = 0, const platform::Event* interrupt = nullptr);

}  // namespace velkin::web
