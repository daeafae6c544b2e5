/*
 * Carries a request to show the window from a second start of the program to the running copy,
 * over a unix socket. AskRunningCopyToShow() writes one line, "show" with an optional token; in
 * the running copy a notifier on the listening socket calls Accept() from the event loop, which
 * reads and checks the line and emits Asked. Nothing is sent back. Both ends share the word, the
 * address and the token check.
 */
#include "ShowRequests.h"

#include <QSocketNotifier>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace tuvo::ui {
namespace {

constexpr char kShow[] = "show";

// An activation token as desktops make them: printable ASCII without spaces, short.
bool TokenReads(std::string_view token) {
    // Keeps the whole line to 4 + 1 + 399 + 1 = 405 bytes, within the buffer of Accept(); a space
    // or line break in a token would split the request.
    return !token.empty() && token.size() < 400 &&
           std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < '\x7f'; });
}

bool Address(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // A path that does not fit with its closing zero is refused, since a shortened one would name
    // another socket.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

ShowRequests::ShowRequests(std::string path, QObject* parent) : QObject(parent), m_path(std::move(path)) {
    sockaddr_un address{};
    if (!Address(m_path, address))
        return;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return;
    ::unlink(m_path.c_str());
    // The mode is set before listen(), as nobody can connect until then.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(m_path.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return;
    }
    // Set only once everything has worked, so the destructor removes no socket file that this
    // object does not listen on.
    m_fd = fd;
    m_notifier = new QSocketNotifier(static_cast<qintptr>(m_fd), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ShowRequests::Accept);
}

ShowRequests::~ShowRequests() {
    if (m_fd < 0)
        return;
    ::close(m_fd);
    ::unlink(m_path.c_str());
}

void ShowRequests::Accept() {
    // The peer socket is a blocking one, though m_fd is not; the receive timeout below depends on
    // that.
    const int peer = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0)
        return;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    const bool sameUser =
        ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.uid == ::getuid();
    // The asking start writes its one line at once; a peer that does not is not waited for long.
    timeval wait{0, 500'000};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char line[512] = {};
    std::size_t got = 0;
    while (sameUser && got < sizeof line - 1) {
        const ssize_t n = ::read(peer, line + got, sizeof line - 1 - got);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
        if (std::memchr(line, '\n', got) != nullptr)
            break;
    }
    ::close(peer);
    // One whole line and nothing after it. A line cut short (the asking start died, or it is
    // longer than any request) or followed by more is no request, and neither is a token that is
    // none.
    const char* end = static_cast<const char*>(std::memchr(line, '\n', got));
    // In "show abc\n" the line break is the last of 9 bytes and passes; in "show\nx" a byte
    // follows it and the request is dropped.
    if (!sameUser || end == nullptr || end != line + got - 1)
        return;
    const QByteArray text = QByteArray(line, static_cast<qsizetype>(end - line)).trimmed();
    if (!(text == kShow || text.startsWith(QByteArray(kShow) + ' ')))
        return;
    const QByteArray token = text.mid(static_cast<qsizetype>(std::strlen(kShow))).trimmed();
    if (!token.isEmpty() && !TokenReads(std::string_view(token.constData(), static_cast<size_t>(token.size()))))
        return;
    Q_EMIT Asked(QString::fromLatin1(token));
}

bool AskRunningCopyToShow(const std::string& path) {
    sockaddr_un address{};
    if (!Address(path, address))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool asked = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (asked) {
        std::string line = kShow;
        for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
            const char* token = std::getenv(name);
            // A variable that fails the check is passed over for the next; with neither, the line
            // is just "show".
            if (token != nullptr && TokenReads(token)) {
                line += ' ';
                line += token;
                break;
            }
        }
        line += '\n';
        // True means that the whole line was handed to the socket, not that a window was shown.
        asked = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    ::close(fd);
    return asked;
}

} // namespace tuvo::ui
