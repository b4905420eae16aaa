// The request checks every entry point makes before any work, in their order.
#include "TestHost.h"

using namespace testhost;

namespace {

class EntryPoints : public LeakCheckedTest {
   protected:
    // The counts are reset last, after the base class and the fixture's members are set up, so
    // opens() reports only what the test itself caused.
    void SetUp() override {
        LeakCheckedTest::SetUp();
        kernelResetCallCounts();
    }
    uint64_t opens() { return kernelCallCount(KERNEL_OP_OPEN); }
    TempDir dir;
};

// Shared by all the counting callbacks, which are plain functions and cannot reach the fixture.
// SetUp does not reset it; the save test does so itself.
int callbackCalls = 0;

// The tests expect none of these callbacks to run, so their arguments are ignored and a call shows
// only in the count. Loading is given countingRow, saving the other four.
ResultCode countingPrepare(BitmapDescriptor*, BitmapDescriptor**, int32_t, uint32_t*, uint8_t**, int32_t,
                           uint64_t, uint64_t, uint8_t**) {
    ++callbackCalls;
    return 0;
}
ResultCode countingRelease(BitmapDescriptor*, BitmapDescriptor**, uint32_t*, uint8_t**, uint8_t**) {
    ++callbackCalls;
    return 1;
}
ResultCode countingDescribe(const PcxPathChar*, FileInfo*, int32_t, int32_t, uint64_t) {
    ++callbackCalls;
    return 1;
}
ResultCode countingGetRow(BitmapDescriptor*, BitmapDescriptor*, uint8_t*, int32_t, int32_t, uint32_t,
                          uint64_t, uint64_t, uint8_t*) {
    ++callbackCalls;
    return 1;
}
ResultCode countingRow(uint64_t, BitmapDescriptor*, uint8_t*, uint32_t, int32_t, int32_t, uint64_t) {
    ++callbackCalls;
    return 1;
}

}  // namespace

TEST_F(EntryPoints, NullRequestsAreRefused) {
    EXPECT_EQ(fltLoad(nullptr), RESULT_NULL_ARGUMENT);
    EXPECT_EQ(fltInfo(nullptr), RESULT_NULL_ARGUMENT);
    EXPECT_EQ(fltSave(nullptr), RESULT_NULL_ARGUMENT);
    EXPECT_EQ(fltDeletePage(nullptr), RESULT_NULL_ARGUMENT);
    EXPECT_EQ(opens(), 0u);
}

TEST_F(EntryPoints, LoadChecksTheDepthBeforeTheFileName) {
    BitmapDescriptor bitmap{};
    FileOptions options{};
    LoadRequest request{};
    // The request points at the bitmap, so the depths set in the loops below reach fltLoad without
    // filling the request in again.
    request.bitmap = &bitmap;
    request.options = &options;
    request.rowCallback = countingRow;
    std::string missing = dir.path("missing.pcx");
    // Each bad depth is tried without a name and then with the name of a file that isn't there.
    // Both would fail later for another reason, so getting the depth error both times shows that
    // the depth is checked first.
    for (int32_t depth : {0, 3, 12, 48, -1}) {
        SCOPED_TRACE(depth);
        bitmap.bitsPerPixel = depth;
        request.fileName = nullptr;
        EXPECT_EQ(fltLoad(&request), RESULT_BAD_BITS_PER_PIXEL);
        request.fileName = hostPath(missing);
        EXPECT_EQ(fltLoad(&request), RESULT_BAD_BITS_PER_PIXEL);
    }
    EXPECT_EQ(opens(), 0u) << "a refused depth opens nothing";
    // With a good depth the same two requests get past that check and fail on the name and then on
    // the open. Opens are no longer counted, since the second request has to try one.
    for (int32_t depth : {1, 2, 4, 8, 16, 24, 32}) {
        SCOPED_TRACE(depth);
        bitmap.bitsPerPixel = depth;
        request.fileName = nullptr;
        EXPECT_EQ(fltLoad(&request), RESULT_NULL_ARGUMENT);
        request.fileName = hostPath(missing);
        EXPECT_EQ(fltLoad(&request), RESULT_OPEN_FAILED);
    }
    EXPECT_EQ(callbackCalls, 0);
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(EntryPoints, SaveChecksTheTargetDepthFirst) {
    callbackCalls = 0;
    BitmapDescriptor bitmap{};
    FileOptions options{};
    std::string file = dir.path("out.pcx");
    SaveRequest request{};
    request.fileName = hostPath(file);
    request.bitmap = &bitmap;
    request.options = &options;
    request.describeFile = countingDescribe;
    request.prepareBitmap = countingPrepare;
    request.releaseBitmap = countingRelease;
    request.getRow = countingGetRow;
    // Depths 2, 16 and 32 are accepted when loading but refused as a save's target. The refusal
    // comes before prepareBitmap, so releaseBitmap must not be called either.
    for (int32_t target : {0, 2, 3, 16, 32, -1}) {
        request.targetBitsPerPixel = target;
        EXPECT_EQ(fltSave(&request), RESULT_BAD_BITS_PER_PIXEL) << target;
    }
    EXPECT_EQ(callbackCalls, 0);
    EXPECT_EQ(opens(), 0u);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(EntryPoints, DeletePageChecksItsNameAndFile) {
    DeletePageRequest request{};
    request.pageNumber = 1;
    // The request is there but its name is still null, which has its own result, unlike the null
    // request above. The opens are checked before the next call, which does try to open a file.
    EXPECT_EQ(fltDeletePage(&request), RESULT_NO_FILE_NAME);
    EXPECT_EQ(opens(), 0u);
    std::string missing = dir.path("missing.dcx");
    request.fileName = hostPath(missing);
    EXPECT_EQ(fltDeletePage(&request), RESULT_OPEN_FAILED);
    EXPECT_FALSE(std::filesystem::exists(missing)) << "a page deletion never creates a file";
}
