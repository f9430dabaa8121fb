// The result of one trace.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/shapes.h"

namespace velkin::tracing {

struct TraceResult {
    std::string svg;
    double width = 0.0;   // artboard size in output units
    double height = 0.0;
    long long paths = 0;
    long long anchors = 0;
    long long colors = 0;
    long long palette_size = 0;
    double seconds = 0.0;
    nlohmann::ordered_json stats = nlohmann::ordered_json::object();  // timings and counters, in order
    std::vector<SvgShape> shapes;  // drawing order, output units

    // The record's text form for diagnostics (fields in order, shapes left out).
    std::string repr() const;
};

}  // namespace velkin::tracing
