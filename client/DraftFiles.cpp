/*
 * Keeps memo drafts as files in one folder per member and finds them again after a restart. A
 * write goes to a hidden temporary file beside the draft, is synced and then renamed over it, so a
 * reader meets either the old bytes or the new ones. ScanDrafts completes or clears away what an
 * interrupted write left behind, then reads the rest in name order. Folder names come from the
 * escaped, case-folded member ID, and FindMemberFolder moves folders with older spellings to that
 * name. Failures are reported through errno, so its value must be taken before any cleanup call.
 */
#include "DraftFiles.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tuvo {
namespace {

constexpr std::string_view kDraftSuffix = ".draft";
constexpr std::string_view kTempSuffix = ".tmp";
// No draft or copy of a memo comes near this; anything bigger is not ours and is not read into memory.
constexpr off_t kMaxDraftBytes = 64 * 1024 * 1024;

std::string Reason(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// "/dir/.name.tmp" beside "/dir/name".
std::string TempPathFor(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, start) + "." + path.substr(start) + std::string(kTempSuffix);
}

// At least one character must stand between the dot and the suffix: ".a.tmp" is a temporary name,
// "..tmp" is not.
bool IsTempName(std::string_view name) {
    return name.size() > 1 + kTempSuffix.size() && name.front() == '.' && name.ends_with(kTempSuffix);
}

// write() may take only part of the bytes, so the loop goes on with the rest, and it repeats a
// call that a signal interrupted. On false, errno still tells the reason.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Syncing a file does not make its directory entry durable; a rename lasts through a power cut
// only once the folder is synced too. An empty name means the current folder.
bool SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

// "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives the empty string, which SyncFolder takes
// as the current folder.
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

// The whole file, when it is a regular file of sane size.
bool ReadWhole(const std::string& path, std::string& bytes, std::string& why) {
    // O_NOFOLLOW refuses a link as the last part of the path. O_NONBLOCK keeps the open from
    // waiting for a writer if the path is a FIFO, which the check for a regular file then turns
    // away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        why = Reason("cannot open");
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        why = "not a regular file";
        ::close(fd);
        return false;
    }
    if (info.st_size > kMaxDraftBytes) {
        why = "too large";
        ::close(fd);
        return false;
    }
    // The size seen by fstat is the limit: bytes appended while the loop runs are not read.
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // A file that shrank while read is simply shorter; the reader says what is missing.
    bytes.resize(got);
    return true;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The name as earlier versions gave it, case and all; MemberFolderName escapes the folded ID so.
std::string EscapedFolderName(std::string_view memberId) {
    // A lone percent sign cannot clash with another ID, since every escaped byte has two digits
    // after it.
    if (memberId.empty())
        return "%";
    // "." and ".." would name the parent folder itself or the one above, so their dots are
    // escaped: ".." becomes "%2E%2E". Three dots or more are an ordinary name and stay.
    const bool dots = memberId.find_first_not_of('.') == std::string_view::npos && memberId.size() <= 2;
    std::string name;
    name.reserve(memberId.size() * 3);
    for (const char c : memberId) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || byte == '_' || byte == '-' || (byte == '.' && !dots);
        if (plain) {
            name += c;
        } else {
            name += '%';
            name += kHexDigits[byte >> 4];
            name += kHexDigits[byte & 0xF];
        }
    }
    return name;
}

// The ID an escaped name stands for; nullopt for a name the escaping never gives ("%41", "%2e", "a b").
std::optional<std::string> UnescapedFolderName(std::string_view name) {
    const auto hex = [](char c) -> int {
        const char* at = std::strchr(kHexDigits, c);
        // strchr also finds the closing null of the digit string, so a null character has to be
        // excluded separately.
        return c != '\0' && at != nullptr ? static_cast<int>(at - kHexDigits) : -1;
    };
    std::string id;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') {
            id += name[i];
        } else if (i + 2 < name.size() && hex(name[i + 1]) >= 0 && hex(name[i + 2]) >= 0) {
            id += static_cast<char>(hex(name[i + 1]) * 16 + hex(name[i + 2]));
            i += 2;
        } else if (name.size() != 1) {
            return std::nullopt;
        }
    }
    // Escaping the result again must give the same name. "%41" decodes to "A", which escapes to
    // plain "A", so it is refused; the folder entries "." and ".." drop out the same way.
    if (EscapedFolderName(id) != name)
        return std::nullopt;
    return id;
}

// lstat looks at the entry itself, so a link to a folder is not a real folder here.
bool IsRealFolder(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

// Lowers ASCII letters only. A byte from 0x81 to 0xFE is taken as the first of a two-byte
// character and the byte after it is skipped, because that one may look like a capital: in B0 41
// 42 the 41 stays and the 42 becomes 62.
std::string FoldedMemberId(std::string_view memberId) {
    std::string folded(memberId);
    for (std::size_t i = 0; i < folded.size(); ++i) {
        const auto byte = static_cast<unsigned char>(folded[i]);
        if (byte >= 0x81 && byte <= 0xFE)
            ++i;
        else if (byte >= 'A' && byte <= 'Z')
            folded[i] = static_cast<char>(byte - 'A' + 'a');
    }
    return folded;
}

// IDs that differ only in ASCII case share a folder: "Kim" and "KIM" both give "kim".
std::string MemberFolderName(std::string_view memberId) {
    return EscapedFolderName(FoldedMemberId(memberId));
}

// Returns the member's folder path and moves folders with earlier spellings to it. The folder
// itself is not created here. Paths that could not be merged are listed in leftBehind, and why
// holds the last error.
MemberFolder FindMemberFolder(const std::string& parent, std::string_view memberId) {
    const std::string name = MemberFolderName(memberId);
    MemberFolder found{parent + "/" + name, {}, {}};
    // Earlier names of this member's folder: another member's folder never folds to this name.
    std::vector<std::string> earlier;
    if (DIR* dir = ::opendir(parent.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view other = entry->d_name;
            if (other == name)
                continue;
            if (const std::optional<std::string> id = UnescapedFolderName(other); id && MemberFolderName(*id) == name)
                earlier.emplace_back(other);
        }
        ::closedir(dir);
    }
    if (earlier.empty())
        return found;
    // The name of the ID as typed now first: it is the folder the member used last, most likely.
    std::sort(earlier.begin(), earlier.end());
    const auto typed = std::find(earlier.begin(), earlier.end(), EscapedFolderName(memberId));
    // Only the typed name moves to the front; the others keep their order. With "KIM" and "Kim" on
    // disk and "Kim" typed, "Kim" is renamed to "kim" first. If it holds files, "KIM" can then no
    // longer be renamed and is removed only when empty.
    if (typed != earlier.end())
        std::rotate(earlier.begin(), typed, typed + 1);
    bool renamed = false;
    for (const std::string& other : earlier) {
        const std::string path = parent + "/" + other;
        // A link or a file by that name was not made by tuvo: not followed, not moved.
        if (!IsRealFolder(path))
            continue;
        // rename() replaces only a missing or empty folder, so nothing in either is lost.
        if (::rename(path.c_str(), found.path.c_str()) == 0) {
            renamed = true;
            continue;
        }
        // Either code means that the target folder already has files. rmdir then removes the old
        // folder only if it is empty, so a folder with files ends up in leftBehind.
        if (errno != ENOTEMPTY && errno != EEXIST) {
            found.why = Reason(("cannot rename " + path).c_str());
        } else if (::rmdir(path.c_str()) == 0) {
            renamed = true;
            continue;
        } else if (errno != ENOTEMPTY && errno != EEXIST) {
            found.why = Reason(("cannot remove the empty folder " + path).c_str());
        }
        found.leftBehind.push_back(path);
    }
    if (renamed && !SyncFolder(parent))
        found.why = Reason(("cannot sync " + parent).c_str());
    return found;
}

std::string TuvoStateFolder() {
    std::string root;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
        root = state;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        root = std::string(home) + "/.local/state";
    } else {
        return {};
    }
    // Trailing slashes are dropped so that "/s/" and "/s" give the same path, "/s/tuvo".
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root + "/tuvo";
}

// More than a lookup: it may rename folders on disk and print to stderr. The result is empty when
// there is no state folder.
std::string DraftFolder(std::string_view memberId) {
    const std::string state = TuvoStateFolder();
    if (state.empty())
        return {};
    const MemberFolder folder = FindMemberFolder(state + "/drafts", memberId);
    ReportLeftBehind(folder);
    return folder.path;
}

void ReportLeftBehind(const MemberFolder& folder) {
    if (!folder.why.empty())
        std::fprintf(stderr, "%s\n", folder.why.c_str());
    for (const std::string& path : folder.leftBehind)
        std::fprintf(stderr, "%s is left as it is: the member's folder is %s now, and both hold files\n", path.c_str(),
                     folder.path.c_str());
}

bool ReadWholeFile(const std::string& path, std::string& bytes, std::string& why) {
    return ReadWhole(path, bytes, why);
}

// Only makes up a name and creates nothing. The milliseconds are padded to 13 digits so that
// sorting by name is sorting by time; process ID and counter separate drafts of the same
// millisecond. At 1500 ms, process 42 gets "0000000001500-42-1.draft" first.
std::string NewDraftPath(const std::string& folder) {
    static std::atomic<unsigned> counter{0};
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    char name[64];
    std::snprintf(name, sizeof name, "%013lld-%ld-%u", static_cast<long long>(ms), static_cast<long>(::getpid()),
                  ++counter);
    return folder + "/" + name + std::string(kDraftSuffix);
}

// The order is what protects the old draft: write the temporary file, sync it, rename it, sync the
// folder. Renaming before the sync could leave an empty or partial draft after a power cut.
bool WriteDraftFile(const std::string& path, std::string_view bytes, std::string* error) {
    const std::string temp = TempPathFor(path);
    const std::string folder = FolderOf(path);
    const auto fail = [&](const char* what) {
        // Taken before unlink, which may overwrite errno.
        const std::string reason = Reason(what);
        if (error != nullptr)
            *error = reason;
        ::unlink(temp.c_str());
        return false;
    };
    constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
    int fd = ::open(temp.c_str(), kFlags, 0600);
    // The folder is made only when the open finds it missing, so the usual write costs no mkdir
    // calls.
    if (fd < 0 && errno == ENOENT) {
        if (!MakeFolders(folder))
            return fail("cannot make the folder");
        fd = ::open(temp.c_str(), kFlags, 0600);
    }
    if (fd < 0)
        return fail("cannot create the temporary file");
    // A temporary file left by an earlier run keeps its mode through O_TRUNC.
    const bool written = ::fchmod(fd, 0600) == 0 && WriteAll(fd, bytes) && ::fsync(fd) == 0;
    if (!written) {
        // close may change errno, and fail() reads it afterwards.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return fail("cannot write the temporary file");
    }
    if (::close(fd) != 0)
        return fail("cannot close the temporary file");
    if (::rename(temp.c_str(), path.c_str()) != 0)
        return fail("cannot rename the temporary file");
    // The rename itself must reach the disk, or a power cut may bring back the old draft.
    if (!SyncFolder(folder)) {
        // The new bytes are already at path and the temporary file is gone, so there is nothing
        // for fail() to clean up. False here means only that the rename may not last.
        if (error != nullptr)
            *error = Reason("cannot sync the folder");
        return false;
    }
    return true;
}

// The temporary file has to go too: if it were whole, the next ScanDrafts with cleanup would
// rename it into place and bring the removed draft back. Both are tried even if the first fails,
// and a missing file counts as gone.
bool RemoveDraftFile(const std::string& path) {
    const bool draftGone = ::unlink(path.c_str()) == 0 || errno == ENOENT;
    const bool tempGone = ::unlink(TempPathFor(path).c_str()) == 0 || errno == ENOENT;
    return draftGone && tempGone;
}

// Makes each level in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 keeps the leading slash
// from becoming an empty name. An existing level is accepted, and new ones are open to the owner
// only.
bool MakeFolders(const std::string& folder) {
    for (std::size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/')
            continue;
        const std::string part = folder.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// Works in two passes: the first settles the temporary files, the second reads what remains into
// drafts or, with the reason, into skipped. With TempFiles::Leave the temporary files are neither
// touched nor listed.
DraftScan ScanDrafts(const std::string& folder, TempFiles temps, const DraftSeal* seal) {
    DraftScan scan;
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            // The lock of the program that has the member's drafts is no draft.
            if (name != "." && name != ".." && name != kDraftLockName)
                names.emplace_back(name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());

    // Temporary files first: a whole one replaces its draft, so the draft is read as it was last
    // written.
    std::vector<std::string> kept;
    for (const std::string& name : names) {
        if (!IsTempName(name)) {
            kept.push_back(name);
            continue;
        }
        // A pad's journal may be writing it this very moment.
        if (temps == TempFiles::Leave)
            continue;
        const std::string temp = folder + "/" + name;
        // Takes off the leading dot and the suffix: ".a.draft.tmp" has 12 characters, and 12 - 1 -
        // 4 = 7 of them make "a.draft".
        const std::string draftName = name.substr(1, name.size() - 1 - kTempSuffix.size());
        std::string bytes;
        std::string why;
        const bool read = ReadWhole(temp, bytes, why);
        // A sealed file that this seal does not open may still be whole, so it is neither renamed
        // nor deleted and shows up as skipped.
        if (read && IsSealedDraft(bytes) && !DraftFromFile(bytes, seal)) {
            kept.push_back(name);
            continue;
        }
        if (read && DraftFromFile(bytes, seal)) {
            if (::rename(temp.c_str(), (folder + "/" + draftName).c_str()) == 0) {
                // The draft's name is added only if the folder listing did not have it; otherwise
                // the draft would be returned twice.
                if (std::find(kept.begin(), kept.end(), draftName) == kept.end() &&
                    std::find(names.begin(), names.end(), draftName) == names.end())
                    kept.push_back(draftName);
                continue;
            }
        } else if (::unlink(temp.c_str()) == 0) {
            continue;
        }
        // Reached when the rename or the unlink failed. The file stays in the list under its
        // temporary name, so it is still read or reported.
        kept.push_back(name);
    }
    // Names added after a rename may be out of order, so the list is sorted again to return drafts
    // by name, which for NewDraftPath names means oldest first.
    std::sort(kept.begin(), kept.end());

    for (const std::string& name : kept) {
        const std::string path = folder + "/" + name;
        std::string why;
        if (std::optional<Draft> draft = ReadDraftFile(path, &why, seal))
            scan.drafts.push_back({path, std::move(*draft)});
        else
            scan.skipped.push_back({path, why});
    }
    return scan;
}

std::optional<Draft> ReadDraftFile(const std::string& path, std::string* why, const DraftSeal* seal) {
    std::string bytes;
    std::string reason;
    if (!ReadWhole(path, bytes, reason)) {
        if (why != nullptr)
            *why = std::move(reason);
        return std::nullopt;
    }
    return DraftFromFile(bytes, seal, why);
}

// Rewrites readable drafts that are still in clear text and returns how many it sealed. Paths in
// leave are passed over, and one failed write does not stop the rest.
int SealClearDrafts(const std::string& folder, const DraftSeal& seal, const std::vector<std::string>& leave) {
    int sealed = 0;
    for (const FoundDraft& found : ScanDrafts(folder, TempFiles::Leave, &seal).drafts) {
        if (std::find(leave.begin(), leave.end(), found.path) != leave.end())
            continue;
        std::string bytes;
        std::string why;
        // A parsed draft does not tell how it was stored, so the file's bytes are read again to
        // see whether it is sealed already.
        if (!ReadWhole(found.path, bytes, why) || IsSealedDraft(bytes))
            continue;
        std::string error;
        if (WriteDraftFile(found.path, DraftFileBytes(found.draft, &seal), &error))
            ++sealed;
        else
            std::fprintf(stderr, "tuvo: draft %s stays unsealed: %s\n", found.path.c_str(), error.c_str());
    }
    return sealed;
}

// Goes by names alone and opens no file, so a leftover temporary file counts as well. A missing
// folder gives false.
bool HasDraftFiles(const std::string& folder) {
    bool found = false;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name.ends_with(".draft") || IsTempName(name))
                found = true;
        }
        ::closedir(dir);
    }
    return found;
}

// Accepts 1 to 64 printable ASCII characters without space or square brackets, the characters that
// frame the tags in a reply. Bytes from 0x80 up fail whether char is signed or not: as negative
// values they miss the lower bound, as positive ones the upper.
bool IsDraftMemoKey(std::string_view key) {
    return !key.empty() && key.size() <= 64 &&
           std::all_of(key.begin(), key.end(), [](char c) { return c > ' ' && c < '\x7F' && c != '[' && c != ']'; });
}

} // namespace tuvo
