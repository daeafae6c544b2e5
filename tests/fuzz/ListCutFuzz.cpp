// Cutting a list reply: whatever the bytes, every record is what the plain reading of the reply
// gives, every field the cutter gives stands between its tags in the reply, and a blank reply has
// no record.
#include "FuzzCheck.h"
#include "MemoProtocol.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

// True when field is empty or the reply holds it between the open and close tags.
bool Tagged(std::string_view reply, std::string_view open, std::string_view field, std::string_view close) {
    if (field.empty())
        return true;
    std::string tagged(open);
    tagged.append(field).append(close);
    return reply.find(tagged) != std::string_view::npos;
}

struct RecordView {
    std::string_view subject;
    std::string_view date;
    std::string_view key;
    std::string_view color;
};

// The bytes between the first open tag in text and the first close tag after it, as a view into
// text; empty when either is missing.
std::string_view Between(std::string_view text, std::string_view open, std::string_view close) {
    const auto at = text.find(open);
    if (at == std::string_view::npos)
        return {};
    const std::string_view rest = text.substr(at + open.size());
    const auto end = rest.find(close);
    if (end == std::string_view::npos)
        return {};
    return rest.substr(0, end);
}

// Records are the texts before each separator that hold a byte above 0x20; text after the last
// separator is no record.
std::vector<RecordView> PlainCut(std::string_view reply) {
    std::vector<RecordView> records;
    for (auto at = reply.find(tuvo::kListSeparator); at != std::string_view::npos;
         at = reply.find(tuvo::kListSeparator)) {
        const std::string_view text = reply.substr(0, at);
        reply.remove_prefix(at + tuvo::kListSeparator.size());
        if (std::all_of(text.begin(), text.end(), tuvo::fuzz::IsBlank))
            continue;
        records.push_back(
            {Between(text, tuvo::kSubjectOpen, tuvo::kSubjectClose), Between(text, tuvo::kDateOpen, tuvo::kDateClose),
             Between(text, tuvo::kKeyOpen, tuvo::kKeyClose), Between(text, tuvo::kColorOpen, tuvo::kColorClose)});
    }
    return records;
}

bool Same(const tuvo::MemoRecord& got, const RecordView& want) {
    return got.subject == want.subject && got.date == want.date && got.key == want.key && got.color == want.color;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply = tuvo::fuzz::Bytes(data, size);
    const std::vector<RecordView> plain = PlainCut(reply);

    // A consumer that takes each record, as the memo list does.
    std::vector<tuvo::MemoRecord> taken;
    tuvo::CutMemoList(reply, [&taken](tuvo::MemoRecord&& record) { taken.push_back(std::move(record)); });
    TUVO_FUZZ_CHECK(taken.size() == plain.size());
    for (std::size_t i = 0; i < taken.size(); ++i)
        TUVO_FUZZ_CHECK(Same(taken[i], plain[i]));
    // What the cutter gives is a piece of the reply, standing between its own tags there.
    for (const tuvo::MemoRecord& r : taken)
        TUVO_FUZZ_CHECK(Tagged(reply, tuvo::kSubjectOpen, r.subject, tuvo::kSubjectClose) &&
                        Tagged(reply, tuvo::kDateOpen, r.date, tuvo::kDateClose) &&
                        Tagged(reply, tuvo::kKeyOpen, r.key, tuvo::kKeyClose) &&
                        Tagged(reply, tuvo::kColorOpen, r.color, tuvo::kColorClose));

    // One that only looks, so the cutter reuses the same strings from record to record: nothing of
    // an earlier record may show in a later one.
    std::size_t seen = 0;
    tuvo::CutMemoList(reply, [&seen, &plain](tuvo::MemoRecord&& record) {
        TUVO_FUZZ_CHECK(seen < plain.size() && Same(record, plain[seen]));
        ++seen;
    });
    TUVO_FUZZ_CHECK(seen == plain.size());

    if (std::all_of(reply.begin(), reply.end(), tuvo::fuzz::IsBlank))
        TUVO_FUZZ_CHECK(taken.empty());
    return 0;
}
