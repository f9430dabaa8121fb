// The records of a batch and its planning: which pictures the user named,
// where each one's SVG goes, and which are set aside because their output is
// there already.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkin::batch {

// Accepted picture suffixes, lower case with their dot.
inline constexpr std::array<std::string_view, 8> IMAGE_EXTS = {".png", ".jpg", ".jpeg", ".webp",
                                                               ".bmp", ".tif", ".tiff", ".gif"};

// One planned conversion.
struct Job {
    std::filesystem::path src;  // as find_images produced it
    std::filesystem::path dst;  // the SVG file; its folder need not exist yet
    friend bool operator==(const Job&, const Job&) = default;
};

// The outcome of one conversion; plain values only, so it crosses a process
// boundary whole. `src` and `dst` are the path texts (native bytes) handed to
// the conversion. A failed result fills only src, dst, ok, message, seconds.
struct JobResult {
    std::string src;
    std::string dst;
    bool ok = false;
    std::string message;  // "ok", or "Kind: text" / "Kind"
    double seconds = 0.0;
    long long paths = 0;
    long long anchors = 0;
    long long colors = 0;
    long long icons = 0;
    std::string preset;                             // empty: no automatic choice
    std::optional<std::vector<std::string>> tips;   // absent on failure; read as empty
    friend bool operator==(const JobResult&, const JobResult&) = default;
};

// A picture and the folder whose layout its output mirrors.
struct FoundImage {
    std::filesystem::path src;
    std::filesystem::path root;
    friend bool operator==(const FoundImage&, const FoundImage&) = default;
};

// True when the file name's suffix (last dot and what follows, the dot being
// neither first nor last) is in IMAGE_EXTS, compared in lower case.
bool is_image_name(const std::filesystem::path& p);

// Expands files and folders, in the given order, into pictures. Named files
// keep their own parent as root; a named folder's listing (with `recursive`,
// of all its subfolders too, not entering linked folders) is sorted in path
// order and paired with that folder. Missing inputs and other files are passed
// over silently; duplicates stay.
std::vector<FoundImage> find_images(const std::vector<std::filesystem::path>& inputs, bool recursive = false);

// Canonical key: absolute, links resolved as far as the path exists, lower
// case. Two paths name the same folder when their keys are equal.
std::string _key(const std::filesystem::path& p);
// True when `child` is `parent` or lies anywhere below it (by key, whole
// components).
bool _inside(const std::filesystem::path& child, const std::filesystem::path& parent);

// The refusal text when JPG previews written into `output_dir` would land in a
// folder of the inputs (with `recursive`, also below one); nothing otherwise.
// Call only when "jpg" is requested.
std::optional<std::string> previews_refused(const std::vector<std::filesystem::path>& inputs,
                                            const std::filesystem::path& output_dir, bool recursive = false);

struct Plan {
    std::vector<Job> jobs;
    std::vector<std::filesystem::path> skipped;
};

// One job per picture with its destination under `output_dir` (mirroring the
// root's subfolders); every destination of one plan is distinct ignoring
// letter case: a clash takes the picture's full name plus ".svg", a further
// clash a counted name ("cat.png_2.svg"). Without `overwrite` a picture whose
// requested outputs (SVG, and EPS/JPG when asked) exist already is skipped; it
// still holds its name. With "jpg" requested, a destination folder that holds
// a source picture of the plan is a ValueError.
Plan plan_jobs(const std::vector<FoundImage>& images, const std::filesystem::path& output_dir,
               bool overwrite = false, const std::vector<std::string>& formats = {"svg"});

// The refusal text shared by previews_refused and plan_jobs.
std::string previews_refusal_text(const std::string& folder);

namespace detail {
// Lower case by a fixed, locale-free mapping (ASCII, Latin-1, Latin
// Extended-A, Greek, Cyrillic); other bytes unchanged.
std::string lower_text(std::string_view s);
// Path order: components compared lower-cased by code point; a leading part
// sorts first.
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);
// Path equality: same components ignoring letter case.
bool path_equal(const std::filesystem::path& a, const std::filesystem::path& b);
// The suffix as the planner sees it ("" when none).
std::string suffix_of(const std::string& name);
// The files that a conversion to `dst` writes for `formats`: the SVG, then
// the EPS and JPG beside it when requested.
std::vector<std::filesystem::path> companion_paths(const std::filesystem::path& dst,
                                                   const std::vector<std::string>& formats);
}  // namespace detail

}  // namespace velkin::batch
