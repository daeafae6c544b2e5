#include "DraftJournal.h"

#include "DraftFiles.h"

#include <QThreadPool>
#include <QTimer>
#include <QtDebug>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace tuvo::sync {

struct DraftJournal::Shared {
    // One file operation at a time.
    std::mutex io;
    // The number of the newest write or removal asked for; an older write is dropped.
    std::atomic<std::uint64_t> latest{0};
};

namespace {

void Write(const std::string& path, const std::string& bytes) {
    std::string error;
    if (!WriteDraftFile(path, bytes, &error))
        qWarning("draft %s not written: %s", path.c_str(), error.c_str());
}

} // namespace

DraftJournal::DraftJournal(std::string path, Snapshot snapshot, SealSource seal)
    : m_shared(std::make_shared<Shared>()), m_path(std::move(path)), m_snapshot(std::move(snapshot)),
      m_seal(std::move(seal)) {
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    m_timer->setInterval(kDelayMs);
    connect(m_timer, &QTimer::timeout, this, &DraftJournal::WriteLater);
}

// A write still running on the pool holds its own share of the state and finishes on its own.
DraftJournal::~DraftJournal() = default;

void DraftJournal::Adopt(std::string path) {
    m_path = std::move(path);
}

void DraftJournal::Changed() {
    // Not restarted by later changes: steady typing still gets written every kDelayMs.
    if (!m_timer->isActive())
        m_timer->start();
}

bool DraftJournal::Pending() const {
    return m_timer->isActive();
}

void DraftJournal::WriteLater() {
    const std::optional<Draft> draft = m_snapshot ? m_snapshot() : std::nullopt;
    if (!draft)
        return;
    const std::uint64_t number = ++m_shared->latest;
    QThreadPool::globalInstance()->start(
        [shared = m_shared, path = m_path, draft = *draft, seal = m_seal ? m_seal() : nullptr, number] {
            const std::lock_guard lock(shared->io);
            if (shared->latest.load() == number)
                Write(path, DraftFileBytes(draft, seal.get()));
        });
}

bool DraftJournal::WriteNow(const Draft& draft) {
    m_timer->stop();
    const std::string bytes = DraftFileBytes(draft, m_seal ? m_seal().get() : nullptr);
    ++m_shared->latest;
    const std::lock_guard lock(m_shared->io);
    std::string error;
    if (WriteDraftFile(m_path, bytes, &error))
        return true;
    qWarning("draft %s not written: %s", m_path.c_str(), error.c_str());
    return false;
}

void DraftJournal::Flush() {
    if (!m_timer->isActive())
        return;
    m_timer->stop();
    if (const std::optional<Draft> draft = m_snapshot ? m_snapshot() : std::nullopt)
        WriteNow(*draft);
}

void DraftJournal::Discard() {
    m_timer->stop();
    ++m_shared->latest;
    const std::lock_guard lock(m_shared->io);
    RemoveDraftFile(m_path);
}

} // namespace tuvo::sync
