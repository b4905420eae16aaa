// The SHA-256 of the files a conversion records, through the system's own
// implementation (nettle; BCrypt in the Windows build, which this runs under
// Wine): the digests of FIPS 180-2's examples, given whole and in pieces of
// every size, and of a file read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "HostError.h"
#include "ResultCodes.h"
#include "Sha256.h"
#include "TestHost.h"

namespace {

struct Vector {
    std::string message;
    const char* digest;
};

const std::vector<Vector>& vectors() {
    static const std::vector<Vector> table = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    return table;
}

TEST(Sha256, GivesTheDigestsOfTheStandardsExamples) {
    for (const Vector& v : vectors()) {
        pcxhost::Sha256 whole;
        whole.update(v.message.data(), v.message.size());
        EXPECT_EQ(whole.hex(), v.digest) << v.message.size() << " bytes";
        // In pieces of 1, 63, 64, 65, ... bytes: the blocks join up.
        for (size_t piece : {size_t(1), size_t(63), size_t(64), size_t(65), size_t(4099)}) {
            if (v.message.size() > 100000 && piece < 63) continue;
            pcxhost::Sha256 pieces;
            for (size_t at = 0; at < v.message.size(); at += piece)
                pieces.update(v.message.data() + at, std::min(piece, v.message.size() - at));
            EXPECT_EQ(pieces.hex(), v.digest) << v.message.size() << " bytes in pieces of " << piece;
        }
    }
}

TEST(Sha256, DigestsAFileAsWritten) {
    testhost::TempDir dir;
    for (const Vector& v : vectors()) {
        const std::string file = dir.path("file");
        testhost::writeFile(file, testhost::Bytes(v.message.begin(), v.message.end()));
        const pcxhost::FileDigest digest = pcxhost::digestFile(file);
        EXPECT_EQ(digest.bytes, v.message.size());
        EXPECT_EQ(digest.sha256, v.digest);
    }
    try {
        pcxhost::digestFile(dir.path("none"));
        ADD_FAILURE() << "a missing file was digested";
    } catch (const pcxhost::HostError& error) {
        EXPECT_EQ(error.code(), pcxhost::HOST_FILE_FAILED);
    }
}

}  // namespace
