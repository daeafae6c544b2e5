// Cutting a read reply: either a ServiceError (a reply that holds no whole memo) or three fields,
// each the trimmed text between its tag and the first close tag after it, so a piece of the reply.
#include "FuzzCheck.h"
#include "HttpClient.h"
#include "MemoService.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using tuvo::fuzz::HoldsAt;
using tuvo::fuzz::IsBlank;

// Checks value against the reply: it must stand, with nothing but blanks around it, between the
// first occurrence of open and the first close tag after that. Without such a pair, value must be
// empty.
void CheckField(std::string_view reply, std::string_view open, const std::string& value) {
    const auto tag = reply.find(open);
    const auto close = tag == std::string_view::npos ? tag : reply.find(tuvo::kReadClose, tag + open.size());
    if (close == std::string_view::npos) {
        TUVO_FUZZ_CHECK(value.empty());
        return;
    }
    std::size_t at = tag + open.size();
    while (at < close && IsBlank(reply[at]))
        ++at;
    TUVO_FUZZ_CHECK(HoldsAt(reply, at, value));
    at += value.size();
    TUVO_FUZZ_CHECK(at <= close);
    while (at < close && IsBlank(reply[at]))
        ++at;
    TUVO_FUZZ_CHECK(at == close);
    TUVO_FUZZ_CHECK(value.empty() || (!IsBlank(value.front()) && !IsBlank(value.back())));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply = tuvo::fuzz::Bytes(data, size);
    tuvo::MemoContent memo;
    try {
        memo = tuvo::CutMemoReply(reply);
    } catch (const tuvo::ServiceError&) {
        return 0;
    }
    CheckField(reply, tuvo::kReadTitle, memo.title);
    CheckField(reply, tuvo::kReadContent, memo.body);
    CheckField(reply, tuvo::kReadColor, memo.color);
    return 0;
}
