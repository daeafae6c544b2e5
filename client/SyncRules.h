#pragma once

// The rules of storing a memo, as pure functions: what a check-read of the service's copy means for
// a store, how a store's reply is judged, and where a new memo whose reply was lost may already
// stand in the list. No I/O; StoreFlow runs them against the service.

#include "ExchangeQueue.h"
#include "MemoProtocol.h"

#include <optional>
#include <string>
#include <vector>

namespace tuvo::sync {

// The two versions hold the same memo as the service hands memos back: title, text and colour
// each trimmed (a read reply is trimmed, a stored text need not be).
[[nodiscard]] bool SameAsServiceGives(const MemoContent& a, const MemoContent& b);

// What a read of the memo just before its store found.
struct CheckRead {
    enum class Kind {
        Unreachable, // no answer: the service is away
        Refused,     // an answer, but a failure of its own (a status such as 500)
        Gone,        // the service holds no memo under the key (deleted elsewhere)
        Found,       // the memo as the service holds it now
    };
    Kind kind = Kind::Unreachable;
    MemoContent found;
};

// The check-read's outcome as a CheckRead.
[[nodiscard]] CheckRead CheckReadOf(const ExchangeOutcome& outcome);

enum class StoreStep {
    StoreOver,     // the memo is as it was made from: store under its key
    StoreNew,      // it is gone: store the text as a new memo
    AlreadyStored, // the service holds exactly this text already (an earlier store whose reply was lost)
    Ask,           // changed elsewhere: the member chooses
    KeepBoth,      // changed elsewhere, nobody to ask: this text as a new memo, the other stays
    KeepForLater,  // the service cannot be reached
    Refused,       // the service answered with a failure
};

// What to do with `mine`, made from `base` (nullopt: not known what it was made from, as for a
// draft of an older format), once the check-read is in. Only a memo found exactly as it was made
// from is written over; one whose base is unknown is treated as changed elsewhere.
[[nodiscard]] StoreStep DecideAfterCheck(const MemoContent& mine, const std::optional<MemoContent>& base,
                                         const CheckRead& check, bool canAsk);

enum class StoreVerdict {
    Stored,
    Lost,    // no whole answer: the service may or may not have stored it
    Refused, // the service answered and did not store it
};

[[nodiscard]] StoreVerdict JudgeStoreReply(const ExchangeOutcome& outcome);

// The keys of the listed memos that may be an earlier store of `mine` (same trimmed title), in
// list order (newest first); each must still be read and compared before it counts.
[[nodiscard]] std::vector<std::string> CandidatesInList(const std::vector<MemoRecord>& list, const MemoContent& mine);

} // namespace tuvo::sync
