#pragma once

#include "DraftFormat.h"
#include "DraftSeal.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QTimer;

namespace tuvo::sync {

// A pad's draft file, kept up to date while the pad has unstored changes. A change only starts a
// timer; when it runs out the pad's state is taken once and written on a pool thread, so typing
// never waits on the disk. Writes of one journal reach the disk in the order they were asked for,
// and one asked for after a newer write or a removal is dropped.
class DraftJournal : public QObject {
    Q_OBJECT

public:
    // The pad's state to write, or nullopt when there is nothing to write now.
    using Snapshot = std::function<std::optional<Draft>()>;

    // What seals the member's drafts at the time of a write; nullptr: written in the clear.
    using SealSource = std::function<std::shared_ptr<const DraftSeal>()>;

    // How long after the first unwritten change the draft is written.
    static constexpr int kDelayMs = 500;

    DraftJournal(std::string path, Snapshot snapshot, SealSource seal = {});
    ~DraftJournal() override;

    [[nodiscard]] const std::string& Path() const { return m_path; }
    // Takes over an existing draft file (before anything is written).
    void Adopt(std::string path);

    // Something changed: the draft is written within kDelayMs.
    void Changed();
    // True while a change waits for its write to start.
    [[nodiscard]] bool Pending() const;

    // Writes the draft now, on this thread, after any write already running; a waiting change is
    // covered by it. For the moment before a store.
    bool WriteNow(const Draft& draft);
    // Writes a waiting change now, on this thread (a pad going away without closing).
    void Flush();
    // Removes the file; writes not yet done are dropped.
    void Discard();

private:
    struct Shared;

    void WriteLater();

    std::shared_ptr<Shared> m_shared;
    std::string m_path;
    Snapshot m_snapshot;
    SealSource m_seal;
    QTimer* m_timer = nullptr;
};

} // namespace tuvo::sync
