// Cutting a read reply: a ServiceError exactly when one of the three tag pairs is missing, else
// three fields, each the trimmed text between its tag and the first close tag after it, so a
// piece of the reply.
#include "FuzzCheck.h"
#include "MemoProtocol.h"
#include "ServiceError.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using tuvo::fuzz::HoldsAt;
using tuvo::fuzz::IsBlank;

// Where the close tag of the field that opens with open stands: the first after the first open
// tag; npos when either is missing.
std::size_t CloseOf(std::string_view reply, std::string_view open) {
    const auto tag = reply.find(open);
    return tag == std::string_view::npos ? tag : reply.find(tuvo::kReadClose, tag + open.size());
}

// Checks value against the reply: it must stand, with nothing but blanks around it, between the
// first occurrence of open and the first close tag after that.
void CheckField(std::string_view reply, std::string_view open, const std::string& value) {
    const std::size_t close = CloseOf(reply, open);
    TUVO_FUZZ_CHECK(close != std::string_view::npos);
    const auto tag = reply.find(open);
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
    const bool whole = CloseOf(reply, tuvo::kReadTitle) != std::string_view::npos &&
                       CloseOf(reply, tuvo::kReadContent) != std::string_view::npos &&
                       CloseOf(reply, tuvo::kReadColor) != std::string_view::npos;
    tuvo::MemoContent memo;
    try {
        memo = tuvo::CutMemoReply(reply);
    } catch (const tuvo::ServiceError&) {
        TUVO_FUZZ_CHECK(!whole);
        return 0;
    }
    CheckField(reply, tuvo::kReadTitle, memo.title);
    CheckField(reply, tuvo::kReadContent, memo.body);
    CheckField(reply, tuvo::kReadColor, memo.color);
    return 0;
}
