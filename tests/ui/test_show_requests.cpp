// The socket beside the single-instance lock through which a second start asks the running copy
// for its window: only its owner reaches it, and only a whole "show" line is heard.
#include "ShowRequests.h"
#include "SingleInstance.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>

namespace {

using tuvo::ui::ShowRequests;

sockaddr_un AddressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// A second start as a hostile or broken one could be: connects, sends what it is given and, when
// told, ends its side. The listener runs on this thread, so it is heard only while events run.
class Peer {
public:
    explicit Peer(const std::string& path) : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
        const sockaddr_un address = AddressOf(path);
        m_connected = m_fd >= 0 && ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~Peer() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    [[nodiscard]] bool connected() const { return m_connected; }
    [[nodiscard]] bool Send(const QByteArray& bytes) const {
        return ::send(m_fd, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }
    void EndSending() const { ::shutdown(m_fd, SHUT_WR); }
    // True once the listener has closed its end: it is done with this peer.
    [[nodiscard]] bool Dropped() const {
        char byte = 0;
        const ssize_t n = ::recv(m_fd, &byte, 1, 0);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

private:
    int m_fd;
    bool m_connected = false;
};

// A child process of another user (nobody) that asks for the window: it connects, writes a good
// line and waits until the listener closes the connection. Killed and reaped however the test
// leaves.
class StrangerPeer {
public:
    // Exit statuses of the child.
    static constexpr int kHeardOut = 0; // connected, and the listener closed before or after the write
    static constexpr int kNoEntry = 2;  // connect refused for want of permission
    static constexpr int kBroken = 3;   // anything else
    static constexpr int kNoSwitch = 4; // could not become the other user

    StrangerPeer(const std::string& path, uid_t uid, gid_t gid) {
        const sockaddr_un address = AddressOf(path);
        m_child = ::fork();
        if (m_child != 0)
            return;
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A listener quick to drop it closes before the line goes out: the write then fails with
        // EPIPE instead of ending the child.
        ::signal(SIGPIPE, SIG_IGN);
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(kNoSwitch);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            ::_exit(kBroken);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            ::_exit(errno == EACCES ? kNoEntry : kBroken);
        const timeval wait{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        static constexpr char kLine[] = "show stranger\n";
        const ssize_t written = ::write(fd, kLine, sizeof kLine - 1);
        if (written < 0 && (errno == EPIPE || errno == ECONNRESET))
            ::_exit(kHeardOut);
        if (written != static_cast<ssize_t>(sizeof kLine - 1))
            ::_exit(kBroken);
        char byte = 0;
        const ssize_t n = ::read(fd, &byte, 1);
        ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? kHeardOut : kBroken);
    }
    ~StrangerPeer() {
        if (m_child > 0 && !m_status) {
            ::kill(m_child, SIGKILL);
            ::waitpid(m_child, nullptr, 0);
        }
    }
    StrangerPeer(const StrangerPeer&) = delete;
    StrangerPeer& operator=(const StrangerPeer&) = delete;

    [[nodiscard]] bool Ended() {
        int status = 0;
        if (!m_status && m_child > 0 && ::waitpid(m_child, &status, WNOHANG) == m_child)
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return m_status.has_value();
    }
    [[nodiscard]] int status() const { return m_status.value_or(-1); }

private:
    pid_t m_child = -1;
    std::optional<int> m_status;
};

class ShowRequestsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() {
        QVERIFY(m_dir.isValid());
        m_path = m_dir.filePath(QStringLiteral("TuvoMutex.show")).toStdString();
    }

    void socketIsTheOwnersAlone() {
        // Whatever the umask would have given, the socket is its owner's alone.
        const mode_t umask = ::umask(0);
        ShowRequests requests(m_path);
        ::umask(umask);
        QVERIFY(requests.listening());
        struct stat info {};
        QCOMPARE(::lstat(m_path.c_str(), &info), 0);
        QVERIFY(S_ISSOCK(info.st_mode));
        QCOMPARE(info.st_mode & 07777, mode_t{0600});
        QCOMPARE(info.st_uid, ::getuid());
    }

    // The two rootOnly tests run a peer as nobody, which only root may become: as any other user
    // they are skipped, and their names say so in the report.
    void rootOnlyAnotherUserCannotReachIt() {
        QString why;
        const passwd* nobody = Stranger(why);
        if (nobody == nullptr)
            QSKIP(qPrintable(why));
        // However open the umask leaves new files.
        const mode_t umask = ::umask(0);
        ShowRequests requests(m_path);
        ::umask(umask);
        QVERIFY(requests.listening());
        QSignalSpy asked(&requests, &ShowRequests::Asked);
        StrangerPeer stranger(m_path, nobody->pw_uid, nobody->pw_gid);
        QTRY_VERIFY_WITH_TIMEOUT(stranger.Ended(), 10'000);
        QCOMPARE(stranger.status(), StrangerPeer::kNoEntry);
        QCOMPARE(asked.count(), 0);
    }

    // Past the socket's mode (a folder or a mode widened by hand), the listener itself drops a peer
    // of another user unheard, and goes on hearing its own.
    void rootOnlyAnotherUsersPeerIsDroppedUnheard() {
        QString why;
        const passwd* nobody = Stranger(why);
        if (nobody == nullptr)
            QSKIP(qPrintable(why));
        ShowRequests requests(m_path);
        QVERIFY(requests.listening());
        QCOMPARE(::chmod(m_path.c_str(), 0666), 0);
        QSignalSpy asked(&requests, &ShowRequests::Asked);
        StrangerPeer stranger(m_path, nobody->pw_uid, nobody->pw_gid);
        QTRY_VERIFY_WITH_TIMEOUT(stranger.Ended(), 10'000);
        QCOMPARE(stranger.status(), StrangerPeer::kHeardOut);
        QCOMPARE(asked.count(), 0);

        QVERIFY(tuvo::ui::AskRunningCopyToShow(m_path));
        QTRY_COMPARE_WITH_TIMEOUT(asked.count(), 1, 5'000);
    }

    void wholeLinesAreHeard_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("token");
        QTest::newRow("no token") << QByteArray("show\n") << QString();
        QTest::newRow("a token") << QByteArray("show host-1234_TIME5678\n") << QStringLiteral("host-1234_TIME5678");
        QTest::newRow("carriage return") << QByteArray("show tok\r\n") << QStringLiteral("tok");
    }
    void wholeLinesAreHeard() {
        QFETCH(QByteArray, line);
        QFETCH(QString, token);
        ShowRequests requests(m_path);
        QSignalSpy asked(&requests, &ShowRequests::Asked);
        Peer peer(m_path);
        QVERIFY(peer.connected());
        QVERIFY(peer.Send(line));
        QTRY_VERIFY_WITH_TIMEOUT(peer.Dropped(), 5'000);
        QCOMPARE(asked.count(), 1);
        QCOMPARE(asked.at(0).at(0).toString(), token);
    }

    // Each row is one connection's bytes; none of them is a request. A good line on a connection
    // after it is heard as ever.
    void malformedLinesAreNotActedOn_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("endsSending");
        const QByteArray longToken(600, 'a');
        QTest::newRow("overlong line") << "show " + longToken + "\n" << true;
        QTest::newRow("overlong, no newline, left open") << "show " + longToken + longToken << false;
        QTest::newRow("no newline, then the end") << QByteArray("show") << true;
        QTest::newRow("no newline, left open") << QByteArray("show tok") << false;
        QTest::newRow("nothing, then the end") << QByteArray() << true;
        QTest::newRow("nul in the word") << QByteArray("sh\0ow\n", 6) << true;
        QTest::newRow("nul after the word") << QByteArray("show\0\n", 6) << true;
        QTest::newRow("bytes before the word") << QByteArray("\xff\xfeshow\n") << true;
        QTest::newRow("binary token") << QByteArray("show \x01\x7f\xff\xfe\n") << true;
        QTest::newRow("token with a nul") << QByteArray("show to\0k\n", 10) << true;
        QTest::newRow("another word") << QByteArray("shows\n") << true;
        QTest::newRow("two lines") << QByteArray("show\nshow\n") << true;
        QTest::newRow("a token and a line") << QByteArray("show tok\nshow other\n") << true;
        QTest::newRow("a token and a partial line") << QByteArray("show tok\nmore") << true;
        QTest::newRow("a bad line, then a good one") << QByteArray("junk\nshow\n") << true;
    }
    void malformedLinesAreNotActedOn() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, endsSending);
        ShowRequests requests(m_path);
        QSignalSpy asked(&requests, &ShowRequests::Asked);
        {
            Peer bad(m_path);
            QVERIFY(bad.connected());
            QVERIFY(bad.Send(bytes));
            if (endsSending)
                bad.EndSending();
            QTRY_VERIFY_WITH_TIMEOUT(bad.Dropped(), 5'000);
        }
        QCOMPARE(asked.count(), 0);

        Peer good(m_path);
        QVERIFY(good.connected());
        QVERIFY(good.Send("show after\n"));
        QTRY_VERIFY_WITH_TIMEOUT(good.Dropped(), 5'000);
        QCOMPARE(asked.count(), 1);
        QCOMPARE(asked.at(0).at(0).toString(), QStringLiteral("after"));
    }

    // The second start passes its activation token on, the first of the two variables that has a
    // usable one.
    void aSecondStartPassesItsToken_data() {
        QTest::addColumn<QByteArray>("activation");
        QTest::addColumn<QByteArray>("startup");
        QTest::addColumn<QString>("token");
        QTest::newRow("none") << QByteArray() << QByteArray() << QString();
        QTest::newRow("activation token") << QByteArray("act-1") << QByteArray("start-1") << QStringLiteral("act-1");
        QTest::newRow("startup id") << QByteArray() << QByteArray("start-1") << QStringLiteral("start-1");
        QTest::newRow("activation token with a newline")
            << QByteArray("act\nshow") << QByteArray("start-1") << QStringLiteral("start-1");
        QTest::newRow("overlong activation token") << QByteArray(450, 'x') << QByteArray() << QString();
    }
    void aSecondStartPassesItsToken() {
        QFETCH(QByteArray, activation);
        QFETCH(QByteArray, startup);
        QFETCH(QString, token);
        const QByteArray savedActivation = qgetenv("XDG_ACTIVATION_TOKEN");
        const QByteArray savedStartup = qgetenv("DESKTOP_STARTUP_ID");
        const auto set = [](const char* name, const QByteArray& value) {
            if (value.isEmpty())
                qunsetenv(name);
            else
                qputenv(name, value);
        };
        set("XDG_ACTIVATION_TOKEN", activation);
        set("DESKTOP_STARTUP_ID", startup);
        ShowRequests requests(m_path);
        QSignalSpy asked(&requests, &ShowRequests::Asked);
        const bool sent = tuvo::ui::AskRunningCopyToShow(m_path);
        set("XDG_ACTIVATION_TOKEN", savedActivation);
        set("DESKTOP_STARTUP_ID", savedStartup);
        QVERIFY(sent);
        QTRY_COMPARE_WITH_TIMEOUT(asked.count(), 1, 5'000);
        QCOMPARE(asked.at(0).at(0).toString(), token);
    }

    void nobodyListeningIsSaid() {
        QVERIFY(!tuvo::ui::AskRunningCopyToShow(m_path));
        {
            const ShowRequests requests(m_path);
            QVERIFY(requests.listening());
        }
        // The listener that ended took its socket with it.
        QVERIFY(!QFileInfo::exists(QString::fromStdString(m_path)));
        QVERIFY(!tuvo::ui::AskRunningCopyToShow(m_path));
    }

    // What a run killed before it could clean up left behind is replaced.
    void aStaleSocketIsReplaced() {
        {
            QFile stale(QString::fromStdString(m_path));
            QVERIFY(stale.open(QIODevice::WriteOnly));
        }
        ShowRequests requests(m_path);
        QVERIFY(requests.listening());
        QSignalSpy asked(&requests, &ShowRequests::Asked);
        QVERIFY(tuvo::ui::AskRunningCopyToShow(m_path));
        QTRY_COMPARE_WITH_TIMEOUT(asked.count(), 1, 5'000);
    }

    // The socket main() opens beside the guard's lock file, wherever the lock lives.
    void theSocketBesideTheLockIsFoundByASecondStart() {
        const tuvo::ui::SingleInstance first("TuvoMutex", m_dir.path().toStdString());
        QVERIFY(first.acquired());
        ShowRequests requests(first.path() + ".show");
        QSignalSpy asked(&requests, &ShowRequests::Asked);
        const tuvo::ui::SingleInstance second("TuvoMutex", m_dir.path().toStdString());
        QVERIFY(!second.acquired());
        QVERIFY(tuvo::ui::AskRunningCopyToShow(second.path() + ".show"));
        QTRY_COMPARE_WITH_TIMEOUT(asked.count(), 1, 5'000);
    }

    void aPathThatDoesNotFitListensNowhere() {
        const ShowRequests requests(m_dir.path().toStdString() + "/" + std::string(200, 'x'));
        QVERIFY(!requests.listening());
        QVERIFY(!tuvo::ui::AskRunningCopyToShow(m_dir.path().toStdString() + "/" + std::string(200, 'x')));
    }

private:
    // nobody, who may pass through the folder to the socket; null, and why, when this process
    // cannot become another user.
    const passwd* Stranger(QString& why) {
        if (::geteuid() != 0) {
            why = QStringLiteral("running a peer as another user needs root");
            return nullptr;
        }
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr || nobody->pw_uid == ::getuid()) {
            why = QStringLiteral("no other user to run a peer as");
            return nullptr;
        }
        if (::chmod(QFile::encodeName(m_dir.path()).constData(), 0711) != 0) {
            why = QStringLiteral("the folder cannot be opened to another user");
            return nullptr;
        }
        return nobody;
    }

    QTemporaryDir m_dir;
    std::string m_path;
};

} // namespace

QTEST_GUILESS_MAIN(ShowRequestsTest)
#include "test_show_requests.moc"
