/*
 * Defines the tracing and output options of the command line and carries their values in both
 * directions. _add_trace_args turns the tables into parser arguments whose defaults come from the
 * chosen preset, and after parsing _options copies the values from the Namespace into a
 * TraceOptions record and validates it. The dest strings tie the two halves together: the same
 * name finds the default in the preset's map, the value in the Namespace and the field in the
 * record. The preset itself is not copied, since its values arrive as the defaults of the other
 * options.
 */
#include "cli/trace_args.h"

#include <array>

#include "tracing/constants.h"

namespace velkin::cli {

namespace {

// Selects the branch in _add_trace_args that sets an option's parser kind and default. Pair and
// Switch are both on/off options, but a Pair starts from the preset's value while a Switch starts
// at false.
enum class Kind { Choice, Int, Float, Pair, Switch };

// One row of the table below. Rows are filled by position, so a member added or moved here shifts
// the meaning of every row. A new row is not enough to make an option work: its dest must also be
// in CARRIED_FIELDS, or the value is parsed and then never reaches the record.
struct TraceArg {
    const char* flag;
    const char* alias;  // a second name of the same option, or nullptr
    // Normally the name of a TraceOptions field. The exceptions are preset, which is not carried,
    // and no_upscale and no_speck_colour, which _options inverts into upscale_small and
    // speck_colour.
    const char* dest;
    Kind kind;
    // The text %(default)s stands for the option's default, so the help shows the values of the
    // preset in use.
    const char* help;
};

// The trace group, in the order the help lists it.
const TraceArg TRACE_ARGS[] = {
    {"--preset", nullptr, "preset", Kind::Choice, "icon = flat icons, like a vector editor's high-colour trace at its lowest colour setting; illustration = a full illustration shaded in flat tones (3D faces, bevels, thin lines; every tone), illustration-medium (~10 colours) and illustration-simple (~7 colours) trace it with a smaller palette; the other settings default to the preset's values (default %(default)s)"},
    {"--engine", nullptr, "engine", Kind::Choice, "contour = sub-pixel outline with straight lines and true circle arcs; potrace = the 1.1 pixel tracer (default %(default)s)"},
    {"--colors", nullptr, "colors", Kind::Int, "Colors slider 1..100 (default %(default)s)"},
    {"--palette", nullptr, "palette", Kind::Choice, "full-tone = full tone (each shape its own average colour); limited = one colour per ink (default %(default)s)"},
    {"--noise", nullptr, "noise", Kind::Int, "drop specks smaller than N px (default %(default)s)"},
    {"--background", nullptr, "background", Kind::Choice, "white = transparency becomes white, as in a vector editor's trace; transparent = keep it empty (default %(default)s)"},
    {"--size", nullptr, "size", Kind::Int, "longest side of the SVG artboard in px, 0 = same as the image (default %(default)s)"},
    {"--artboard-mp", nullptr, "artboard_mp", Kind::Float, "when --size is 0, a smaller image gets an artboard of at least this many megapixels (stock sites: 15..65); 0 = same as the image (default %(default)s)"},
    {"--corners", nullptr, "corners", Kind::Float, "0 sharp .. 1.33 round (default %(default)s)"},
    {"--tolerance", nullptr, "tolerance", Kind::Float, "max shape deviation in px when simplifying curves, higher = fewer anchors (default %(default)s)"},
    {"--smoothing", nullptr, "smoothing", Kind::Float, "edge smoothing, 0 = off (default %(default)s)"},
    {"--work-size", nullptr, "work_size", Kind::Int, "hi-res tracing target in px on the long side (default %(default)s)"},
    {"--curve-smooth", nullptr, "curve_smooth", Kind::Float, "contour: smoothing along the outline in px (default %(default)s)"},
    {"--line-min", nullptr, "line_min", Kind::Float, "contour: straight runs at least this long (px) become real lines, 0 = off (default %(default)s)"},
    {"--line-band", nullptr, "line_band", Kind::Float, "contour: how far (px) a run may wander from its line and still count as straight (default %(default)s)"},
    {"--min-segment", nullptr, "min_segment", Kind::Float, "contour: segments shorter than this (px) are absorbed by their neighbours, they only show up as notches (default %(default)s)"},
    {"--arc-tol", nullptr, "arc_tol", Kind::Float, "contour: round joins that fit a circle within this many px become exact arcs, 0 = off (default %(default)s)"},
    {"--corner-sharpen", nullptr, "corner_sharpen", Kind::Float, "contour: a corner that blur has rounded off, whose straight flanks cross within this many px of it, is put where they cross, 0 = off (default %(default)s)"},
    {"--curve-unshrink", nullptr, "curve_unshrink", Kind::Float, "contour: share (0..1) of the outline smoothing's pull on tight bends that is given back, 0 = off (default %(default)s)"},
    {"--fills", nullptr, "fills", Kind::Float, "how different a flat colour must be (share of the palette merge distance) before it gets an ink of its own, 0 = off (default %(default)s)"},
    {"--shade", nullptr, "shade", Kind::Float, "smoothing (px) of the border between two inks that are only a shade apart, 0 = off (default %(default)s)"},
    {"--dirt", nullptr, "dirt", Kind::Float, "islands smaller than this (px2) that are barely a shade off their surroundings are merged back in, 0 = off (default %(default)s)"},
    {"--detail", nullptr, "detail", Kind::Float, "small shapes of at least this many px whose colour stands out strongly from everything around them (a glint, a dot) are kept even below the noise size, 0 = off (default %(default)s)"},
    {"--line-merge", nullptr, "line_merge", Kind::Float, "thin lines and slivers within this colour distance of the shape they lie along become part of it, so a line never breaks into two shades, 0 = off (default %(default)s)"},
    {"--fine-palette", nullptr, "fine_palette", Kind::Pair, "let colours that only form thin lines (a light bevel) get a colour of their own (default %(default)s)"},
    {"--denoise", nullptr, "denoise", Kind::Float, "edge-preserving smoothing of the source (colour distance): faint noise inside flat and shaded areas goes, edges stay, 0 = off (default %(default)s)"},
    {"--soft-merge", nullptr, "soft_merge", Kind::Float, "touching shapes of near colours whose border is a soft gradient in the source (the colour changes less than this share of the step within ~2 px) become one shape, 0 = off (default %(default)s)"},
    {"--hairline", nullptr, "hairline", Kind::Float, "a separate shape nowhere thicker than this (px) that runs between two other colours is a faint edge shadow and is split between them, 0 = off (default %(default)s)"},
    {"--even-outline", nullptr, "even_outline", Kind::Float, "an outline up to this wide (px) keeps its usual width where its inner border is only a gradient in the source, 0 = off (default %(default)s)"},
    {"--align-edges", nullptr, "align_edges", Kind::Float, "straight edges of different shapes that continue each other within this many px are put on one line, 0 = off (default %(default)s)"},
    {"--ink-merge", nullptr, "ink_merge", Kind::Float, "colours closer than this colour distance after the cleanup become one (an outline split into two near-blacks has no join), 0 = off (default %(default)s)"},
    {"--bw-snap", nullptr, "bw_snap", Kind::Float, "black-and-white artwork (every colour within this distance of black or white) comes out in pure #000000 / #FFFFFF; colour artwork is untouched, 0 = off (default %(default)s)"},
    {"--blend-band", nullptr, "blend_band", Kind::Float, "a soft edge up to this wide (px) whose colour ramps from one side to the other, and that landed on a colour of its own, is split between its two sides along a clean line, 0 = off (default %(default)s)"},
    {"--flicker", nullptr, "flicker", Kind::Float, "a shape whose colour is within this colour distance of the neighbour right across its border is a piece of that neighbour (a flat area halfway between two inks flickers between them), 0 = off (default %(default)s)"},
    {"--dust", nullptr, "dust", Kind::Float, "after all cleanup, shapes smaller than this (px2) that do not stand out in colour from everything around them go, 0 = off (default %(default)s)"},
    {"--shade-flat", nullptr, "shade_flat", Kind::Float, "the border between two inks up to this colour distance apart is smoothed like a shade border where the source is flat across it (a gradient crossing), 0 = off (default %(default)s)"},
    {"--drop-specks", nullptr, "drop_specks", Kind::Pair, "leave out shapes, islands and holes too small to see (smaller than 2 millionths of the artboard, Tallyra's speck limit) (default %(default)s)"},
    {"--ai-upscale", nullptr, "ai_upscale", Kind::Pair, "a picture of at most 2000 px is first doubled by the AI cartoon upscaler (Real-ESRGAN on the graphics card), so buttons, fingers and thin gaps are big enough to trace; skipped without a Vulkan GPU (default %(default)s)"},
    {"--straighten", nullptr, "straighten", Kind::Float, "contour: a stretch between two corners within this many px of one straight line becomes a line, 0 = off (default %(default)s)"},
    {"--fair-curves", nullptr, "fair_curves", Kind::Float, "contour: curves are fitted again with as few pieces as fit within this many px, so they do not wobble, 0 = off (default %(default)s)"},
    {"--abut", nullptr, "abut", Kind::Pair, "contour: shapes meet edge to edge on shared borders (every border between two colours traced once) instead of overlapping like a vector editor's stacking (default %(default)s)"},
    {"--self-repair", nullptr, "self_repair", Kind::Pair, "contour: every traced shape is drawn back and compared with its region, and traced again where it misses a blob (default %(default)s)"},
    {"--small-loops", nullptr, "small_loops", Kind::Pair, "contour: dots, buttons and short stripe ends keep their size and shape (default %(default)s)"},
    {"--max-path-anchors", nullptr, "max_path_anchors", Kind::Int, "a path with more anchors than this is traced again with a looser tolerance until it fits, 0 = no limit (default %(default)s)"},
    {"--antiring", nullptr, "antiring", Kind::Pair, "hi-res tracing never makes a pixel lighter or darker than the source around it (default %(default)s)"},
    {"--no-speck-colour", nullptr, "no_speck_colour", Kind::Switch, "merge specks into the nearest pixel around them (1.2.5 behaviour) instead of the neighbour whose colour they are"},
    {"--wisp", nullptr, "wisp", Kind::Float, "slivers of shading thinner than this (px), barely different in colour from their surroundings, are merged away, 0 = off (default %(default)s)"},
    {"--underlap", nullptr, "underlap", Kind::Float, "px a shape reaches under the next one, hides hairline gaps (default %(default)s)"},
    {"--no-upscale", "--fast", "no_upscale", Kind::Switch, "turn off hi-res tracing: about 2x faster, small round details less tidy"},
};

// Has no kind member because _add_trace_args registers each of these rows as a switch that is off
// by default.
struct OutputArg {
    const char* flag;
    const char* dest;
    const char* help;
};

// The rows take two routes after parsing. split_icons and remove_bg are in CARRIED_FIELDS and end
// up in the trace record; eps and jpg are not, and instead add entries to the format list made by
// _formats.
const OutputArg OUTPUT_ARGS[] = {
    {"--eps", "eps", "also write an EPS of the same drawing (vector paths only, same name as the SVG)"},
    {"--split-icons", "split_icons", "an icon set is also written as one file per icon, each on its own artboard, in <name>_ikon beside the SVG"},
    {"--remove-bg", "remove_bg", "leave the background out (transparent): regions touching the picture's edge in the edge colour; the same colour inside the artwork stays"},
    {"--jpg", "jpg", "also write an anti-aliased JPEG preview of the same name (16 MP, quality 95, sRGB), the preview Freepik wants beside an EPS"},
};

// The fields the command line carries, in the order the record is built.
const char* const CARRIED_FIELDS[] = {
    "engine",       "colors",         "palette",        "noise",        "corners",      "tolerance",
    "smoothing",    "background",     "size",           "artboard_mp",  "upscale_small", "work_size",
    "curve_smooth", "line_min",       "arc_tol",        "underlap",     "line_band",    "corner_sharpen",
    "curve_unshrink", "min_segment",  "wisp",           "fills",        "dirt",         "shade",
    "detail",       "speck_colour",   "line_merge",     "fine_palette", "antiring",     "denoise",
    "soft_merge",   "ink_merge",      "hairline",       "even_outline", "align_edges",  "blend_band",
    "flicker",      "dust",           "shade_flat",     "drop_specks",  "max_path_anchors", "bw_snap",
    "ai_upscale",   "small_loops",    "straighten",     "fair_curves",  "split_icons",  "self_repair",
    "abut",         "remove_bg",
};

// N is deduced from the argument, so the engine, palette and background lists may differ in length
// without a change here.
template <std::size_t N>
std::vector<std::string> names_of(const std::array<const char*, N>& list) {
    return std::vector<std::string>(list.begin(), list.end());
}

// Linear search by name. The result refers into d when the name is found, so it must not be kept
// longer than the map; a name the map lacks gives a shared default-constructed Value instead of an
// error.
const core::Value& field_value(const tracing::OptionMap& d, const std::string& name) {
    // The binding has to be a reference: with a copied pair, the returned v would refer to a loop
    // variable that is gone after the return.
    for (const auto& [k, v] : d)
        if (k == name) return v;
    // Static, so that the returned reference stays valid after the call.
    static const core::Value none;
    return none;
}

}  // namespace

// For "illustration" this gives "Trace settings (defaults = the illustration preset)".
std::string trace_group_title(const std::string& preset) {
    return "Trace settings (defaults = the " + preset + " preset)";
}

// Called once for convert and once for watch with the same preset, so both offer the same options
// and defaults. Arguments are added in table order, first the trace group and then the output
// group.
void _add_trace_args(ArgumentParser& p, const std::string& preset) {
    // The name has already passed the choices check in preset_pre_parse. The map is a local that
    // lives through the loop, as the references from field_value require.
    const tracing::OptionMap d = tracing::TraceOptions::for_preset(preset).to_dict();
    const int trace_group = p.add_group(trace_group_title(preset));
    for (const TraceArg& t : TRACE_ARGS) {
        Argument a;
        a.flags = {t.flag};
        // Both spellings share one dest, so --fast sets no_upscale just as --no-upscale does.
        if (t.alias) a.flags.emplace_back(t.alias);
        a.dest = t.dest;
        a.help = t.help;
        a.group = trace_group;
        switch (t.kind) {
        case Kind::Choice:
            a.kind = ArgKind::Choice;
            // The default is the name found by the early read, not a value looked up in the
            // preset's map.
            if (a.dest == "preset") {
                for (const auto& [name, overrides] : tracing::PRESETS()) a.choices.push_back(name);
                a.default_value = preset;
            } else {
                // The last arm takes every remaining Choice row, which at present is only
                // background. A new Choice option needs its own arm, or it would be offered the
                // background names.
                a.choices = a.dest == "engine"    ? names_of(tracing::ENGINES)
                            : a.dest == "palette" ? names_of(tracing::PALETTES)
                                                  : names_of(tracing::BACKGROUNDS);
                a.default_value = field_value(d, a.dest);
            }
            break;
        case Kind::Int:
            a.kind = ArgKind::Int;
            a.default_value = field_value(d, a.dest);
            break;
        case Kind::Float:
            a.kind = ArgKind::Float;
            a.default_value = field_value(d, a.dest);
            break;
        case Kind::Pair:
            a.kind = ArgKind::BoolPair;
            a.default_value = field_value(d, a.dest);
            break;
        // The dest is the negative of a record field, so no default is looked up in the preset's
        // map. Absent means false, which _options turns into true for the field itself.
        case Kind::Switch:
            a.kind = ArgKind::StoreTrue;
            a.default_value = false;
            break;
        }
        p.add_argument(std::move(a));
    }
    const int output_group = p.add_group("Output files (the SVG is always written)");
    for (const OutputArg& o : OUTPUT_ARGS) {
        Argument a;
        a.flags = {o.flag};
        a.dest = o.dest;
        a.kind = ArgKind::StoreTrue;
        a.default_value = false;
        a.help = o.help;
        a.group = output_group;
        p.add_argument(std::move(a));
    }
}

// Starts from a default-constructed record and overwrites it field by field. It needs no preset
// name: an option the user left out still has the preset's value in the Namespace, put there as
// its default by _add_trace_args.
tracing::TraceOptions _options(const Namespace& a) {
    tracing::TraceOptions rec;
    for (const char* field : CARRIED_FIELDS) {
        // Copied into a std::string so that the comparisons below compare text; == between a const
        // char* and a literal would compare addresses.
        const std::string name = field;
        if (name == "upscale_small") {
            // With --fast the flag is true and upscale_small becomes false; without it the field
            // becomes true, whatever the preset's map holds for it.
            rec.set(name, core::Value(!a.flag("no_upscale")));
        } else if (name == "speck_colour") {
            // Inverted in the same way: the field is true unless --no-speck-colour is given.
            rec.set(name, core::Value(!a.flag("no_speck_colour")));
        } else if (a.has(name) && !a.get(name).is_none()) {
            // Reached only when the Namespace has a value that is not none; otherwise the record
            // keeps its own default for this field.
            rec.set(name, a.get(name));
        }
    }
    // Runs after the loop so that it sees the finished record and not a mix of defaults and copied
    // values. The arguments above are given a kind but no numeric limits, so a number such as
    // --colors 500 gets past the parser.
    rec.validate();
    return rec;
}

}  // namespace velkin::cli
