// The per-user folders of a product: the application folder (instance file,
// saved settings) and the upload inbox. Both are only computed from the
// environment; nothing is created, checked or normalised here, and whoever
// writes into a folder creates it first.
//
// The Windows variables win whenever they are present, even when empty (an
// empty base makes the path relative: the name alone). Without them the XDG
// base folders are used.
#pragma once

#include <filesystem>
#include <string>

namespace velkin::desktop {

// $APPDATA/name when APPDATA is present; otherwise $XDG_CONFIG_HOME/name when
// that is set to an absolute path, else ~/.config/name. The home folder comes
// from a non-empty HOME, else from the password database; without one this
// throws OSError.
std::filesystem::path app_dir(const std::string& name);

// $LOCALAPPDATA/name/inbox when LOCALAPPDATA is present; otherwise, when
// APPDATA is, app_dir(name)/inbox; with neither, $XDG_CACHE_HOME/name/inbox
// (absolute values only) else ~/.cache/name/inbox. Throws OSError as app_dir.
std::filesystem::path inbox_dir(const std::string& name);

}  // namespace velkin::desktop
