// Pads on the desktop: where each memo's pad was left on this machine, the pads that come back after
// the desktop ended the program, every pad shown or hidden at once, and the start with the desktop.
// The place file and its rules are the sync engine's room (PadPlaces); here they are only applied.
#include "MainWindow.h"

#include "Autostart.h"
#include "Dialogs.h"
#include "DraftFiles.h"
#include "DraftPads.h"
#include "MemoPad.h"
#include "SyncEngine.h"

#include <QAction>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPointer>
#include <QTimer>

#if QT_CONFIG(sessionmanager)
#include <QSessionManager>
#endif

#include <algorithm>
#include <set>
#include <utility>

#include <unistd.h>

using tuvo::sync::PadPlace;
using tuvo::sync::ReopenEntry;

namespace {

const char kMsgAutostartFailed[] = "컴퓨터를 켤 때 투보를 시작하도록 바꾸지 못했습니다\r";

// How long the end of a session waits for the list to show new memos' keys, and for stores already
// on their way: the desktop does not wait for ever.
constexpr int kSessionEndListMs = 5000;
constexpr int kSessionEndStoreMs = 20000;

std::string FileName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool FileThere(const std::string& path) {
    return !path.empty() && ::access(path.c_str(), F_OK) == 0;
}

std::set<std::string> ListedKeys(const std::vector<tuvo::MemoRecord>& rows) {
    std::set<std::string> keys;
    for (const tuvo::MemoRecord& row : rows)
        keys.insert(row.key);
    return keys;
}

// Runs the events until done() or the time is up.
void WaitUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms) {
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

} // namespace

std::optional<PadPlace> MainWindow::PlaceOf(const std::string& memoKey) const {
    if (!m_places || memoKey == "0")
        return std::nullopt;
    return m_places->Find(memoKey);
}

void MainWindow::TrackPad(QWidget* widget) {
    auto* pad = qobject_cast<MemoPad*>(widget);
    if (pad == nullptr)
        return;
    connect(pad, &MemoPad::Leaving, this, [this, pad](bool stored) { OnPadLeaving(pad, stored); });
}

void MainWindow::OnPadLeaving(const QWidget* widget, bool stored) {
    const auto* leaving = qobject_cast<const MemoPad*>(widget);
    if (!m_places || leaving == nullptr)
        return;
    const MemoPad& pad = *leaving;
    const PadPlace place = pad.Place();
    if (pad.MemoKey() != "0") {
        m_places->Remember(pad.MemoKey(), place);
        m_places->SaveLater();
        return;
    }
    // A new memo has its key once the list shows it (the store reloads the list).
    if (!stored)
        return;
    if (std::optional<std::string> title = pad.WireTitle())
        m_newMemoPlaces.push_back({std::move(*title), place, ListedKeys(m_engine->Rows())});
}

void MainWindow::PlaceNewMemos() {
    if (m_newMemoPlaces.empty() || !m_places)
        return;
    bool placed = false;
    std::erase_if(m_newMemoPlaces, [&](NewMemoPlace& memo) {
        if (const auto key = tuvo::sync::NewMemoKey(m_engine->Rows(), memo.listedBefore, memo.title)) {
            m_places->Remember(*key, memo.place);
            placed = true;
            return true;
        }
        // The list asked for before the store may come first; after a few lists it is given up.
        return ++memo.listsSeen >= 3;
    });
    if (placed)
        m_places->SaveLater();
}

void MainWindow::LoadPlaces() {
    const tuvo::Session& session = *m_engine->CurrentSession();
    m_newMemoPlaces.clear();
    m_reopen.clear();
    // Read once a login, never before the first window.
    m_places = std::make_unique<tuvo::sync::PadPlaces>(tuvo::sync::PlaceFilePath(session.id));
    m_places->Load();
    // Another program that has this member's drafts brings the pads back, not this one.
    if (!m_engine->HasDrafts())
        return;
    m_reopen = m_places->TakeReopen();
    if (!m_reopen.empty())
        m_places->SaveLater();
}

void MainWindow::ReopenPads() {
    if (!m_engine->CurrentSession() || !m_engine->HasDrafts())
        return;
    const tuvo::Session& session = *m_engine->CurrentSession();
    // Taken once: drafts opened later (an earlier password's) come back where their memo was.
    const std::vector<ReopenEntry> reopen = std::exchange(m_reopen, {});
    // What the member wrote before the program last ended comes back as pads, where they were.
    tuvo::ui::ReopenDrafts(
        *m_engine, session, this, StoredCallback(), m_engine->Offline(),
        [this, &reopen](const tuvo::FoundDraft& found) -> std::optional<PadPlace> {
            const std::string name = FileName(found.path);
            for (const ReopenEntry& entry : reopen) {
                if (entry.draftName == name)
                    return entry.place;
            }
            return PlaceOf(found.draft.memoKey);
        },
        [this](MemoPad* pad) { TrackPad(pad); });
    RestorePads(reopen);
}

void MainWindow::RestorePads(const std::vector<ReopenEntry>& reopen) {
    const tuvo::Session session = *m_engine->CurrentSession();
    const std::string folder = tuvo::DraftFolder(session.id);
    std::set<std::string> openDrafts;
    for (const std::string& path : m_engine->Pads().DraftPaths())
        openDrafts.insert(path);
    for (const ReopenEntry& entry : reopen) {
        // Its draft, while there is one: a change kept for later, or one not stored (reopened above).
        if (const std::string path = folder + "/" + entry.draftName;
            !entry.draftName.empty() && !folder.empty() && FileThere(path)) {
            if (openDrafts.count(path) != 0)
                continue;
            std::optional<tuvo::Draft> draft = tuvo::ReadDraftFile(path, nullptr, m_engine->DraftSealNow().get());
            // New memos' pads may be any number; a memo's only one.
            if (draft && draft->waiting && tuvo::IsDraftMemoKey(draft->memoKey) &&
                (draft->memoKey == "0" || !m_engine->Pads().Find(draft->memoKey))) {
                // The pad takes the change back, as opening its row would.
                draft->waiting = false;
                TrackPad(OpenDraftPad(*m_engine, session, *draft, path, StoredCallback(), m_engine->Offline(),
                                      &entry.place));
                m_engine->TakeBackWaiting(path, false);
                continue;
            }
        }
        if (entry.memoKey == "0" || m_engine->Pads().Find(entry.memoKey))
            continue;
        TrackPad(OpenPad(*m_engine, session, entry.memoKey, StoredCallback(), m_engine->Offline(), &entry.place));
    }
}

void MainWindow::LeavePlaces(bool loggingOut) {
    if (!m_places)
        return;
    // No pad is open: whatever an earlier end of the session listed is not to come back.
    m_places->SetReopen({});
    m_places->SaveNow();
    if (loggingOut) {
        m_places.reset();
        m_newMemoPlaces.clear();
    }
}

int MainWindow::EndSession(bool programEnds) {
    struct OpenPadNow {
        QPointer<MemoPad> pad;
        std::string memoKey;
        std::string draftPath;
        PadPlace place;
        std::optional<std::string> title;
    };
    std::vector<OpenPadNow> open;
    for (QObject* object : m_engine->Pads().All()) {
        if (auto* pad = qobject_cast<MemoPad*>(object)) {
            pad->CommitComposition();
            open.push_back({pad, pad->MemoKey(), pad->DraftPath(), pad->Place(),
                            pad->MemoKey() == "0" ? pad->WireTitle() : std::nullopt});
        }
    }
    const std::set<std::string> listedBefore = ListedKeys(m_engine->Rows());
    // A pad comes back from its draft while there is one, else by its memo's key (a new memo's key
    // is known once the list shows it).
    const auto entries = [&](bool lookForNewKeys) {
        std::vector<ReopenEntry> reopen;
        for (const OpenPadNow& now : open) {
            ReopenEntry entry{now.memoKey, FileName(now.draftPath), now.place};
            if (!FileThere(now.draftPath) && lookForNewKeys) {
                entry.draftName.clear();
                if (now.memoKey == "0") {
                    const auto key =
                        now.title ? tuvo::sync::NewMemoKey(m_engine->Rows(), listedBefore, *now.title) : std::nullopt;
                    if (!key) {
                        if (!now.pad && now.title)
                            qWarning("a new memo stored as the session ended was not found in the list: its pad "
                                     "does not come back");
                        continue;
                    }
                    entry.memoKey = *key;
                }
            }
            if (entry.memoKey != "0" && m_places)
                m_places->Remember(entry.memoKey, entry.place);
            reopen.push_back(std::move(entry));
        }
        return reopen;
    };
    // The pads as they are first: a kill during the stores still finds them at the next start.
    if (m_places) {
        m_places->SetReopen(entries(false));
        m_places->SaveNow();
    }

    const int failed = StoreChangedPads();
    // Stores the member started just before are let finish too.
    const auto storing = [&open] {
        return std::any_of(open.begin(), open.end(),
                           [](const OpenPadNow& now) { return now.pad && now.pad->IsStoring(); });
    };
    WaitUntil([&] { return !storing(); }, kSessionEndStoreMs);

    if (m_places) {
        // New memos stored just now (their drafts gone; the pads may not be deleted yet): the list
        // their stores asked for shows their keys.
        const bool newStored = std::any_of(open.begin(), open.end(), [](const OpenPadNow& now) {
            return now.memoKey == "0" && now.title && !FileThere(now.draftPath);
        });
        if (newStored) {
            const auto found = [&] {
                return std::all_of(open.begin(), open.end(), [&](const OpenPadNow& now) {
                    return now.memoKey != "0" || !now.title || FileThere(now.draftPath) ||
                           tuvo::sync::NewMemoKey(m_engine->Rows(), listedBefore, *now.title);
                });
            };
            WaitUntil(found, kSessionEndListMs);
        }
        m_places->SetReopen(entries(true));
        m_places->SaveNow();
    }
    if (programEnds) {
        // What stays open keeps its draft with its last change. The pad itself is left alone: a
        // question of its own may still be on the stack below this.
        for (const OpenPadNow& now : open) {
            if (now.pad)
                now.pad->FlushDraft();
        }
    }
    return failed;
}

void MainWindow::CommitSessionData(QSessionManager& manager) {
    const int failed = EndSession(false);
#if QT_CONFIG(sessionmanager)
    if (failed > 0 && manager.allowsErrorInteraction()) {
        tuvo::ui::ShowMessage(nullptr, QString::fromUtf8(kMsgSessionStoreFailed));
        manager.release();
    }
#else
    Q_UNUSED(manager);
    Q_UNUSED(failed);
#endif
}

void MainWindow::onShowAllPads() {
    for (QObject* object : m_engine->Pads().All()) {
        if (auto* pad = qobject_cast<MemoPad*>(object)) {
            pad->show();
            pad->raise();
        }
    }
}

void MainWindow::onHideAllPads() {
    // Hidden, a pad keeps its text and state; it still counts as open.
    for (QObject* object : m_engine->Pads().All()) {
        if (auto* pad = qobject_cast<MemoPad*>(object))
            pad->hide();
    }
}

void MainWindow::onAutostart(bool on) {
    const std::string path = tuvo::sync::AutostartPath();
    std::string why;
    if (!tuvo::sync::SetAutostart(path, on, QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString(),
                                  &why))
        tuvo::ui::ShowMessage(this, QString::fromUtf8(kMsgAutostartFailed) + QString::fromLocal8Bit(why.c_str()));
    m_autostartAction->setChecked(tuvo::sync::AutostartOn(path));
}
