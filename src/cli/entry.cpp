/*
 * Decides what one run of the program does and turns its outcome into an exit status. run_main
 * either hands over to the browser interface or takes the command path, where the arguments are
 * read twice: preset_pre_parse looks for the preset alone, then build_parser makes the full parser
 * with that preset's values as defaults, and the second read fills the Namespace given to
 * cmd_convert or cmd_watch. The order matters because the defaults must be in place before the
 * full parse and its help text.
 */
#include "cli/entry.h"

#include <algorithm>
#include <cerrno>

#include "cli/trace_args.h"
#include "core/errors.h"
#include "core/version.h"
#include "platform/system.h"
#include "tracing/options.h"

namespace velkin::cli {

std::string version_text() { return std::string(PROGRAM_NAME) + " " + VERSION; }

void ensure_standard_streams() noexcept { platform::ensure_standard_streams(); }

// Knows one option only, so the subcommand, the inputs and the other switches are unknown to it;
// parse_known puts them in a list that is dropped, and the full parser judges them later.
std::string preset_pre_parse(const std::vector<std::string>& args, const std::string& program_file) {
    ArgumentParser pre(program_file, "", false);
    Argument a;
    a.flags = {"--preset"};
    a.dest = "preset";
    a.kind = ArgKind::Choice;
    // Same table as the choices of --preset in _add_trace_args, so both reads accept the same
    // names.
    for (const auto& [name, overrides] : tracing::PRESETS()) a.choices.push_back(name);
    a.default_value = "icon";
    pre.add_argument(std::move(a));
    std::vector<std::string> ignored;
    return pre.parse_known(args, ignored).text("preset", "icon");
}

std::unique_ptr<ArgumentParser> build_parser(const std::string& preset, const BatchHooks& hooks) {
    auto main = std::make_unique<ArgumentParser>(LAUNCH_NAME, DESCRIPTION);
    main->set_epilog(std::string("Started without arguments, or as '") + LAUNCH_NAME +
                     " web [--no-browser]', it serves the browser interface on 127.0.0.1 and opens the default "
                     "browser (--no-browser prints the page's address instead).");
    Argument version;
    version.flags = {"--version"};
    version.dest = "version";
    version.kind = ArgKind::Version;
    version.help = "show program's version number and exit";
    version.version_text = version_text();
    main->add_argument(std::move(version));
    main->add_subcommands("cmd");

    // Called once per subcommand while the parser is being built, so the captured reference to
    // hooks is not used after this function returns. With an empty hook the throw comes before the
    // full parse: even --version then ends in run_main's general handler with status 1.
    auto workers_arg = [&hooks] {
        if (!hooks.default_workers) throw core::RuntimeError("default_workers is not available in this build");
        Argument w;
        w.flags = {"-w", "--workers"};
        w.dest = "workers";
        w.kind = ArgKind::Int;
        w.default_value = static_cast<std::int64_t>(hooks.default_workers());
        w.help = "parallel processes (default %(default)s)";
        return w;
    };
    auto text_arg = [](std::vector<std::string> flags, std::string dest, std::string help, bool required) {
        Argument a;
        a.flags = std::move(flags);
        a.dest = std::move(dest);
        a.kind = ArgKind::Text;
        a.help = std::move(help);
        a.required = required;
        return a;
    };
    auto flag_arg = [](std::vector<std::string> flags, std::string dest, std::string help) {
        Argument a;
        a.flags = std::move(flags);
        a.dest = std::move(dest);
        a.kind = ArgKind::StoreTrue;
        a.help = std::move(help);
        return a;
    };

    ArgumentParser& convert = main->add_subcommand("convert", "convert image files and/or folders");
    {
        // An argument without flags is positional; one_or_more lets it take several paths, as in
        // "convert a.png icons -o out".
        Argument inputs;
        inputs.dest = "inputs";
        inputs.one_or_more = true;
        inputs.help = "image files or folders";
        convert.add_argument(std::move(inputs));
        convert.add_argument(text_arg({"-o", "--output"}, "output", "output folder for the SVG files", true));
        convert.add_argument(flag_arg({"-r", "--recursive"}, "recursive", "include subfolders (mirrored in output)"));
        convert.add_argument(flag_arg({"--overwrite"}, "overwrite",
                                      "redo images whose SVG (or EPS / JPG, with --eps / --jpg) already exists"));
        convert.add_argument(workers_arg());
        _add_trace_args(convert, preset);
    }

    ArgumentParser& watch = main->add_subcommand("watch", "hot folder: convert images as they are dropped in");
    {
        Argument input;
        input.dest = "input";
        input.help = "folder to watch";
        watch.add_argument(std::move(input));
        watch.add_argument(text_arg({"-o", "--output"}, "output", "output folder for the SVG files", true));
        watch.add_argument(text_arg({"--done"}, "done", "move converted originals to this folder", false));
        watch.add_argument(flag_arg({"-r", "--recursive"}, "recursive", "include subfolders"));
        Argument interval;
        interval.flags = {"--interval"};
        interval.dest = "interval";
        interval.kind = ArgKind::Float;
        interval.finite = true;  // the watch brings finite values into its range; nan or inf is no interval
        interval.default_value = 2.0;
        interval.help = "seconds between scans (default %(default)s)";
        watch.add_argument(std::move(interval));
        watch.add_argument(workers_arg());
        _add_trace_args(watch, preset);
    }
    return main;
}

int run_main(const std::vector<std::string>& args, const std::string& program_file, const BatchHooks& hooks,
             std::ostream& out, std::ostream& err) {
    // empty() is tested first because front() on an empty vector is undefined. The word web counts
    // only as the first argument; --no-browser alone goes to the command parser.
    if (args.empty() || args.front() == "web") {
        // With no arguments find returns end() and the browser opens; "web --no-browser" gives
        // false. Other words after web are not looked at.
        const bool open_browser = std::find(args.begin(), args.end(), "--no-browser") == args.end();
        if (hooks.web_main) return hooks.web_main(open_browser);
        err << PROGRAM_NAME << ": the browser interface is not built yet; use the convert or watch command "
            << "(see " << LAUNCH_NAME << " --help)\n";
        err.flush();
        return 2;
    }
    try {
        const std::string preset = preset_pre_parse(args, program_file);
        const auto parser = build_parser(preset, hooks);
        const Namespace ns = parser->parse(args);
        const std::string cmd = ns.text("cmd");
        if (cmd == "convert") return cmd_convert(ns, hooks, out);
        // build_parser registers only convert and watch, so what is not convert is taken as watch;
        // a third subcommand needs its own test above this line.
        return cmd_watch(ns, hooks, out);
    } catch (const ParseExit& e) {
        out << e.out();
        out.flush();
        err << e.err();
        err.flush();
        return e.status();
    } catch (const batch::Interrupted&) {
        // Caught ahead of std::exception so that an interrupt does not become a message with
        // status 1; main() answers it by ending the process with a signal.
        throw;
    } catch (const std::exception& e) {
        // Progress already written goes out before the message, so the two keep their order on a
        // shared terminal.
        out.flush();
        err << core::failure_message(e) << "\n";
        err.flush();
        return 1;
    }
}

}  // namespace velkin::cli
