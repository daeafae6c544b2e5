// The pad's draft reader. Any bytes: refused with a reason, or a draft whose encoding is exactly
// those bytes (the format has one spelling of each draft). Any four fields: encoded, they read
// back the same, and every cut-short copy of the file is refused.
#include "DraftFormat.h"
#include "FuzzCheck.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace {

void CheckBytes(std::string_view bytes) {
    std::string why;
    const std::optional<tuvo::Draft> draft = tuvo::DecodeDraft(bytes, &why);
    if (!draft) {
        TUVO_FUZZ_CHECK(!why.empty());
        return;
    }
    const std::string again = tuvo::EncodeDraft(*draft);
    TUVO_FUZZ_CHECK(tuvo::DecodeDraft(again) == draft);
    // A draft of an earlier format reads, and is written in the current one.
    TUVO_FUZZ_CHECK(again == bytes || bytes.starts_with("tuvo-draft 1\n") || bytes.starts_with("tuvo-draft 2\n"));
}

void CheckFields(FuzzedDataProvider& input) {
    tuvo::Draft draft;
    draft.memoKey = input.ConsumeRandomLengthString(32);
    draft.colorIndex = input.ConsumeRandomLengthString(8);
    draft.title = input.ConsumeRandomLengthString(4096);
    const std::size_t cut = input.ConsumeIntegral<std::size_t>();
    draft.body = input.ConsumeRemainingBytesAsString();

    const std::string file = tuvo::EncodeDraft(draft);
    TUVO_FUZZ_CHECK(tuvo::DecodeDraft(file) == draft);
    std::string why;
    TUVO_FUZZ_CHECK(!tuvo::DecodeDraft(std::string_view(file).substr(0, cut % file.size()), &why));
    TUVO_FUZZ_CHECK(!why.empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CheckBytes(tuvo::fuzz::Bytes(data, size));
    FuzzedDataProvider input(data, size);
    CheckFields(input);
    return 0;
}
