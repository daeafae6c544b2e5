#pragma once

// This machine's copy of what tuvo last read for a member (the memo list and each memo), sealed
// with a key made from the member's password, so memos can be read while the service cannot be
// reached and nobody else at the computer can read them.
//
// Folder <state folder>/offline/<member folder>, mode 0700, files mode 0600:
//   header             salt of the password hash and a sealed check value that tells a wrong
//                      password apart from a damaged header
//   list.sealed        the last memo list reply
//   memo-<hex>.sealed  the last read reply of one memo; <hex> is a keyed hash of the memo key, so
//                      no name depends on the service's bytes and no name tells which memos exist
// Each file is sealed on its own with a fresh nonce; what it is (the list, or which memo key) is
// sealed with it, so a file moved to another name does not read.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace tuvo {

// <stateFolder>/offline/<member folder>.
[[nodiscard]] std::string SealedCopyFolder(const std::string& stateFolder, std::string_view memberId);

// Removes this machine's copy for the member, whatever the folder holds (for shared computers).
// True when nothing of it is left.
bool RemoveSealedCopy(const std::string& stateFolder, std::string_view memberId);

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

    // Derives the key from the password (Argon2id, interactive limits), which takes a moment and
    // some 64 MiB. Make a copy (IfMissing::Create) only once the service took the password, so a
    // mistyped password never becomes the copy's.
    [[nodiscard]] static Opening Open(const std::string& stateFolder, std::string_view memberId,
                                      std::string_view password, IfMissing ifMissing = IfMissing::Fail);

    SealedCopy(const SealedCopy&) = delete;
    SealedCopy& operator=(const SealedCopy&) = delete;
    ~SealedCopy();

    [[nodiscard]] const std::string& Folder() const { return m_folder; }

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

    [[nodiscard]] bool Store(const std::string& path, char kind, std::string_view memoKey, std::string_view content,
                             std::chrono::system_clock::time_point storedAt, std::string* error) const;
    [[nodiscard]] SealedRead Read(const std::string& path, char kind, std::string_view memoKey) const;

    std::string m_folder;
    Keys* m_keys; // in sodium_malloc'd memory: locked, guarded, wiped when freed
};

} // namespace tuvo
