// The program entry behind main(): the choice between the browser interface
// and the commands, the early read of --preset, the command parser with its
// convert and watch subcommands, and the dispatch to their handlers.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/argparse.h"
#include "cli/commands.h"

namespace velkin::cli {

// The name the usage lines show.
inline constexpr const char* LAUNCH_NAME = "velkinsvg";
inline constexpr const char* DESCRIPTION =
    "Batch PNG to SVG: trace, expand and ungroup as in a vector editor, then export SVG.";

// "velkinSVG 1.18.3".
std::string version_text();

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no pipe or socket made later can take their numbers.
void ensure_standard_streams() noexcept;

// The preset named by --preset anywhere in `args` ("icon" when none). A bad
// or missing value is a ParseExit whose usage line names `program_file`.
std::string preset_pre_parse(const std::vector<std::string>& args, const std::string& program_file);

// The whole command parser for `preset`; default_workers is asked once per
// subcommand.
std::unique_ptr<ArgumentParser> build_parser(const std::string& preset, const BatchHooks& hooks);

// One run: `args` are the arguments after the program name, `program_file`
// the executable's file name. Returns the exit status. Errors escaping a
// command are reported on `err` ("Kind: text") with status 1;
// batch::Interrupted from outside a guarded run passes through.
int run_main(const std::vector<std::string>& args, const std::string& program_file, const BatchHooks& hooks,
             std::ostream& out, std::ostream& err);

}  // namespace velkin::cli
