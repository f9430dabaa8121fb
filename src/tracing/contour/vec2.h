// Small 2-vector arithmetic on Point for the contour engine's own code.
// The operators live in this namespace only, so they are seen by the
// contour code and nowhere else.
#pragma once

#include <cmath>

#include "core/shapes.h"

namespace velkin::tracing::contour {

inline Point operator+(Point a, Point b) { return Point{a.x + b.x, a.y + b.y}; }
inline Point operator-(Point a, Point b) { return Point{a.x - b.x, a.y - b.y}; }
inline Point operator-(Point a) { return Point{-a.x, -a.y}; }
inline Point operator*(Point a, double k) { return Point{a.x * k, a.y * k}; }
inline Point operator*(double k, Point a) { return Point{k * a.x, k * a.y}; }
inline Point operator/(Point a, double k) { return Point{a.x / k, a.y / k}; }

inline double dot(Point a, Point b) { return a.x * b.x + a.y * b.y; }
// Euclidean length without intermediate overflow.
inline double norm(Point a) { return std::hypot(a.x, a.y); }
inline double dist(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

// Degrees to radians as numpy.radians and math.radians compute it.
inline double radians(double deg) { return deg * (3.141592653589793 / 180.0); }

// Python's min(a, b) and max(a, b): the first argument unless the second is
// strictly smaller (larger); with a NaN the answer depends on the order.
inline double py_min(double a, double b) { return b < a ? b : a; }
inline double py_max(double a, double b) { return b > a ? b : a; }

}  // namespace velkin::tracing::contour
