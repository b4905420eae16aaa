// SHA-256 of the files a conversion writes, for the record of what it wrote:
// through nettle on Linux, through Windows' own BCrypt in the Windows build.
#ifndef PCXHOST_SHA256_H
#define PCXHOST_SHA256_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace pcxhost {

class Sha256 {
   public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, size_t bytes);
    // The digest of everything given so far as 64 lowercase hexadecimal
    // digits; the hash is then spent.
    std::string hex();

   private:
    struct State;
    std::unique_ptr<State> state_;
};

// A file's size and the SHA-256 of its bytes.
struct FileDigest {
    uint64_t bytes = 0;
    std::string sha256;
};
// Reads the file once; HostError (HOST_FILE_FAILED) when it cannot be read.
FileDigest digestFile(const std::filesystem::path& file);

}  // namespace pcxhost

#endif  // PCXHOST_SHA256_H
