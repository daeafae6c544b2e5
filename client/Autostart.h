#pragma once

// The member's choice to start the program when the desktop starts: an XDG autostart entry of the
// member's own in $XDG_CONFIG_HOME/autostart (~/.config/autostart). Nothing starts unless the
// member asks; the package's own desktop entry is not touched.

#include <string>
#include <string_view>

namespace tuvo::sync {

// <$XDG_CONFIG_HOME or $HOME/.config>/autostart/tuvo.desktop; empty when neither is usable.
[[nodiscard]] std::string AutostartPath();

// The entry's bytes for the program at `program` (an absolute path; a path the entry cannot hold
// as it is gives "tuvo", found on the PATH).
[[nodiscard]] std::string AutostartEntry(std::string_view program);

// The program as one argument of an entry's Exec line: as it is when it holds only plain bytes,
// else quoted and escaped as the Desktop Entry Specification says.
[[nodiscard]] std::string DesktopExecArgument(std::string_view program);

// True when the entry at path is there and not switched off (Hidden=true, or GNOME's
// X-GNOME-Autostart-enabled=false).
[[nodiscard]] bool AutostartOn(const std::string& path);

// Writes the entry (atomically) or removes it. False, with the reason in why, when that failed.
bool SetAutostart(const std::string& path, bool on, std::string_view program, std::string* why = nullptr);

} // namespace tuvo::sync
