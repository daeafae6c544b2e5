// For the end-to-end scripts, which cannot read a member's drafts since they are sealed: opens the
// member's copy with the password, as the program does, and prints one line per draft file:
//   <path> TAB open|waiting TAB sent|- TAB <memo key> TAB <title> TAB <text>
// with tab, CR and LF in the texts written \t, \r, \n; a file that does not read:
//   <path> TAB unreadable TAB <why>
// Without a copy the drafts are read as they are (in the clear, or named unreadable).
//
//   tuvo-draft-peek STATE_FOLDER MEMBER_ID PASSWORD
#include "DraftFiles.h"
#include "SealedCopy.h"

#include <cstdio>
#include <string>

namespace {

std::string Escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: tuvo-draft-peek STATE_FOLDER MEMBER_ID PASSWORD\n");
        return 2;
    }
    const std::string state = argv[1];
    const std::string member = argv[2];
    tuvo::SealedCopy::Opening opening = tuvo::SealedCopy::Open(state, member, argv[3]);
    if (opening.status == tuvo::CopyStatus::WrongPassword || opening.status == tuvo::CopyStatus::Damaged ||
        opening.status == tuvo::CopyStatus::Failed) {
        std::fprintf(stderr, "tuvo-draft-peek: the copy does not open: %s\n", opening.why.c_str());
        return 1;
    }
    const std::shared_ptr<const tuvo::DraftSeal> seal = opening.copy ? opening.copy->DraftSealer() : nullptr;
    const tuvo::DraftScan scan =
        tuvo::ScanDrafts(tuvo::FindMemberFolder(state + "/drafts", member).path, tuvo::TempFiles::Leave, seal.get());
    for (const tuvo::FoundDraft& found : scan.drafts)
        std::printf("%s\t%s\t%s\t%s\t%s\t%s\n", found.path.c_str(), found.draft.waiting ? "waiting" : "open",
                    found.draft.sent ? "sent" : "-", Escaped(found.draft.memoKey).c_str(),
                    Escaped(found.draft.title).c_str(), Escaped(found.draft.body).c_str());
    for (const tuvo::SkippedFile& skipped : scan.skipped)
        std::printf("%s\tunreadable\t%s\n", skipped.path.c_str(), skipped.why.c_str());
    return 0;
}
