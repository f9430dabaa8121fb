// Ctrl+C on the command line. Inside a guarded run (a convert batch, a whole
// watch) SIGINT only raises the interrupt flag, which the batch runner and
// the watch loop poll and answer by unwinding with batch::Interrupted.
// A second Ctrl+C before the run has unwound, and one anywhere else, reports
// "KeyboardInterrupt" on standard error and ends the process by SIGINT's
// default action.
#pragma once

#include "platform/event.h"

namespace velkin::cli {

// Installs the SIGINT handler (idempotent). Throws OSError when the flag's
// pipe cannot be made.
void install_interrupt_handler();

// The process-wide interrupt flag (made on first use, never destroyed, so a
// handler on any thread can always reach it).
platform::Event& interrupt_event();

// A guarded run: lowers the flag on entry and routes SIGINT to it until the
// scope ends. Scopes do not nest.
class InterruptScope {
public:
    InterruptScope();
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;
    const platform::Event& event() const { return interrupt_event(); }
    bool interrupted() const { return interrupt_event().is_set(); }
};

// Whether a guarded run is in progress.
bool interrupt_guarded();

}  // namespace velkin::cli
