// The single-instance guard "TuvoMutex".
#include "SingleInstance.h"

#include <QTemporaryDir>
#include <QTest>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>

namespace {

// A child process that takes the lock, says so on a pipe and waits. However the test leaves (a
// failed check returns early), the child is killed and reaped, so nothing is left in pause().
// Only the child holds the pipe's write end: a child that dies before answering gives end of file.
struct Holder {
    explicit Holder(const std::string& folder) {
        if (pipe(ready) != 0)
            std::abort();
        child = fork();
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(ready[0]);
            const tuvo::ui::SingleInstance guard("TuvoMutex", folder);
            const char ok = guard.acquired() ? '1' : '0';
            (void)write(ready[1], &ok, 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        ready[1] = -1;
    }
    ~Holder() {
        Kill();
        close(ready[0]);
    }

    // The child's answer: '1' holding the lock, '0' refused; 0 when it ended without one or gave
    // none within ten seconds.
    char Answer() const {
        pollfd wait{ready[0], POLLIN, 0};
        char ok = 0;
        if (poll(&wait, 1, 10'000) != 1 || read(ready[0], &ok, 1) != 1)
            return 0;
        return ok;
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    void Kill() {
        if (child <= 0)
            return;
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        child = -1;
    }

    int ready[2] = {-1, -1};
    pid_t child = -1;
};

} // namespace

class TestMainWindowInstance : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void secondHolderIsRefusedUntilTheFirstEnds() {
        QTemporaryDir dir;
        const std::string folder = dir.path().toStdString();
        std::optional<tuvo::ui::SingleInstance> first(std::in_place, "TuvoMutex", folder);
        QVERIFY(first->acquired());
        QCOMPARE(first->path(), folder + "/TuvoMutex");
        {
            const tuvo::ui::SingleInstance second("TuvoMutex", folder);
            QVERIFY(!second.acquired());
        }
        first.reset();
        const tuvo::ui::SingleInstance third("TuvoMutex", folder);
        QVERIFY(third.acquired());
    }

    void lockDiesWithAKilledHolder() {
        QTemporaryDir dir;
        const std::string folder = dir.path().toStdString();
        Holder holder(folder);
        QCOMPARE(holder.Answer(), '1');
        QVERIFY(!tuvo::ui::SingleInstance("TuvoMutex", folder).acquired());
        holder.Kill();
        QVERIFY(tuvo::ui::SingleInstance("TuvoMutex", folder).acquired());
    }

    void lockFileLivesInTheRuntimeFolderElsePerUserInTemp() {
        QTemporaryDir runtime;
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
        QCOMPARE(tuvo::ui::SingleInstance("TuvoMutex").path(), runtime.path().toStdString() + "/TuvoMutex");
        qunsetenv("XDG_RUNTIME_DIR");
        const tuvo::ui::SingleInstance fallback("TuvoMutex");
        QVERIFY(QString::fromStdString(fallback.path()).endsWith(QStringLiteral("/TuvoMutex-%1").arg(getuid())));
        QVERIFY(fallback.acquired());
        if (!saved.isNull())
            qputenv("XDG_RUNTIME_DIR", saved);
    }
};

QTEST_GUILESS_MAIN(TestMainWindowInstance)
#include "test_main_window_instance.moc"
