/*
 * Turns starting at login on and off by writing or deleting one desktop entry, and reads that
 * entry back to tell which it is. The file itself is the only state. AutostartPath gives the path
 * that callers hand to AutostartOn and SetAutostart, and it is empty when no configuration folder
 * is known. Reading and writing go through the draft file functions, so the entry is replaced
 * whole.
 */
#include "Autostart.h"

#include "DraftFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <unistd.h>

namespace tuvo::sync {
namespace {

// Bytes that need neither quotes nor escapes in an Exec line. Space, percent, quotes and backslash
// are left out on purpose: one of them anywhere sends the whole path through the quoting.
bool PlainPathByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@';
}

// Bytes an entry can hold: printable ASCII or UTF-8 text (checked loosely: no control bytes, no
// stray continuation bytes), which is what a desktop file is.
bool EntryText(std::string_view text) {
    // Continuation bytes still owed by the current character. C3 A9 sets it to 1 and then back to
    // 0; a text that ends after C3 leaves 1 and is refused.
    std::size_t follow = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (follow > 0) {
            if ((c & 0xC0) != 0x80)
                return false;
            --follow;
            continue;
        }
        if (c < 0x20 || c == 0x7F)
            return false;
        if (c >= 0xF0 && c <= 0xF4)
            follow = 3;
        else if (c >= 0xE0)
            follow = 2;
        else if (c >= 0xC2 && c <= 0xDF)
            follow = 1;
        else if (c >= 0x80)
            return false;
    }
    return follow == 0;
}

// A relative value counts as unset: a relative XDG_CONFIG_HOME falls through to HOME, and a
// relative HOME gives the empty string.
std::string ConfigHome() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/')
        return config;
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return std::string(home) + "/.config";
    return {};
}

} // namespace

std::string AutostartPath() {
    const std::string config = ConfigHome();
    return config.empty() ? std::string() : config + "/autostart/tuvo.desktop";
}

std::string DesktopExecArgument(std::string_view program) {
    if (!program.empty() && std::all_of(program.begin(), program.end(), PlainPathByte))
        return std::string(program);
    // Quoted, with " ` $ \ escaped inside the quotes; then, as the value is a string of the file,
    // every backslash written twice. A percent sign is a field code unless doubled.
    std::string quoted = "\"";
    // The character itself is added last, after its prefix: a"b becomes "a\\"b", one backslash
    // becomes four, and 5% becomes 5%%.
    for (const char c : program) {
        if (c == '"' || c == '`' || c == '$')
            quoted += "\\\\";
        if (c == '\\')
            quoted += "\\\\\\";
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string AutostartEntry(std::string_view program) {
    const bool usable = program.starts_with('/') && EntryText(program);
    std::ostringstream entry;
    entry << "[Desktop Entry]\n"
          << "Type=Application\n"
          << "Name=TUVO\n"
          << "Name[ko]=투보\n"
          << "Comment=Sticky memos kept on the memo service\n"
          << "Comment[ko]=메모 서비스에 저장되는 붙임 메모\n"
          << "Exec=" << (usable ? DesktopExecArgument(program) : std::string("tuvo")) << '\n'
          << "Icon=tuvo\n"
          << "Terminal=false\n"
          << "X-GNOME-Autostart-enabled=true\n";
    return entry.str();
}

// An empty path or an entry that cannot be read counts as off. Otherwise the entry is on unless a
// line switches it off.
bool AutostartOn(const std::string& path) {
    std::string bytes;
    std::string why;
    if (path.empty() || !ReadWholeFile(path, bytes, why))
        return false;
    std::istringstream lines(bytes);
    std::string line;
    bool inEntry = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.front() == '[') {
            // Switches count only inside the [Desktop Entry] group; the same line under another
            // heading, such as an action's, is passed over.
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry)
            continue;
        // Spaces go first, so that "Hidden = true" matches as well.
        line.erase(std::remove(line.begin(), line.end(), ' '), line.end());
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false")
            return false;
    }
    return true;
}

bool SetAutostart(const std::string& path, bool on, std::string_view program, std::string* why) {
    if (path.empty()) {
        if (why != nullptr)
            *why = "no configuration folder (neither XDG_CONFIG_HOME nor HOME is set)";
        return false;
    }
    if (on)
        return WriteDraftFile(path, AutostartEntry(program), why);
    // An entry that is already missing is what switching off asks for, so ENOENT is success.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT)
        return true;
    if (why != nullptr)
        *why = std::string("cannot remove ") + path + ": " + std::strerror(errno);
    return false;
}

} // namespace tuvo::sync
