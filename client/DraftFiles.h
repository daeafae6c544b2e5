#pragma once

// Where the drafts of pads live on disk and how a file gets there: the member's draft folder,
// atomic writes, and the scan at login. Plain C++ and POSIX, no Qt.

#include "DraftFormat.h"
#include "DraftSeal.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tuvo {

// The folder name for a member ID, which is outside input. The service takes IDs that differ only
// in the case of ASCII letters for one member, so the letters A-Z are written in lower case (not
// the second byte of a code page 949 character, which is no letter). Then every byte outside
// A-Za-z0-9._- becomes %XX, and so does every dot of "." and ".."; an empty ID becomes "%". IDs
// the service tells apart give distinct names.
[[nodiscard]] std::string MemberFolderName(std::string_view memberId);

// The ID with A-Z in lower case, as the service compares IDs. A code page 949 character is two
// bytes, the first 0x81-0xFE, and its second byte may have the value of a letter: it stays.
[[nodiscard]] std::string FoldedMemberId(std::string_view memberId);

// The member's folder in parent, <parent>/<MemberFolderName(memberId)>. Earlier versions named it
// after the ID as typed: such a folder, of this ID in any letter case ("Kim", "KIM"), is renamed
// to the new name while that is missing or empty, and removed when it is empty itself. One that
// holds something while the new one does too is left as it is and named in leftBehind, so nothing
// of either is lost.
struct MemberFolder {
    std::string path;
    std::vector<std::string> leftBehind;
    std::string why; // what went wrong renaming, if anything
};
[[nodiscard]] MemberFolder FindMemberFolder(const std::string& parent, std::string_view memberId);
// Says on stderr what FindMemberFolder left behind or could not do.
void ReportLeftBehind(const MemberFolder& folder);

// $XDG_STATE_HOME/tuvo ($HOME/.local/state/tuvo when XDG_STATE_HOME is unset or not absolute):
// where every per-member folder of the program lives. Empty when neither is usable.
[[nodiscard]] std::string TuvoStateFolder();

// <TuvoStateFolder()>/drafts/<member folder>, found as FindMemberFolder finds it (a folder left
// behind is named on stderr). Empty when there is no state folder.
[[nodiscard]] std::string DraftFolder(std::string_view memberId);

// A path in the folder no other draft of any run has: "<ms since 1970>-<pid>-<n>.draft".
[[nodiscard]] std::string NewDraftPath(const std::string& folder);

// Writes the bytes to path through a temporary file beside it: write, fsync, rename, fsync of the
// folder. Missing folders are made with mode 0700; the file gets mode 0600. On failure (false,
// with the reason in `error`) the file at path is as it was.
[[nodiscard]] bool WriteDraftFile(const std::string& path, std::string_view bytes, std::string* error = nullptr);

// The whole of a regular file of sane size, not followed through a symbolic link. False, with the
// reason in `why`, when it cannot be read.
[[nodiscard]] bool ReadWholeFile(const std::string& path, std::string& bytes, std::string& why);

// mkdir -p with mode 0700 for every folder made. False when one cannot be made.
bool MakeFolders(const std::string& folder);

// The file in a member's draft folder that one program locks while it has the member's drafts.
inline constexpr char kDraftLockName[] = ".lock";

// Removes the draft and a temporary file of it. True when neither is left.
bool RemoveDraftFile(const std::string& path);

// The draft in the file at path, opened with the seal when it is sealed; nullopt, with the reason in
// `why`, when it cannot be read or does not read as a draft.
[[nodiscard]] std::optional<Draft> ReadDraftFile(const std::string& path, std::string* why = nullptr,
                                                 const DraftSeal* seal = nullptr);

// True when a memo key from a draft file can stand in a pad's title and come back out unchanged:
// printable ASCII without the brackets that delimit the key there.
[[nodiscard]] bool IsDraftMemoKey(std::string_view key);

struct FoundDraft {
    std::string path;
    Draft draft;
};

struct SkippedFile {
    std::string path;
    std::string why;
};

struct DraftScan {
    std::vector<FoundDraft> drafts; // by file name, so oldest first
    std::vector<SkippedFile> skipped;
};

enum class TempFiles {
    Settle, // no pad of this member writes: temporary files are settled (see ScanDrafts)
    Leave,  // pads may be writing: temporary files are not read, moved or removed
};

// Reads every file of the folder, sealed drafts with the seal. With TempFiles::Settle, a whole
// temporary file left by a write cut short before its rename is newer than its draft and takes its
// place, and a partial one is removed (a sealed one that does not open with the seal is left, as
// it may be whole under another key); only the scan at login, before any pad of the member opens,
// may settle them. Whatever else does not read as a draft is skipped, and left where it is.
[[nodiscard]] DraftScan ScanDrafts(const std::string& folder, TempFiles temps = TempFiles::Leave,
                                   const DraftSeal* seal = nullptr);

// Seals every draft of the folder still in the clear, but for the files named in `leave` (pads that
// may be writing them); each is replaced atomically. Gives how many were sealed.
int SealClearDrafts(const std::string& folder, const DraftSeal& seal, const std::vector<std::string>& leave = {});

// True when the folder holds a draft file (of any format or key).
[[nodiscard]] bool HasDraftFiles(const std::string& folder);

} // namespace tuvo
