/*
 * Brings back a member's unstored memos as open pads. It notes which draft files open pads hold,
 * scans the member's folder, and opens a pad for each draft that is not held, not waiting and has
 * a usable key. Files that cannot be used are collected on the way and named in one message after
 * the loop.
 */
#include "DraftPads.h"

#include "Dialogs.h"
#include "DraftFiles.h"
#include "MemoPad.h"
#include "MemoProtocol.h"
#include "SyncEngine.h"

#include <QFile>
#include <QStringList>

#include <algorithm>

namespace tuvo::ui {

void ReopenDrafts(tuvo::sync::SyncEngine& engine, const Session& session, QWidget* messageParent,
                  const std::function<void()>& onStored, OfflineState* offline,
                  const std::function<std::optional<tuvo::sync::PadPlace>(const FoundDraft&)>& placeOf,
                  const std::function<void(MemoPad*)>& opened) {
    const std::string folder = DraftFolder(session.id);
    if (session.id.empty() || folder.empty())
        return;
    // With no pad of the member open, what a write cut short left is settled now; an open pad
    // may be writing its temporary file. Drafts open pads hold already are theirs.
    const std::vector<std::string> held = engine.Pads().DraftPaths();
    DraftScan scan =
        ScanDrafts(folder, engine.Pads().Any() ? TempFiles::Leave : TempFiles::Settle, engine.DraftSealNow().get());
    for (const FoundDraft& found : scan.drafts) {
        if (std::find(held.begin(), held.end(), found.path) != held.end())
            continue;
        // The key decides which memo the pad is for, so a draft that reads well but has an
        // unusable key is reported with the unreadable files.
        if (!IsDraftMemoKey(found.draft.memoKey)) {
            scan.skipped.push_back({found.path, "memo key unusable"});
            continue;
        }
        if (found.draft.waiting)
            continue;
        // An unknown place becomes a null pointer, and the pad then gets a random one. The
        // optional outlives the call below, so the pointer into it stays valid there.
        const std::optional<tuvo::sync::PadPlace> place = placeOf ? placeOf(found) : std::nullopt;
        MemoPad* pad =
            OpenDraftPad(engine, session, found.draft, found.path, onStored, offline, place ? &*place : nullptr);
        if (opened)
            opened(pad);
    }
    if (scan.skipped.empty())
        return;
    QStringList lines{QString::fromUtf8(kMsgDraftsSkipped)};
    for (const SkippedFile& file : scan.skipped)
        lines << QFile::decodeName(file.path.c_str()) + QStringLiteral(" (") + QString::fromStdString(file.why) +
                     QStringLiteral(")");
    ShowMessage(messageParent, lines.join(QLatin1Char('\r')));
}

} // namespace tuvo::ui
