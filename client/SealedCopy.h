#pragma once

// This machine's copy of what tuvo last read for a member (the memo list and each memo), sealed
// with a key made from the member's password, so memos can be read while the service cannot be
// reached and nobody else at the computer can read them.
//
// Folder <state folder>/offline/<member folder>, mode 0700, files mode 0600:
//   header             the limits and salt of the password hash (Argon2id), and the copy key
//                      sealed with the key the hash gives; a header of an earlier version has no
//                      limits (they were the interactive ones) and seals a check value with the
//                      hash's key, which is its copy key
//   list.sealed        the last memo list reply
//   memo-<hex>.sealed  the last read reply of one memo; <hex> is a keyed hash of the memo key, so
//                      no name depends on the service's bytes and no name tells which memos exist
// Each file is sealed on its own with a key made from the copy key and a fresh nonce; what it is
// (the list, or which memo key) is sealed with it, so a file moved to another name does not read.
// Opening tells a wrong password (the box in the header does not open) from a damaged header (its
// checksum does not match).

#include "DraftSeal.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tuvo {

// <stateFolder>/offline/<member folder>, found as FindMemberFolder finds it: the same for every
// letter case of the ID, and a folder of an earlier version's name is moved there.
[[nodiscard]] std::string SealedCopyFolder(const std::string& stateFolder, std::string_view memberId);

// Removes this machine's copy for the member, whatever the folder holds, and any copy of the
// member left under an earlier folder name (for shared computers). True when nothing of it is left.
// With KeepKeys::Yes the headers stay (drafts still on this machine are sealed under them): the
// list and the memos go.
enum class KeepKeys { No, Yes };
bool RemoveSealedCopy(const std::string& stateFolder, std::string_view memberId, KeepKeys keep = KeepKeys::No);

// Limits of the password hash (libsodium's crypto_pwhash, Argon2id) for a copy made or sealed anew:
// Moderate (256 MiB, 3 passes) for every copy of the member's; Interactive (64 MiB, 2 passes), the
// one copies of earlier versions have, for tests and measurements.
enum class KeyCost { Interactive, Moderate };

enum class CopyStatus {
    Opened,        // an existing copy, and the password is its password
    Created,       // there was none; a new empty one was made
    NoCopyYet,     // there is none and none was asked to be made
    WrongPassword, // the header is whole, but the password does not open it
    Damaged,       // the header is cut short, changed or not a header at all
    Failed,        // the folder or header could not be read or written (see why)
};

enum class ReadStatus {
    Read,    // bytes and storedAt hold what was stored
    Missing, // nothing stored for it
    Damaged, // the file is there but does not authenticate as this entry; nothing of it is given
    Failed,  // the file could not be read (see why)
};

struct SealedRead {
    ReadStatus status = ReadStatus::Missing;
    std::string bytes;
    std::chrono::system_clock::time_point storedAt;
    std::string why;
};

class SealedCopy {
public:
    enum class IfMissing { Fail, Create };

    struct Opening {
        CopyStatus status = CopyStatus::Failed;
        std::unique_ptr<SealedCopy> copy; // set for Opened and Created only
        std::string why;
    };

    // Hashes the password under the limits the header names, which takes about a second and
    // 256 MiB for a copy made now: never on the window thread. Ask to make a copy
    // (IfMissing::Create) only once the service took the password, so a mistyped password never
    // becomes the copy's. That asking also vouches for the password: a copy whose header names
    // cheaper limits than `cost` gets a header under `cost`, and its files stay as they are.
    // Whoever kept the earlier header (a backup) can still try passwords against it at its cost;
    // a copy removed and made anew has a copy key of its own.
    [[nodiscard]] static Opening Open(const std::string& stateFolder, std::string_view memberId,
                                      std::string_view password, IfMissing ifMissing = IfMissing::Fail,
                                      KeyCost cost = KeyCost::Moderate);

    // The password changed elsewhere and a new copy is to be made: the header is set aside (not
    // removed), so drafts sealed under it still open with the earlier password. True when there
    // is no header left in its place.
    static bool SetAsideKey(const std::string& stateFolder, std::string_view memberId);
    // The draft seals of the headers set aside that this password opens (hashed under each one's
    // own limits: never on the window thread).
    [[nodiscard]] static std::vector<std::shared_ptr<const DraftSeal>>
    EarlierDraftSeals(const std::string& stateFolder, std::string_view memberId, std::string_view password);
    [[nodiscard]] static std::vector<std::string> EarlierHeaderNames(const std::string& folder);

    SealedCopy(const SealedCopy&) = delete;
    SealedCopy& operator=(const SealedCopy&) = delete;
    ~SealedCopy();

    [[nodiscard]] const std::string& Folder() const { return m_folder; }

    // Seals the member's drafts with a key of this copy's.
    [[nodiscard]] std::shared_ptr<const DraftSeal> DraftSealer() const;

    // Replaces the stored entry atomically; on failure (false, reason in `error`) the old one stays.
    [[nodiscard]] bool StoreList(std::string_view reply,
                                 std::chrono::system_clock::time_point storedAt = std::chrono::system_clock::now(),
                                 std::string* error = nullptr);
    [[nodiscard]] bool StoreMemo(std::string_view memoKey, std::string_view reply,
                                 std::chrono::system_clock::time_point storedAt = std::chrono::system_clock::now(),
                                 std::string* error = nullptr);

    [[nodiscard]] SealedRead ReadList() const;
    [[nodiscard]] SealedRead ReadMemo(std::string_view memoKey) const;

    // Drops the stored memo (the service no longer has it). True when it is gone.
    bool ForgetMemo(std::string_view memoKey);

    // Where the memo's file is; for tests and for telling the member which file is damaged.
    [[nodiscard]] std::string MemoPath(std::string_view memoKey) const;
    [[nodiscard]] std::string ListPath() const;

private:
    struct Keys;

    SealedCopy(std::string folder, Keys* keys);
    [[nodiscard]] static Opening OpenAt(const std::string& folder, const std::string& headerPath,
                                        std::string_view password, IfMissing ifMissing, KeyCost cost);

    [[nodiscard]] bool Store(const std::string& path, char kind, std::string_view memoKey, std::string_view content,
                             std::chrono::system_clock::time_point storedAt, std::string* error) const;
    [[nodiscard]] SealedRead Read(const std::string& path, char kind, std::string_view memoKey) const;

    std::string m_folder;
    Keys* m_keys; // in sodium_malloc'd memory: locked, guarded, wiped when freed
};

} // namespace tuvo
