/*
 * Keeps a member's memo list and memos encrypted on disk, readable only with the password. Open
 * and EarlierDraftSeals start libsodium and then go through OpenAt, which hashes the password,
 * gets the copy key by way of the header and derives three subkeys from it: for entries, for file
 * names and for drafts. Store and Read then seal and open one file per entry with the first of
 * these. A new header is on disk before its copy is handed out, so no entry is sealed under a key
 * that was not stored.
 */
#include "SealedCopy.h"

#include "DraftFiles.h"

#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <vector>

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tuvo {
namespace {

// Version 1, written by earlier versions: Argon2id13 at the interactive limits (not in the file)
// gives the copy key, and the header seals a check value with it. Version 2: the header names the
// limits of its Argon2id13 hash, whose key seals the copy key itself; so sealing a copy anew under
// other limits rewrites the header only. Both: XSalsa20-Poly1305 boxes and the entry layout below.
constexpr std::string_view kHeaderMagic = "TUVOSEAL";
// The version byte stands right after the magic and decides where all later fields lie.
constexpr char kCheckedHeader = 1;
constexpr char kWrappingHeader = 2;
constexpr std::string_view kFileMagic = "TSC1";
constexpr std::string_view kHeaderName = "header";
// The header of a copy whose password changed elsewhere, set aside for the drafts sealed under it.
constexpr std::string_view kEarlierHeaderPrefix = "header.earlier-";

// Sealed in a version 1 header: opening it proves the password, whatever else the folder holds.
constexpr std::string_view kCheckValue = "tuvo sealed copy: the password.\n";
// The check value is as long as a copy key, so the box takes the same room in both header
// versions.
static_assert(kCheckValue.size() == crypto_kdf_KEYBYTES);
static_assert(crypto_pwhash_BYTES_MIN <= crypto_secretbox_KEYBYTES && crypto_kdf_KEYBYTES == crypto_secretbox_KEYBYTES);

// Header: magic | version | (version 2: ops limit, memory limit, 8 bytes LE each) | salt | nonce |
// box of the check value (1) or of the copy key (2) | checksum of all before it. The unkeyed
// checksum is what tells a damaged header (it does not match) from a wrong password (it matches,
// the box does not open).
constexpr std::size_t kChecksumBytes = crypto_generichash_BYTES_MIN;
constexpr std::size_t kLimitsAt = kHeaderMagic.size() + 1;
constexpr std::size_t kBoxBytes = crypto_secretbox_MACBYTES + crypto_kdf_KEYBYTES;

// The two limits take 16 bytes, so the salt starts at byte 9 in version 1 and at byte 25 in
// version 2. The offsets below build on this one.
constexpr std::size_t SaltAt(char version) {
    return kLimitsAt + (version == kWrappingHeader ? 16 : 0);
}
constexpr std::size_t NonceAt(char version) {
    return SaltAt(version) + crypto_pwhash_SALTBYTES;
}
constexpr std::size_t BoxAt(char version) {
    return NonceAt(version) + crypto_secretbox_NONCEBYTES;
}
// With libsodium's sizes (salt 16, nonce 24, box 48, checksum 16) this gives 113 bytes for version
// 1 and 129 for version 2.
constexpr std::size_t HeaderBytes(char version) {
    return BoxAt(version) + kBoxBytes + kChecksumBytes;
}

// What a version 2 header may ask for: a changed header cannot make tuvo hash without bound.
constexpr unsigned long long kLeastOps = crypto_pwhash_OPSLIMIT_INTERACTIVE;
// Both ends of the range are accepted. It is wider than what LimitsOf hands out, so a header at
// the sensitive limits still opens.
constexpr unsigned long long kMostOps = crypto_pwhash_OPSLIMIT_SENSITIVE;
constexpr std::size_t kLeastMemory = crypto_pwhash_MEMLIMIT_INTERACTIVE;
constexpr std::size_t kMostMemory = crypto_pwhash_MEMLIMIT_SENSITIVE;

struct HashLimits {
    unsigned long long ops = 0;
    std::size_t memory = 0;
};

// Moderate leaves the switch for the return at the end, which also gives the function a value on
// every path.
HashLimits LimitsOf(KeyCost cost) {
    switch (cost) {
    case KeyCost::Interactive:
        return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
    case KeyCost::Moderate:
        break;
    }
    return {crypto_pwhash_OPSLIMIT_MODERATE, crypto_pwhash_MEMLIMIT_MODERATE};
}

// Entry file: magic | nonce | box of (kind | ms since 1970, 8 bytes LE | key length, 4 bytes LE |
// key | content).
constexpr std::size_t kEntryNonceAt = kFileMagic.size();
// The box starts at byte 28: 4 bytes of magic and 24 of nonce. The 13 bytes of plain prefix lie
// inside the box, so kind, time and key length are encrypted too.
constexpr std::size_t kEntryBoxAt = kEntryNonceAt + crypto_secretbox_NONCEBYTES;
constexpr std::size_t kPlainPrefix = 1 + 8 + 4;
constexpr char kListKind = 'L';
constexpr char kMemoKind = 'M';

// The context must be exactly 8 characters. It and the three ids go into the derivation, so
// changing one gives other subkeys, and what was sealed or named under the old ones is no longer
// found or opened.
constexpr char kKdfContext[crypto_kdf_CONTEXTBYTES + 1] = "tuvocopy";
constexpr std::uint64_t kSealKeyId = 1;
constexpr std::uint64_t kNameKeyId = 2;
constexpr std::uint64_t kDraftKeyId = 3;

const unsigned char* Data(std::string_view bytes) {
    return reinterpret_cast<const unsigned char*>(bytes.data());
}

unsigned char* Data(std::string& bytes) {
    return reinterpret_cast<unsigned char*>(bytes.data());
}

// A string holding plaintext: wiped before its memory goes back.
struct WipedString {
    std::string bytes;
    ~WipedString() { sodium_memzero(bytes.data(), bytes.size()); }
};

// Memory from sodium_malloc is kept out of swap where the system allows it and is wiped by
// sodium_free. data is null when there is no memory, so test it before use; freeing null does
// nothing.
template <std::size_t N> struct SecureBuffer {
    unsigned char* data = static_cast<unsigned char*>(sodium_malloc(N));
    ~SecureBuffer() { sodium_free(data); }
    SecureBuffer() = default;
    SecureBuffer(const SecureBuffer&) = delete;
    SecureBuffer& operator=(const SecureBuffer&) = delete;
};

// Lowest byte first, whatever the machine's own order: 300 in 4 bytes is appended as 2C 01 00 00.
void PutLittleEndian(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t GetLittleEndian(std::string_view in, int bytes) {
    std::uint64_t value = 0;
    // The step through unsigned char matters: where char is signed, a byte such as 0xFF would
    // otherwise widen to all ones and spoil the higher bytes. 2C 01 gives 44 + 256 = 300. The
    // caller makes sure that `in` holds enough bytes.
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[static_cast<std::size_t>(i)])) << (8 * i);
    return value;
}

// Takes a header of full length and leaves its last 16 bytes out of the sum, so the result is the
// same before and after the checksum is put in. A shorter input would make the subtraction wrap;
// callers settle the size first.
std::string HeaderChecksum(std::string_view header) {
    std::string sum(kChecksumBytes, '\0');
    crypto_generichash(Data(sum), sum.size(), Data(header), header.size() - kChecksumBytes, nullptr, 0);
    return sum;
}

// A version 2 header for the copy key, under a fresh salt and the cost's limits; nullopt when the
// hash finds no memory.
std::optional<std::string> WrappingHeader(const unsigned char* copyKey, std::string_view password, KeyCost cost) {
    const HashLimits limits = LimitsOf(cost);
    std::string header(kHeaderMagic);
    header += kWrappingHeader;
    PutLittleEndian(header, limits.ops, 8);
    PutLittleEndian(header, limits.memory, 8);
    // Grows the header to its full size at once; salt, nonce, box and checksum are then written in
    // place at their offsets.
    header.resize(HeaderBytes(kWrappingHeader));
    randombytes_buf(Data(header) + SaltAt(kWrappingHeader), crypto_pwhash_SALTBYTES);
    randombytes_buf(Data(header) + NonceAt(kWrappingHeader), crypto_secretbox_NONCEBYTES);
    SecureBuffer<crypto_secretbox_KEYBYTES> wrapKey;
    if (wrapKey.data == nullptr || crypto_pwhash(wrapKey.data, crypto_secretbox_KEYBYTES, password.data(),
                                                 password.size(), Data(header) + SaltAt(kWrappingHeader), limits.ops,
                                                 limits.memory, crypto_pwhash_ALG_ARGON2ID13) != 0)
        return std::nullopt;
    // The nonce is new with each header, and so is the wrapping key, because the salt is.
    crypto_secretbox_easy(Data(header) + BoxAt(kWrappingHeader), copyKey, crypto_kdf_KEYBYTES,
                          Data(header) + NonceAt(kWrappingHeader), wrapKey.data);
    // Must come last: the checksum covers the limits, salt, nonce and box written above.
    header.replace(header.size() - kChecksumBytes, kChecksumBytes, HeaderChecksum(header));
    return header;
}

enum class Presence { Absent, Present, Unknown };

// Unknown is kept apart from Absent because OpenAt clears the folder when the header is absent; a
// passing error such as a refused permission must not lead there. lstat looks at a link itself, so
// a dangling link counts as present.
Presence Look(const std::string& path, std::string& why) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0)
        return Presence::Present;
    if (errno == ENOENT || errno == ENOTDIR)
        return Presence::Absent;
    why = std::string("cannot look at ") + path + ": " + std::strerror(errno);
    return Presence::Unknown;
}

// A result other than 0 stops the walk. An entry that is already gone counts as removed.
int RemoveOne(const char* path, const struct stat*, int, FTW*) {
    return ::remove(path) == 0 || errno == ENOENT ? 0 : -1;
}

// The folder and all in it. Depth first, and a symbolic link is removed, never followed.
bool RemoveFolder(const std::string& folder) {
    std::string why;
    if (Look(folder, why) == Presence::Absent)
        return true;
    // Depth first empties a folder before its own removal. The walk also takes a plain file, which
    // is how RemoveAllBut uses it. The second look confirms that the path is really gone.
    return ::nftw(folder.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS) == 0 && Look(folder, why) == Presence::Absent;
}

} // namespace

// The subkeys of one copy key. They live in sodium_malloc memory that the SealedCopy owns, and
// stay the same when the header is rewritten for another hash cost.
struct SealedCopy::Keys {
    unsigned char seal[crypto_secretbox_KEYBYTES];
    unsigned char names[crypto_generichash_KEYBYTES];
    unsigned char drafts[crypto_secretbox_KEYBYTES];
};

std::string SealedCopyFolder(const std::string& stateFolder, std::string_view memberId) {
    const MemberFolder folder = FindMemberFolder(stateFolder + "/offline", memberId);
    ReportLeftBehind(folder);
    return folder.path;
}

namespace {

bool IsKeyName(std::string_view name) {
    return name == kHeaderName || name.starts_with(kEarlierHeaderPrefix);
}

// Everything in the folder but the files `keep` names.
bool RemoveAllBut(const std::string& folder, bool (*keep)(std::string_view name)) {
    DIR* dir = ::opendir(folder.c_str());
    // A folder that does not exist has nothing to remove, which is success; one that cannot be
    // read is a failure.
    if (dir == nullptr)
        return errno == ENOENT;
    // The names are gathered before anything is removed, since removing entries during readdir may
    // change what it returns.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != ".." && !keep(name))
            names.emplace_back(name);
    }
    ::closedir(dir);
    bool removed = true;
    // The removal stands before the && so that one failure does not keep the rest from being
    // tried.
    for (const std::string& name : names)
        removed = RemoveFolder(folder + "/" + name) && removed;
    return removed;
}

} // namespace

// With KeepKeys::Yes the headers in the member's present folder stay, the current one and those
// set aside, so drafts sealed under their keys can still be opened with the password. Folders left
// behind go whole in either case.
bool RemoveSealedCopy(const std::string& stateFolder, std::string_view memberId, KeepKeys keep) {
    // Every copy of the member goes, under an earlier folder name too.
    const MemberFolder folder = FindMemberFolder(stateFolder + "/offline", memberId);
    bool removed = keep == KeepKeys::Yes ? RemoveAllBut(folder.path, IsKeyName) : RemoveFolder(folder.path);
    for (const std::string& left : folder.leftBehind)
        removed = RemoveFolder(left) && removed;
    return removed;
}

SealedCopy::Opening SealedCopy::Open(const std::string& stateFolder, std::string_view memberId,
                                     std::string_view password, IfMissing ifMissing, KeyCost cost) {
    if (sodium_init() < 0)
        return {CopyStatus::Failed, nullptr, "libsodium cannot start"};
    const std::string folder = SealedCopyFolder(stateFolder, memberId);
    return OpenAt(folder, folder + "/" + std::string(kHeaderName), password, ifMissing, cost);
}

// After this, Open with IfMissing::Create finds no header and makes a new copy key. The name ends
// in the time in seconds, such as header.earlier-1700000000. Having no header to set aside is
// success.
bool SealedCopy::SetAsideKey(const std::string& stateFolder, std::string_view memberId) {
    const std::string folder = SealedCopyFolder(stateFolder, memberId);
    const std::string aside = folder + "/" + std::string(kEarlierHeaderPrefix) + std::to_string(std::time(nullptr));
    return ::rename((folder + "/" + std::string(kHeaderName)).c_str(), aside.c_str()) == 0 || errno == ENOENT;
}

std::vector<std::shared_ptr<const DraftSeal>>
SealedCopy::EarlierDraftSeals(const std::string& stateFolder, std::string_view memberId, std::string_view password) {
    std::vector<std::shared_ptr<const DraftSeal>> seals;
    if (sodium_init() < 0)
        return seals;
    const std::string folder = SealedCopyFolder(stateFolder, memberId);
    for (const std::string& name : EarlierHeaderNames(folder)) {
        // With IfMissing::Fail an earlier header is only read: OpenAt neither creates one nor
        // rewrites it under another cost, so the cost given here has no effect. Headers this
        // password does not open are passed over, at the price of one password hash each.
        Opening opening = OpenAt(folder, folder + "/" + name, password, IfMissing::Fail, KeyCost::Interactive);
        if (opening.copy)
            seals.push_back(opening.copy->DraftSealer());
    }
    return seals;
}

std::vector<std::string> SealedCopy::EarlierHeaderNames(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (std::string_view(entry->d_name).starts_with(kEarlierHeaderPrefix))
                names.emplace_back(entry->d_name);
        }
        ::closedir(dir);
    }
    return names;
}

std::shared_ptr<const DraftSeal> SealedCopy::DraftSealer() const {
    return DraftSeal::FromKey(m_keys->drafts);
}

// Opens the copy through the header at headerPath, which may be one set aside. The steps go from
// cheap to dear: presence, shape, checksum, limits, and only then the slow hash. The copy is
// handed over on success alone; on every other return it is destroyed here together with its keys.
SealedCopy::Opening SealedCopy::OpenAt(const std::string& folder, const std::string& headerPath,
                                       std::string_view password, IfMissing ifMissing, KeyCost cost) {
    Opening opening;

    SecureBuffer<crypto_kdf_KEYBYTES> copyKey;
    SecureBuffer<crypto_secretbox_KEYBYTES> passwordKey;
    auto* keys = static_cast<Keys*>(sodium_malloc(sizeof(Keys)));
    if (copyKey.data == nullptr || passwordKey.data == nullptr || keys == nullptr) {
        // keys has no owner yet, so it is freed by hand; the two buffers free themselves.
        sodium_free(keys);
        opening.why = "no memory for the key";
        return opening;
    }
    keys = new (keys) Keys;
    // From here on the copy owns keys, and each early return frees them through its destructor.
    std::unique_ptr<SealedCopy> copy(new SealedCopy(folder, keys));
    // Call this only once copyKey holds the copy key. It fills the memory the copy already points
    // to.
    const auto deriveKeys = [&] {
        crypto_kdf_derive_from_key(keys->seal, sizeof keys->seal, kSealKeyId, kKdfContext, copyKey.data);
        crypto_kdf_derive_from_key(keys->names, sizeof keys->names, kNameKeyId, kKdfContext, copyKey.data);
        crypto_kdf_derive_from_key(keys->drafts, sizeof keys->drafts, kDraftKeyId, kKdfContext, copyKey.data);
    };

    std::string header;
    switch (Look(headerPath, opening.why)) {
    case Presence::Unknown:
        return opening;
    case Presence::Absent: {
        if (ifMissing == IfMissing::Fail) {
            opening.status = CopyStatus::NoCopyYet;
            return opening;
        }
        // Files left without their header were sealed under a copy key that is gone: none would read.
        // The headers of earlier passwords stay: drafts may be sealed under them.
        if (!RemoveAllBut(folder, [](std::string_view name) { return name.starts_with(kEarlierHeaderPrefix); })) {
            opening.why = "cannot clear " + folder;
            return opening;
        }
        // The copy key is random and does not come from the password, which only wraps it in the
        // header. That is what lets a later change of hash cost leave the entries alone.
        crypto_kdf_keygen(copyKey.data);
        const std::optional<std::string> made = WrappingHeader(copyKey.data, password, cost);
        if (!made) {
            opening.why = "no memory for the password hash";
            return opening;
        }
        std::string error;
        // The header is stored before the copy is returned. If the write fails there is no copy,
        // so nothing gets sealed under a key that would be lost.
        if (!WriteDraftFile(headerPath, *made, &error)) {
            opening.why = headerPath + ": " + error;
            return opening;
        }
        deriveKeys();
        opening.status = CopyStatus::Created;
        opening.copy = std::move(copy);
        return opening;
    }
    case Presence::Present:
        if (!ReadWholeFile(headerPath, header, opening.why)) {
            opening.why = headerPath + ": " + opening.why;
            return opening;
        }
        break;
    }

    // A file too short to have a version byte gets 0, which is neither version and ends as Damaged
    // just below.
    const char version = header.size() > kHeaderMagic.size() ? header[kHeaderMagic.size()] : '\0';
    if ((version != kCheckedHeader && version != kWrappingHeader) || header.size() != HeaderBytes(version) ||
        !header.starts_with(kHeaderMagic)) {
        opening.status = CopyStatus::Damaged;
        opening.why = headerPath + ": not a whole header";
        return opening;
    }
    // The exact size was checked above, so the subtraction here and the one in HeaderChecksum
    // cannot wrap.
    if (sodium_memcmp(header.data() + header.size() - kChecksumBytes, HeaderChecksum(header).data(), kChecksumBytes) !=
        0) {
        opening.status = CopyStatus::Damaged;
        opening.why = headerPath + ": changed since it was written";
        return opening;
    }
    // A version 1 header does not name its limits; they are the interactive ones.
    HashLimits limits = LimitsOf(KeyCost::Interactive);
    if (version == kWrappingHeader) {
        const std::string_view named = std::string_view(header).substr(kLimitsAt);
        limits.ops = GetLittleEndian(named, 8);
        // Held in 64 bits until the range check has passed, so that narrowing to size_t cannot
        // turn a huge value into an acceptable one.
        const std::uint64_t memory = GetLittleEndian(named.substr(8), 8);
        // The checksum takes no key, so a header changed and summed anew still gets this far. This
        // check is what bounds the time and memory of the hash.
        if (limits.ops < kLeastOps || limits.ops > kMostOps || memory < kLeastMemory || memory > kMostMemory) {
            opening.status = CopyStatus::Damaged;
            opening.why = headerPath + ": asks for a password hash this program does not make";
            return opening;
        }
        limits.memory = static_cast<std::size_t>(memory);
    }
    // A failure here means too little memory and says nothing about the password, so it is not
    // reported as WrongPassword.
    if (crypto_pwhash(passwordKey.data, crypto_secretbox_KEYBYTES, password.data(), password.size(),
                      Data(header) + SaltAt(version), limits.ops, limits.memory, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        opening.why = "no memory for the password hash";
        return opening;
    }

    const unsigned char* nonce = Data(header) + NonceAt(version);
    const unsigned char* box = Data(header) + BoxAt(version);
    bool opens = false;
    if (version == kCheckedHeader) {
        // In version 1 the password's hash is itself the copy key. The subkeys have to be derived
        // before the password is proved, because the check value is sealed with one of them; if it
        // does not open, they go with the copy.
        std::memcpy(copyKey.data, passwordKey.data, crypto_kdf_KEYBYTES);
        deriveKeys();
        std::array<unsigned char, kCheckValue.size()> check{};
        opens = crypto_secretbox_open_easy(check.data(), box, kBoxBytes, nonce, keys->seal) == 0 &&
                sodium_memcmp(check.data(), kCheckValue.data(), check.size()) == 0;
    } else {
        // In version 2 the box authenticates only under the right wrapping key, so opening it both
        // proves the password and yields the copy key.
        opens = crypto_secretbox_open_easy(copyKey.data, box, kBoxBytes, nonce, passwordKey.data) == 0;
        if (opens)
            deriveKeys();
    }
    if (!opens) {
        opening.status = CopyStatus::WrongPassword;
        opening.why = "the password does not open this copy";
        return opening;
    }

    // The service took this password: a copy under a cheaper hash than a new one's gets a header
    // under the new one, in one atomic write. The copy key and every file sealed with it stay.
    const HashLimits wanted = LimitsOf(cost);
    // Limits are only raised. A version 1 copy (2 passes, 64 MiB) opened at Moderate (3 passes,
    // 256 MiB) gets a version 2 header, while a Moderate copy opened at Interactive keeps its own.
    // A failure is only logged, since the header already there still opens the copy.
    if (ifMissing == IfMissing::Create && (limits.ops < wanted.ops || limits.memory < wanted.memory)) {
        // Set beforehand because WrappingHeader gives no reason when it fails.
        std::string error = "no memory for the password hash";
        const std::optional<std::string> resealed = WrappingHeader(copyKey.data, password, cost);
        if (!resealed || !WriteDraftFile(headerPath, *resealed, &error))
            std::fprintf(stderr, "%s stays under the earlier password hash: %s\n", headerPath.c_str(), error.c_str());
    }
    opening.status = CopyStatus::Opened;
    opening.copy = std::move(copy);
    return opening;
}

// Takes ownership of keys, which must come from sodium_malloc.
SealedCopy::SealedCopy(std::string folder, Keys* keys) : m_folder(std::move(folder)), m_keys(keys) {}

SealedCopy::~SealedCopy() {
    sodium_free(m_keys);
}

std::string SealedCopy::ListPath() const {
    return m_folder + "/list.sealed";
}

std::string SealedCopy::MemoPath(std::string_view memoKey) const {
    // A keyed hash: fixed length, only hex digits, and says nothing of the key to whoever lists
    // the folder.
    std::array<unsigned char, 32> hash{};
    // The same memo key gives the same name under the same copy, so storing again replaces the
    // file, and reading or forgetting needs no index. The 32 bytes become 64 hex digits, and the
    // array has one place more for the closing zero.
    crypto_generichash(hash.data(), hash.size(), Data(memoKey), memoKey.size(), m_keys->names, sizeof m_keys->names);
    std::array<char, hash.size() * 2 + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), hash.data(), hash.size());
    return m_folder + "/memo-" + hex.data() + ".sealed";
}

bool SealedCopy::StoreList(std::string_view reply, std::chrono::system_clock::time_point storedAt, std::string* error) {
    return Store(ListPath(), kListKind, {}, reply, storedAt, error);
}

bool SealedCopy::StoreMemo(std::string_view memoKey, std::string_view reply,
                           std::chrono::system_clock::time_point storedAt, std::string* error) {
    return Store(MemoPath(memoKey), kMemoKind, memoKey, reply, storedAt, error);
}

SealedRead SealedCopy::ReadList() const {
    return Read(ListPath(), kListKind, {});
}

SealedRead SealedCopy::ReadMemo(std::string_view memoKey) const {
    return Read(MemoPath(memoKey), kMemoKind, memoKey);
}

bool SealedCopy::ForgetMemo(std::string_view memoKey) {
    return RemoveDraftFile(MemoPath(memoKey));
}

bool SealedCopy::Store(const std::string& path, char kind, std::string_view memoKey, std::string_view content,
                       std::chrono::system_clock::time_point storedAt, std::string* error) const {
    // The length field in the entry has 4 bytes; a longer key would be cut there and never match
    // on reading.
    if (memoKey.size() > UINT32_MAX) {
        if (error != nullptr)
            *error = "memo key too long";
        return false;
    }
    WipedString plain;
    // Room for everything at once: if the string grew while being filled, it would leave plaintext
    // in the freed memory, which WipedString does not wipe.
    plain.bytes.reserve(kPlainPrefix + memoKey.size() + content.size());
    plain.bytes += kind;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(storedAt.time_since_epoch()).count();
    // A time before 1970 is negative; it goes through the unsigned cast and comes back unchanged
    // through the signed one in Read.
    PutLittleEndian(plain.bytes, static_cast<std::uint64_t>(ms), 8);
    PutLittleEndian(plain.bytes, memoKey.size(), 4);
    plain.bytes += memoKey;
    plain.bytes += content;

    std::string file(kFileMagic);
    // A memo with key "42" and 100 bytes of content has 13 + 2 + 100 = 115 plain bytes and makes a
    // file of 28 + 16 + 115 = 159.
    file.resize(kEntryBoxAt + crypto_secretbox_MACBYTES + plain.bytes.size());
    // A fresh nonce for every write, because all entries share one seal key and a nonce must not
    // be used twice with it.
    randombytes_buf(Data(file) + kEntryNonceAt, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(Data(file) + kEntryBoxAt, Data(plain.bytes), plain.bytes.size(), Data(file) + kEntryNonceAt,
                          m_keys->seal);
    return WriteDraftFile(path, file, error);
}

// bytes and storedAt are filled only once the entry has authenticated and proved to be the one
// asked for.
SealedRead SealedCopy::Read(const std::string& path, char kind, std::string_view memoKey) const {
    SealedRead read;
    switch (Look(path, read.why)) {
    case Presence::Absent:
        read.status = ReadStatus::Missing;
        return read;
    case Presence::Unknown:
        read.status = ReadStatus::Failed;
        return read;
    case Presence::Present:
        break;
    }
    std::string file;
    if (!ReadWholeFile(path, file, read.why)) {
        read.status = ReadStatus::Failed;
        read.why = path + ": " + read.why;
        return read;
    }
    // Set ahead for the checks below: each return before the end reports Damaged.
    read.status = ReadStatus::Damaged;
    // The least size is 28 + 16 + 13 = 57 bytes. It keeps the subtraction below from wrapping and
    // makes sure the kind, time and key length are there to read.
    if (file.size() < kEntryBoxAt + crypto_secretbox_MACBYTES + kPlainPrefix || !file.starts_with(kFileMagic)) {
        read.why = path + ": cut short or not a sealed file";
        return read;
    }
    WipedString plain;
    plain.bytes.resize(file.size() - kEntryBoxAt - crypto_secretbox_MACBYTES);
    if (crypto_secretbox_open_easy(Data(plain.bytes), Data(file) + kEntryBoxAt, file.size() - kEntryBoxAt,
                                   Data(file) + kEntryNonceAt, m_keys->seal) != 0) {
        read.why = path + ": does not authenticate";
        return read;
    }
    const std::string_view view = plain.bytes;
    const std::uint64_t keySize = GetLittleEndian(view.substr(9), 4);
    // All entries are sealed with the same key, so a file moved to another entry's name still
    // authenticates; the kind and memo key inside show the swap. The size is compared before the
    // key is cut out, so substr stays within the text.
    if (view[0] != kind || keySize != memoKey.size() || view.size() < kPlainPrefix + keySize ||
        view.substr(kPlainPrefix, keySize) != memoKey) {
        read.why = path + ": holds another entry";
        return read;
    }
    // The time starts at byte 1, after the kind; the key length read above starts at byte 9.
    const auto ms = static_cast<std::int64_t>(GetLittleEndian(view.substr(1), 8));
    read.storedAt = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::milliseconds(ms)));
    read.bytes.assign(view.substr(kPlainPrefix + keySize));
    read.status = ReadStatus::Read;
    read.why.clear();
    return read;
}

} // namespace tuvo
