#pragma once

#include "ServiceConfig.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The service a member's tuvo talks to, from the settings files: `service = https://memo.example.org`
// in $XDG_CONFIG_HOME/tuvo/tuvo.conf (the member's) or $XDG_CONFIG_DIRS/tuvo/tuvo.conf
// (/etc/xdg/tuvo/tuvo.conf: the system's, which packages and administrators set). Without either,
// the build's address stands.
namespace tuvo {

struct ServiceAddress {
    Scheme scheme = Scheme::Http;
    std::string host;
    int port = 80;
};

// "http://host", "https://host:port" (a "/" may end it). The host is a DNS name or an IPv4
// address; the port, 1 to 65535, defaults to the scheme's. nullopt with *fault set otherwise.
[[nodiscard]] std::optional<ServiceAddress> ParseServiceAddress(std::string_view text, std::string* fault);

// The `service` value of one settings file's text: lines of `name = value`, blank lines and lines
// starting with '#' or ';'. nullopt with *fault empty when the file sets nothing, with *fault set
// when it does not read (a line of another form, a name other than `service`).
[[nodiscard]] std::optional<std::string> ServiceSettingIn(std::string_view text, std::string* fault);

// The settings files in the order they are read; a later one's value wins: the system's, the
// folders of $XDG_CONFIG_DIRS (/etc/xdg when unset) last to first, then the member's
// ($XDG_CONFIG_HOME, ~/.config when unset or not absolute).
[[nodiscard]] std::vector<std::string> ServiceSettingFiles();

// Reads the settings files and gives config the address they name. An empty text when all went
// well (also when no file exists); else what went wrong, naming the file: the program must stop
// rather than talk to another host than the member meant.
[[nodiscard]] std::string ApplyServiceSettings(ServiceConfig& config);

} // namespace tuvo
