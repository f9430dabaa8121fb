// Ctrl+C on the command line. Inside a guarded run (a convert batch, a whole
// watch) SIGINT only raises the interrupt flag, which the batch runner and
// the watch loop poll and answer by unwinding with batch::Interrupted, and
// the trace flag of core/interrupt.h, which ends a conversion running in this
// process (one worker, a batch of one job) at once. A pool's workers run on.
// A second Ctrl+C before the run has unwound, and one anywhere else, reports
// "KeyboardInterrupt" on standard error and ends the process by SIGINT's
// default action.
#pragma once

#include "platform/event.h"

namespace velkin::cli {

// SIGTERM and SIGHUP: inside a guarded run the first one raises the
// interrupt flag, the trace flag and the abort flag, so the run ends its
// conversions at once (a trace in this process stops, workers are killed and
// reaped, their half-written files put back) and unwinds;
// the entry then ends the process by that signal (reraise_termination).
// Outside a guarded run, and a second one, end the process by the signal's
// default action straight away.

// Installs the SIGINT, SIGTERM and SIGHUP handlers (idempotent). Throws OSError when the flag's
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

// The process-wide abort flag (made on first use, never destroyed).
platform::Event& abort_event();

// The SIGTERM or SIGHUP that a guarded run answered; 0 when none came.
int termination_signal();

// When a termination signal came: flushes the standard streams and ends the
// process by that signal's default action, so the caller sees the death by
// it (a shell shows 128 + its number). Returns when none came.
void reraise_termination();

// Whether a guarded run is in progress.
bool interrupt_guarded();

}  // namespace velkin::cli
