// The conversion log: one CSV row per result, appended in the output folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "batch/jobs.h"

namespace velkin::batch {

inline constexpr const char* LOG_NAME = "ardel_svg_log.csv";
inline constexpr const char* LOG_HEADER = "time,status,source,svg,seconds,paths,anchors,colors,message";

// Appends one row per result (all with one local time stamp) to
// output_dir/ardel_svg_log.csv, creating the folders and, for a new file, the
// header first. Nothing at all happens for no results. Errors of creating or
// writing propagate; rows already written stay.
std::optional<std::filesystem::path> write_log(const std::filesystem::path& output_dir,
                                               const std::vector<JobResult>& results);

namespace detail {
// One row without its line feed. Source and svg are quoted with embedded
// quotes doubled; in the message quotes become apostrophes and line feeds
// blanks.
std::string log_row(const std::string& stamp, const JobResult& r);
}  // namespace detail

}  // namespace velkin::batch
