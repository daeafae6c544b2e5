#include "StoreFlow.h"

#include "ServiceLink.h"

#include <memory>
#include <utility>
#include <vector>

namespace tuvo::sync {
namespace {

DraftBase BaseOf(const MemoContent& memo) {
    return {memo.color, memo.title, memo.body};
}

// One store on its way; each step holds it through the reply it waits for.
struct Run : std::enable_shared_from_this<Run> {
    QPointer<ServiceLink> link;
    QPointer<OfflineState> offline;
    StoreJob job;
    StoreHooks hooks;
    std::function<void(StoreResult)> done;
    std::vector<std::string> candidates;
    // The check-read found no memo under the key.
    bool gone = false;

    void Start() {
        if (job.memoKey != "0")
            Check();
        else if (job.sent)
            LookForEarlier();
        else
            SendNew();
    }

    void Finish(StoreResult result) {
        result.sent = job.sent;
        // Once: the run may be held by nothing else after this.
        if (auto then = std::exchange(done, nullptr))
            then(std::move(result));
    }

    void Finish(StoreResult::End end, std::string why = {}) {
        StoreResult result;
        result.end = end;
        result.why = std::move(why);
        Finish(std::move(result));
    }

    // False (and the store over) when no request may go out now.
    bool MayGoOn() {
        if (!link) {
            done = nullptr;
            return false;
        }
        if (hooks.mayGoOn && !hooks.mayGoOn()) {
            Finish(StoreResult::End::Stopped);
            return false;
        }
        return true;
    }

    void Check() {
        if (!MayGoOn())
            return;
        link->Get(ReadTarget(job.session, job.memoKey),
                  [self = shared_from_this()](ExchangeOutcome&& outcome) { self->OnCheck(outcome); });
    }

    void OnCheck(const ExchangeOutcome& outcome) {
        const CheckRead check = CheckReadOf(outcome);
        // What the service holds now is what this machine keeps of it.
        if (offline && check.kind == CheckRead::Kind::Found)
            offline->KeepMemo(job.memoKey, BaseOf(check.found));
        // A read without a memo may also be a session that is over (the service answers both
        // alike): the copy lets the memo go once the service has taken this text as a new one.
        gone = check.kind == CheckRead::Kind::Gone;
        if (offline && (check.kind == CheckRead::Kind::Found || check.kind == CheckRead::Kind::Gone))
            offline->Reached();
        switch (DecideAfterCheck(job.mine, job.base, check, static_cast<bool>(hooks.ask))) {
        case StoreStep::KeepForLater:
            Finish(StoreResult::End::KeptForLater);
            return;
        case StoreStep::Refused:
            Finish(StoreResult::End::Refused, outcome.failure.value_or(std::string()));
            return;
        case StoreStep::AlreadyStored: {
            StoreResult result;
            result.end = StoreResult::End::Stored;
            result.key = job.memoKey;
            Finish(std::move(result));
            return;
        }
        case StoreStep::StoreOver:
            Send(job.memoKey);
            return;
        case StoreStep::StoreNew:
        case StoreStep::KeepBoth:
            SendNew();
            return;
        case StoreStep::Ask:
            Ask(check.found);
            return;
        }
    }

    void Ask(const MemoContent& other) {
        auto self = shared_from_this();
        hooks.ask(other, [self, other](ConflictAnswer answer) {
            switch (answer) {
            case ConflictAnswer::KeepBoth:
                self->SendNew();
                return;
            case ConflictAnswer::Overwrite:
                // Overwrite what the member saw, and only that: read once more, and ask again if
                // the memo moved on while the question was open.
                self->job.base = other;
                self->Check();
                return;
            case ConflictAnswer::BackToPad: {
                StoreResult result;
                result.end = StoreResult::End::BackToPad;
                result.other = other;
                self->Finish(std::move(result));
                return;
            }
            }
        });
    }

    void SendNew() {
        if (!MayGoOn())
            return;
        if (hooks.markSent)
            hooks.markSent();
        job.sent = true;
        Send("0");
    }

    void Send(const std::string& key) {
        if (!MayGoOn())
            return;
        std::string line = StoreBody(job.session, key, job.mine.color, job.mine.title, job.mine.body);
        link->Post(std::string(StoreTarget(key)), std::move(line),
                   [self = shared_from_this(), key](ExchangeOutcome&& outcome) { self->OnStored(outcome, key); });
    }

    void OnStored(const ExchangeOutcome& outcome, const std::string& key) {
        switch (JudgeStoreReply(outcome)) {
        case StoreVerdict::Lost:
            Finish(StoreResult::End::KeptForLater);
            return;
        case StoreVerdict::Refused:
            // An answer that refuses the new memo says it was not stored: nothing to look for.
            if (key == "0")
                job.sent = false;
            if (offline && outcome.ok())
                offline->Reached();
            Finish(StoreResult::End::Refused, outcome.failure.value_or(std::string("refused")));
            return;
        case StoreVerdict::Stored:
            break;
        }
        if (offline) {
            offline->Reached();
            if (key != "0")
                offline->KeepMemo(key, BaseOf(job.mine));
            else if (gone)
                offline->ForgetMemo(job.memoKey);
        }
        StoreResult result;
        result.end = StoreResult::End::Stored;
        result.key = key == "0" ? std::string() : key;
        Finish(std::move(result));
    }

    // A new memo whose earlier store may have gone through: the list is read, and every memo of
    // the same title is read and compared, newest first, before the text is written again.
    void LookForEarlier() {
        if (!MayGoOn())
            return;
        link->Get(ListTarget(job.session), [self = shared_from_this()](ExchangeOutcome&& outcome) {
            if (!outcome.ok()) {
                self->Finish(outcome.unreachable ? StoreResult::End::KeptForLater : StoreResult::End::Refused,
                             outcome.failure.value_or(std::string()));
                return;
            }
            std::vector<MemoRecord> list;
            CutMemoList(outcome.body, [&list](MemoRecord&& record) { list.push_back(std::move(record)); });
            self->candidates = CandidatesInList(list, self->job.mine);
            self->NextCandidate();
        });
    }

    void NextCandidate() {
        if (candidates.empty()) {
            Send("0");
            return;
        }
        if (!MayGoOn())
            return;
        const std::string key = candidates.front();
        candidates.erase(candidates.begin());
        link->Get(ReadTarget(job.session, key), [self = shared_from_this(), key](ExchangeOutcome&& outcome) {
            const CheckRead check = CheckReadOf(outcome);
            if (check.kind == CheckRead::Kind::Unreachable) {
                self->Finish(StoreResult::End::KeptForLater);
                return;
            }
            if (check.kind == CheckRead::Kind::Found && SameAsServiceGives(check.found, self->job.mine)) {
                if (self->offline)
                    self->offline->KeepMemo(key, BaseOf(check.found));
                StoreResult result;
                result.end = StoreResult::End::Stored;
                result.key = key;
                self->Finish(std::move(result));
                return;
            }
            self->NextCandidate();
        });
    }
};

} // namespace

void RunStore(ServiceLink& link, QPointer<OfflineState> offline, StoreJob job, StoreHooks hooks,
              std::function<void(StoreResult)> done) {
    auto run = std::make_shared<Run>();
    run->link = &link;
    run->offline = std::move(offline);
    run->job = std::move(job);
    run->hooks = std::move(hooks);
    run->done = std::move(done);
    run->Start();
}

} // namespace tuvo::sync
