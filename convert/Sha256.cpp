// SHA-256 by the system's maintained implementation: nettle, or BCrypt on Windows.
#include "Sha256.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// bcrypt.h takes its types from windows.h.
#include <bcrypt.h>
#else
#include <nettle/sha2.h>
#endif

#include "FileOpen.h"
#include "FileReason.h"
#include "HostError.h"
#include "ResultCodes.h"

namespace pcxhost {

namespace {

// Turns bytes into a SHA-256 digest written as text, over whichever system library the build has.
// The constructor prepares the library's hash state, update feeds it in as many pieces as the
// caller likes, and one closing call to hex takes the digest out. digestFile runs that sequence
// over a whole file and counts the bytes in the same loop, so size and digest come from one read.
constexpr size_t DIGEST_BYTES = 32;

// High half of each byte first: 0x3C gives "3c", so 32 bytes give 64 digits.
std::string hexOf(const uint8_t* digest) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < DIGEST_BYTES; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}

}  // namespace

#ifdef _WIN32

struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // The hash goes before the provider it was created from; the null checks cover a constructor
    // that failed half way.
    ~State() {
        if (hash != nullptr) BCryptDestroyHash(hash);
        if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (!BCRYPT_SUCCESS(
            BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
        !BCRYPT_SUCCESS(BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0)))
        throw std::runtime_error("the system's SHA-256 (BCrypt) is not available");
}

// Defined here because unique_ptr needs the complete State to delete it.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t bytes) {
    // BCryptHashData takes at most 2^32 - 1 bytes a call.
    const auto* at = static_cast<const UCHAR*>(data);
    while (bytes > 0) {
        // Pieces of at most 1 GiB fit a ULONG: 2.5 GiB goes in as 1, 1 and 0.5.
        const ULONG part = bytes > 0x40000000u ? 0x40000000u : ULONG(bytes);
        if (!BCRYPT_SUCCESS(BCryptHashData(state_->hash, const_cast<UCHAR*>(at), part, 0)))
            throw std::runtime_error("the system's SHA-256 (BCrypt) failed");
        at += part;
        bytes -= part;
    }
}

std::string Sha256::hex() {
    uint8_t digest[DIGEST_BYTES];
    if (!BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, digest, ULONG(DIGEST_BYTES), 0)))
        throw std::runtime_error("the system's SHA-256 (BCrypt) failed");
    return hexOf(digest);
}

#else

struct Sha256::State {
    sha256_ctx context;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { sha256_init(&state_->context); }

Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t bytes) {
    sha256_update(&state_->context, bytes, static_cast<const uint8_t*>(data));
}

std::string Sha256::hex() {
    static_assert(SHA256_DIGEST_SIZE == DIGEST_BYTES);
    uint8_t digest[DIGEST_BYTES];
    sha256_digest(&state_->context, DIGEST_BYTES, digest);
    return hexOf(digest);
}

#endif

FileDigest digestFile(const std::filesystem::path& file) {
    std::FILE* in = openFile(file, "rb");
    if (in == nullptr)
        throw HostError(HOST_FILE_FAILED, file, 0,
                        "cannot read the file written back: " + systemReason(errno) + ".");
    Sha256 hash;
    FileDigest digest;
    // One block per thread, so files digested at once don't overwrite each other's data.
    static thread_local char block[1 << 16];
    size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, in)) > 0) {
        hash.update(block, got);
        digest.bytes += got;
    }
    // fread returns 0 both at the end and on an error; ferror tells them apart and must be asked
    // before the stream is closed.
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed) throw HostError(HOST_FILE_FAILED, file, 0, "cannot read the file written back.");
    digest.sha256 = hash.hex();
    return digest;
}

}  // namespace pcxhost
