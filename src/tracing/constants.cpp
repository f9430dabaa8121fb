/*
 * Reports potrace support as fixed at compile time by one macro.
 */
#include "tracing/constants.h"

namespace velkin::tracing {

bool potrace_available() {
#ifdef VELKIN_HAVE_POTRACE
    return true;
#else
    return false;
#endif
}

}  // namespace velkin::tracing
