// A picture's pixels (PixelBuffer): used as the std::vector<uint8_t> they
// were (bytes added are zero or the value asked, room kept, copies equal),
// and given up and taken over as one block of memory; and how a format
// module's table hands a page's pixels over (taken over by the picture
// library's own block, copied and freed for any other) or lends them for a
// call (never freed by the borrower).
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "Picture.h"
#if !defined(_WIN32)
#include "FormatModules.h"
#endif

namespace {

using pcxhost::Picture;
using pcxhost::PixelBuffer;
using pcxhost::PixelKind;
using Bytes = std::vector<uint8_t>;

// Copies size() bytes through begin() and end(), so comparisons made with it never see spare room
// behind the pixels.
Bytes bytesOf(const PixelBuffer& pixels) { return Bytes(pixels.begin(), pixels.end()); }

TEST(PicturePixels, GrowAsAVectorDoes) {
    PixelBuffer pixels;
    EXPECT_TRUE(pixels.empty());
    EXPECT_EQ(pixels.data(), nullptr);
    pixels.resize(3);
    EXPECT_EQ(bytesOf(pixels), (Bytes{0, 0, 0}));
    pixels[1] = 7;
    // The fill value goes to the added bytes only: 0, 7, 0 stay and positions 3 and 4 become 9.
    pixels.resize(5, 9);
    EXPECT_EQ(bytesOf(pixels), (Bytes{0, 7, 0, 9, 9}));
    pixels.push_back(4);
    EXPECT_EQ(pixels.back(), 4);
    EXPECT_EQ(pixels.size(), 6u);

    // Shrinking keeps the room, growing within it keeps the block; bytes
    // that come back are set again, never left from before.
    const uint8_t* block = pixels.data();
    const size_t room = pixels.capacity();
    pixels.resize(1);
    EXPECT_EQ(pixels.capacity(), room);
    // The block held 0, 7, 0, 9 before the shrink to one byte, so a resize that only moved the
    // size would bring the 7 and the 9 back.
    pixels.resize(4);
    EXPECT_EQ(pixels.data(), block);
    EXPECT_EQ(bytesOf(pixels), (Bytes{0, 0, 0, 0}));
    pixels.clear();
    EXPECT_TRUE(pixels.empty());
    // The whole block has to go here, whereas std::vector may treat this call as a mere request.
    pixels.shrink_to_fit();
    EXPECT_EQ(pixels.capacity(), 0u);

    pixels.assign(4, 0xAB);
    EXPECT_EQ(bytesOf(pixels), (Bytes{0xAB, 0xAB, 0xAB, 0xAB}));
    pixels.assign(2, 0);
    EXPECT_EQ(bytesOf(pixels), (Bytes{0, 0}));
    const Bytes from{1, 2, 3, 4, 5, 6, 7, 8, 9};
    pixels.assign(from.begin(), from.end());
    EXPECT_EQ(pixels, from);
    pixels = {5, 6};
    EXPECT_EQ(pixels, (Bytes{5, 6}));
    pixels.assign(0, 0);
    EXPECT_TRUE(pixels.empty());
}

TEST(PicturePixels, CopiesAreEqualAndMovesTakeTheBlock) {
    PixelBuffer pixels(Bytes{1, 2, 3});
    PixelBuffer copy = pixels;
    EXPECT_EQ(copy, pixels);
    // With a shared block the write to copy[0] below would change pixels too.
    EXPECT_NE(copy.data(), pixels.data());
    copy[0] = 9;
    EXPECT_FALSE(copy == pixels);
    // The shorter buffer is a prefix of the longer one, so equality has to compare sizes as well
    // as bytes.
    EXPECT_FALSE(PixelBuffer(Bytes{1, 2}) == pixels);
    EXPECT_EQ(PixelBuffer(), PixelBuffer());

    const uint8_t* block = pixels.data();
    PixelBuffer moved = std::move(pixels);
    EXPECT_EQ(moved.data(), block);
    // Reading a buffer after the move is meant: it has to be empty, not just in some valid state.
    EXPECT_TRUE(pixels.empty());
    copy = std::move(moved);
    EXPECT_EQ(copy.data(), block);
    EXPECT_EQ(copy, (Bytes{1, 2, 3}));
    const Bytes asVector = copy;
    EXPECT_EQ(asVector, (Bytes{1, 2, 3}));
}

TEST(PicturePixels, TheBlockIsGivenUpAndTakenOver) {
    PixelBuffer pixels(Bytes{4, 5, 6});
    // From here until adopt() the raw pointer is the only hold on the block, and the caller has to
    // keep its length, 3, as well.
    uint8_t* block = pixels.release();
    EXPECT_TRUE(pixels.empty());
    EXPECT_EQ(pixels.capacity(), 0u);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[2], 6);

    PixelBuffer taker(Bytes{1});
    taker.adopt(block, 3);  // frees what it held
    EXPECT_EQ(taker.data(), block);
    EXPECT_EQ(taker, (Bytes{4, 5, 6}));
    // Growing may move the block, so the checks after this go through taker and no longer through
    // block.
    taker.resize(1000, 1);  // grows the block taken as its own
    EXPECT_EQ(taker[2], 6);
    EXPECT_EQ(taker[999], 1);
    // A null block makes the buffer empty whatever length comes with it, so the 5 must not become
    // its size.
    taker.adopt(nullptr, 5);
    EXPECT_TRUE(taker.empty());
    EXPECT_EQ(PixelBuffer().release(), nullptr);
}

TEST(PicturePixels, RowsGrownAreZero) {
    Picture picture;
    picture.width = 3;
    picture.height = 4;
    picture.kind = PixelKind::Grey;
    picture.growRows(1);
    picture.row(0)[2] = 8;
    // The argument is the total number of rows, not the number to add: 1 and then 3 give 3 rows of
    // 3 bytes, and the 8 in row 0 survives.
    picture.growRows(3);
    EXPECT_EQ(bytesOf(picture.pixels), (Bytes{0, 0, 8, 0, 0, 0, 0, 0, 0}));
    // Growth stops at the picture's height: 10 rows are asked for, but 4 rows of 3 bytes make 12.
    picture.growRows(10);
    EXPECT_EQ(picture.pixels.size(), 12u);
    // Unlike growRows(), this clears the rows already there, so the 8 is gone.
    picture.allocate();
    EXPECT_EQ(bytesOf(picture.pixels), Bytes(12, 0));
}

#if !defined(_WIN32)
int foreignFrees = 0;
void freeForeign(void* pixels) {
    ++foreignFrees;
    std::free(pixels);
}

// A 2 x 2 page with one palette index per byte; its two resolutions differ, so swapped axes would
// show.
Picture page() {
    Picture picture;
    picture.width = 2;
    picture.height = 2;
    picture.kind = PixelKind::Indexed;
    picture.sourceDepth = 1;
    picture.xDpi = 200;
    picture.yDpi = 100;
    picture.pixels = {0, 1, 1, 0};
    picture.palette = {pcxhost::Rgb{0, 0, 0}, pcxhost::Rgb{255, 255, 255}};
    return picture;
}

TEST(PicturePixels, APageHandedOverIsTakenOverWithoutACopy) {
    Picture read = page();
    // Noted before handOver() empties the picture, to prove later that the same block arrived.
    const uint8_t* block = read.pixels.data();
    const PcxModulePicture view = pcxhost::detail::handOver(read);
    EXPECT_TRUE(read.pixels.empty());
    EXPECT_EQ(view.freePixels, &pcxPictureFreePixels);
    Picture taken;
    pcxhost::detail::takePicture(taken, view);
    EXPECT_EQ(taken.pixels.data(), block);
    EXPECT_EQ(taken.pixels, (Bytes{0, 1, 1, 0}));
    EXPECT_EQ(taken.palette, page().palette);
    EXPECT_EQ(taken.kind, PixelKind::Indexed);
    EXPECT_EQ(taken.sourceDepth, 1);
    EXPECT_EQ(taken.width, 2);
    EXPECT_EQ(taken.yDpi, 100);
}

TEST(PicturePixels, PixelsOfAnotherAllocationAreCopiedAndFreedOnce) {
    const Picture source = page();
    // The view starts as a loan; setting both pixels and freePixels below turns it into one that
    // owns a malloc block.
    PcxModulePicture view = pcxhost::detail::viewOf(source);
    auto* foreign = static_cast<uint8_t*>(std::malloc(4));
    std::copy(source.pixels.begin(), source.pixels.end(), foreign);
    view.pixels = foreign;
    view.freePixels = &freeForeign;
    foreignFrees = 0;
    Picture taken;
    pcxhost::detail::takePicture(taken, view);
    EXPECT_EQ(foreignFrees, 1);
    EXPECT_EQ(taken.pixels, source.pixels);
    EXPECT_EQ(taken.palette, source.palette);
}

TEST(PicturePixels, APageLentIsTheCallersStill) {
    const Picture source = page();
    const PcxModulePicture view = pcxhost::detail::viewOf(source);
    // A null freePixels is what marks the pixels as lent rather than handed over.
    EXPECT_EQ(view.freePixels, nullptr);
    {
        // The inner scope ends the loan before source is looked at again; until then both pictures
        // point at one block, which only source may free.
        const pcxhost::detail::LentPicture lent(view);
        EXPECT_EQ(lent.picture().pixels.data(), source.pixels.data());
        EXPECT_EQ(lent.picture().palette, source.palette);
        EXPECT_EQ(lent.picture().xDpi, 200);
    }
    EXPECT_EQ(source.pixels, (Bytes{0, 1, 1, 0}));  // given back, not freed
}
#endif

}  // namespace
