// The trace settings of the convert and watch commands: one option per field
// of the options record (defaults from the chosen preset, shown in the help),
// the output-file switches, and the record built back from parsed values.
#pragma once

#include <string>

#include "cli/argparse.h"
#include "tracing/options.h"

namespace velkin::cli {

// "Trace settings (defaults = the <preset> preset)".
std::string trace_group_title(const std::string& preset);

// Adds the trace group (49 options, defaults = the preset's values) and the
// output group (--eps, --split-icons, --remove-bg, --jpg, all off) to `p`.
// An unknown preset name is the ValueError of TraceOptions::for_preset,
// raised before anything is added.
void _add_trace_args(ArgumentParser& p, const std::string& preset = "icon");

// The validated record of the parsed trace values: the 50 fields the command
// line carries; the other five keep the record's defaults (auto_preset off).
tracing::TraceOptions _options(const Namespace& a);

}  // namespace velkin::cli
