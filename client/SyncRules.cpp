/*
 * Sorts raw replies into a few cases and picks the next step of a store from them. A read outcome
 * becomes a CheckRead, and its found memo is then weighed against the member's text and its base.
 * Nothing is kept between calls, so each result rests on the arguments alone.
 */
#include "SyncRules.h"

#include "ServiceError.h"
#include "TextOps.h"

namespace tuvo::sync {

bool SameAsServiceGives(const MemoContent& a, const MemoContent& b) {
    return Trimmed(a.title) == Trimmed(b.title) && Trimmed(a.body) == Trimmed(b.body) &&
           Trimmed(a.color) == Trimmed(b.color);
}

CheckRead CheckReadOf(const ExchangeOutcome& outcome) {
    if (!outcome.ok())
        return {outcome.unreachable ? CheckRead::Kind::Unreachable : CheckRead::Kind::Refused, {}};
    // Only ServiceError means gone; any other exception passes to the caller.
    try {
        return {CheckRead::Kind::Found, CutMemoReply(outcome.body)};
    } catch (const ServiceError&) {
        // A whole answer without a memo in it: there is none under this key.
        return {CheckRead::Kind::Gone, {}};
    }
}

StoreStep DecideAfterCheck(const MemoContent& mine, const std::optional<MemoContent>& base, const CheckRead& check,
                           bool canAsk) {
    switch (check.kind) {
    case CheckRead::Kind::Unreachable:
        return StoreStep::KeepForLater;
    case CheckRead::Kind::Refused:
        return StoreStep::Refused;
    case CheckRead::Kind::Gone:
        return StoreStep::StoreNew;
    case CheckRead::Kind::Found:
        break;
    }
    // Must come before the base test: with base "A", mine "B" and "B" found, an earlier store got
    // through, and going on would end in Ask or KeepBoth.
    if (SameAsServiceGives(check.found, mine))
        return StoreStep::AlreadyStored;
    if (base && SameAsServiceGives(check.found, *base))
        return StoreStep::StoreOver;
    return canAsk ? StoreStep::Ask : StoreStep::KeepBoth;
}

StoreVerdict JudgeStoreReply(const ExchangeOutcome& outcome) {
    if (!outcome.ok())
        return outcome.unreachable ? StoreVerdict::Lost : StoreVerdict::Refused;
    // An ok outcome is not enough; the body must also say the store was accepted.
    return IsStoreAccepted(outcome.body) ? StoreVerdict::Stored : StoreVerdict::Refused;
}

std::vector<std::string> CandidatesInList(const std::vector<MemoRecord>& list, const MemoContent& mine) {
    std::vector<std::string> keys;
    const std::string_view title = Trimmed(mine.title);
    for (const MemoRecord& record : list) {
        // An empty title matches every untitled row, except one with key "0".
        if (Trimmed(record.subject) == title && record.key != "0")
            keys.push_back(record.key);
    }
    return keys;
}

} // namespace tuvo::sync
