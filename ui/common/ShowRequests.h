#pragma once

#include <QObject>

#include <string>

class QSocketNotifier;

namespace tuvo::ui {

// Where a second start of the program asks the running copy for its window: a unix socket next
// to the single-instance lock. Only the same user reaches it: it lives in the user's runtime
// folder (or is named after the user in the temporary folder), is made readable by its owner
// alone, and a peer of another user id is dropped unheard.
class ShowRequests : public QObject {
    Q_OBJECT

public:
    // Listens at path, replacing what an earlier run left there (the caller holds the lock).
    explicit ShowRequests(std::string path, QObject* parent = nullptr);
    ~ShowRequests() override;
    ShowRequests(const ShowRequests&) = delete;
    ShowRequests& operator=(const ShowRequests&) = delete;

    [[nodiscard]] bool listening() const { return m_fd >= 0; }

Q_SIGNALS:
    // A second start asked; token is its activation token (XDG_ACTIVATION_TOKEN or
    // DESKTOP_STARTUP_ID), empty when it had none.
    void Asked(const QString& token);

private:
    void Accept();

    std::string m_path;
    int m_fd = -1;
    QSocketNotifier* m_notifier = nullptr;
};

// From a second start: asks the copy listening at path to show its window. False when nobody
// listens there. Needs no Qt, so it runs before any window.
bool AskRunningCopyToShow(const std::string& path);

} // namespace tuvo::ui
