// Turning Ctrl+C into a flag: while an InterruptScope lives, SIGINT sets its
// event instead of ending the process, so a batch can stop at a job boundary
// and say so. Leaving the scope restores the previous handling.
#pragma once

#include "platform/event.h"

namespace velkin::platform {

class InterruptScope {
public:
    explicit InterruptScope(Event& event);  // throws OSError when the handler cannot be set
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    Event* previous_event_;
    struct Saved;
    Saved* saved_;
};

}  // namespace velkin::platform
