/*
 * Turns the settings files into the service address in a ServiceConfig. ApplyServiceSettings
 * drives the rest: it walks the paths from ServiceSettingFiles, lowest priority first, cuts the
 * setting out of each text with ServiceSettingIn and checks it with ParseServiceAddress. The last
 * address found wins, but a fault in an earlier file still ends the run. Faults travel back as
 * text through the fault pointer, and the file's path is put in front on the way out.
 */
#include "ServiceSettings.h"

#include "TextOps.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tuvo {
namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A DNS name (letters, digits, '-' in dot-separated labels of 1 to 63) or a dotted IPv4 address.
bool IsHostName(std::string_view host) {
    if (host.empty() || host.size() > 253)
        return false;
    std::size_t label = 0;
    // Runs one step past the end so that the last label gets the same check as those closed by a
    // dot.
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            // An empty label is tested first: at i == 0 that keeps host[i - 1] from reading before
            // the text. It also refuses "a..b" and a trailing dot.
            if (label == 0 || label > 63 || host[i - 1] == '-')
                return false;
            label = 0;
            continue;
        }
        const char c = host[i];
        const bool ok = IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c == '-' && label > 0);
        if (!ok)
            return false;
        ++label;
    }
    return true;
}

std::string Quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

} // namespace

std::optional<ServiceAddress> ParseServiceAddress(std::string_view text, std::string* fault) {
    const std::string_view whole = text;
    ServiceAddress address;
    if (text.starts_with("https://")) {
        address.scheme = Scheme::Https;
        address.port = 443;
        text.remove_prefix(8);
    } else if (text.starts_with("http://")) {
        text.remove_prefix(7);
    } else {
        *fault = "service 주소는 http:// 또는 https:// 로 시작해야 합니다: " + Quoted(whole);
        return std::nullopt;
    }
    if (text.ends_with('/'))
        text.remove_suffix(1);
    std::string_view host = text;
    // "memo.example.org:8443" splits into the host and 8443. Without a colon the scheme's port
    // stands, 443 or 80.
    if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        const std::string_view port = text.substr(colon + 1);
        int value = 0;
        // An empty port, as in "host:", is a fault and does not fall back to the default.
        bool ok = !port.empty() && port.size() <= 5;
        for (const char c : port) {
            ok = ok && IsDigit(c);
            value = value * 10 + (c - '0');
        }
        if (!ok || value < 1 || value > 65535) {
            *fault = "service 주소의 포트는 1에서 65535까지의 수여야 합니다: " + Quoted(whole);
            return std::nullopt;
        }
        address.port = value;
    }
    if (!IsHostName(host)) {
        *fault = "service 주소의 호스트 이름이 올바르지 않습니다 (경로, 사용자 정보, IPv6 주소는 쓸 수 없습니다): " +
                 Quoted(whole);
        return std::nullopt;
    }
    address.host = std::string(host);
    return address;
}

std::optional<std::string> ServiceSettingIn(std::string_view text, std::string* fault) {
    // Callers tell "sets nothing" from "does not read" by this text alone, as both return nullopt.
    fault->clear();
    std::optional<std::string> service;
    int number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = Trimmed(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Counts blank and comment lines too, so the number in a fault matches the line in an
        // editor.
        ++number;
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            *fault = std::to_string(number) + "번째 줄이 \"이름 = 값\" 꼴이 아닙니다: " + Quoted(line);
            return std::nullopt;
        }
        const std::string_view name = Trimmed(line.substr(0, equals));
        if (name != "service") {
            *fault = std::to_string(number) + "번째 줄: 모르는 설정입니다 (service 만 있습니다): " + Quoted(name);
            return std::nullopt;
        }
        // A repeated line replaces the one before. "service =" gives an empty text, not nullopt,
        // which ParseServiceAddress then refuses.
        service = std::string(Trimmed(line.substr(equals + 1)));
    }
    return service;
}

std::vector<std::string> ServiceSettingFiles() {
    std::vector<std::string> files;
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    std::vector<std::string> systemDirs;
    std::string_view rest = dirs != nullptr && *dirs != '\0' ? std::string_view(dirs) : std::string_view("/etc/xdg");
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        // Empty and relative entries are dropped: "/a:b:/c" leaves /a and /c.
        if (!dir.empty() && dir.front() == '/')
            systemDirs.emplace_back(dir);
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    // The variable names its most important folder first, so it is listed last to win: /c before
    // /a.
    for (auto it = systemDirs.rbegin(); it != systemDirs.rend(); ++it)
        files.push_back(*it + "/tuvo/tuvo.conf");
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    if (configHome != nullptr && configHome[0] == '/') {
        files.push_back(std::string(configHome) + "/tuvo/tuvo.conf");
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        files.push_back(std::string(home) + "/.config/tuvo/tuvo.conf");
    }
    return files;
}

std::string ApplyServiceSettings(ServiceConfig& config) {
    std::optional<ServiceAddress> chosen;
    for (const std::string& path : ServiceSettingFiles()) {
        struct stat st {};
        // Only an absent file is passed over. After another failure, such as a denied folder, st
        // stays zeroed, so the S_ISREG test below reports the file as unreadable.
        if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
            continue;
        std::ifstream file(path, std::ios::binary);
        if (!file || !S_ISREG(st.st_mode))
            return "설정 파일 " + path + " 을(를) 읽을 수 없습니다";
        std::ostringstream text;
        text << file.rdbuf();
        std::string fault;
        const auto value = ServiceSettingIn(text.str(), &fault);
        // Must come before the test of value, or a broken file would pass for one that sets
        // nothing.
        if (!fault.empty())
            return "설정 파일 " + path + ": " + fault;
        if (!value)
            continue;
        const auto address = ParseServiceAddress(*value, &fault);
        if (!address)
            return "설정 파일 " + path + ": " + fault;
        chosen = address;
    }
    if (chosen) {
        config.scheme = chosen->scheme;
        config.host = chosen->host;
        config.port = chosen->port;
    }
    return {};
}

} // namespace tuvo
