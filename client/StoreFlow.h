#pragma once

#include "MemoProtocol.h"
#include "OfflineState.h"
#include "SyncRules.h"

#include <QPointer>

#include <functional>
#include <optional>
#include <string>

namespace tuvo::sync {

class ServiceLink;

// One change to store: whose it is, which memo, the text, and what it was made from.
struct StoreJob {
    // The login of the member whose change it is; every request of the store is built from it.
    Session session;
    std::string memoKey; // "0": a new memo
    MemoContent mine;    // title, text and colour index to store
    // The memo as read when the change began; nullopt when not known.
    std::optional<MemoContent> base;
    // A new memo whose store went out earlier without its reply coming back.
    bool sent = false;
};

enum class ConflictAnswer { KeepBoth, Overwrite, BackToPad };

struct StoreHooks {
    // Runs just before a new memo's store goes out: the caller writes the sent mark down, so that
    // a reply lost on the way is looked for on the next try instead of written a second time.
    std::function<void()> markSent;
    // The member's choice about a memo changed elsewhere, given now or later through answer. Empty:
    // there is nobody to ask, and both versions are kept.
    std::function<void(const MemoContent& other, std::function<void(ConflictAnswer)> answer)> ask;
    // Asked before every request: false stops the store where it stands (its member logged out).
    std::function<bool()> mayGoOn;
};

struct StoreResult {
    enum class End {
        Stored,       // the service holds the text (key: under which key, empty for a new memo)
        KeptForLater, // the service could not be reached, or its reply was lost
        Refused,      // the service answered with a failure (why)
        BackToPad,    // the member went back to the pad (other: the version shown)
        Stopped,      // mayGoOn said no
    };
    End end = End::Refused;
    std::string key;
    std::optional<MemoContent> other;
    // A new memo's store went out without an answer that settles it: the next try looks for it
    // first.
    bool sent = false;
    std::string why;
};

// The one store path, for pads and changes kept for later alike: a memo the change was made from
// is read again first and compared (SyncRules), the member is asked when it moved on (and asked
// again if it moves on once more while the question is open), a store whose reply was lost is
// recognised on the next try, and every read refreshes this machine's copy (offline, when given).
// done runs once, on the link's thread; nothing runs after the link is gone.
void RunStore(ServiceLink& link, QPointer<OfflineState> offline, StoreJob job, StoreHooks hooks,
              std::function<void(StoreResult)> done);

} // namespace tuvo::sync
