// Bezier: one cubic curve, rows p0 (start), c1 (first control point), c2
// (second control point), p3 (end), in the coordinates of the chain it was
// fitted to. B(t) = (1-t)^3 p0 + 3 (1-t)^2 t c1 + 3 (1-t) t^2 c2 + t^3 p3.
//
// Direction convention of fitted cubics: the start direction points along
// the direction of travel (c1 lies on the ray from p0 along it), the end
// direction points from the end back into the curve (c2 lies on the ray
// from p3 along it). A chain of cubics is a list in drawing order whose
// every p3 is the next one's p0.
#pragma once

#include <array>
#include <vector>

#include "core/shapes.h"

namespace velkin::tracing::contour {

using Bezier = std::array<Point, 4>;
using BezierList = std::vector<Bezier>;

}  // namespace velkin::tracing::contour
