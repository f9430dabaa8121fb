// CornerFix: the rebuilt tip of one blur-rounded corner c of a closed ring
// of n points. x is the crossing point of the straight lines fitted to the
// corner's two flanks; it takes the place of the back + fwd + 1 points
// c - back .. c + fwd (indices modulo n, the corner point included). A
// piece that ends at c runs up to point c - back - 1 and then to x; a piece
// that starts at c starts at x and goes on with point c + fwd + 1.
//
// FixTable maps a corner index to its fix; a corner without a fix has no
// entry. Corner lists are ascending, so the sorted map iterates in the
// order the entries were made.
#pragma once

#include <map>

#include "core/shapes.h"

namespace velkin::tracing::contour {

struct CornerFix {
    Point x;
    int back = 0;
    int fwd = 0;
    friend bool operator==(const CornerFix&, const CornerFix&) = default;
};

using FixTable = std::map<int, CornerFix>;

}  // namespace velkin::tracing::contour
