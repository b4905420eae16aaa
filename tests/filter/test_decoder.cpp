// Run-length decoding of plane lines through the read buffer: runs carried
// across lines, the end of the data, refill sizes and small buffers.
#include <cstring>
#include <random>

#include "Decoder.h"
#include "LoadHelpers.h"
#include "ReferenceDecoder.h"
#include "TestHost.h"

using namespace testhost;
using loadhelpers::KernelFile;

namespace {

// Tests pcxDecodeLine, which fills one line per call from a file read through a caller's buffer,
// with PcxDecoderState carrying owed repeats and the buffer position between calls.
// pcxStartDecoder must set up the state before the first line. A table of small streams fixes the
// exact results, single tests pin how reads are sized and how the data ends, and two random tests
// compare the decoder with a byte-at-a-time reference. Lines are mostly prefilled with a marker
// value, so that both missing clears and writes past the end show.
class Decoder : public LeakCheckedTest {};

struct Line {
    // As long as the requested line, including the zeros that follow the decoded bytes when the
    // data runs out.
    Bytes bytes;       // what the line holds after the call
    int32_t produced;  // what the call returned
};

// `lengths` and `lines` run in parallel: runCase takes its number of calls from `lengths` and
// looks up `lines` by the same index, so each length needs its expected line.
struct DecodeCase {
    const char* name;
    Bytes stream;
    std::vector<int32_t> lengths;  // one decode call per length
    std::vector<Line> lines;
};

// A byte of C0 or above is a count byte: its low six bits give the run length and the next byte
// the value. In the first case C2 07 means two 07s; the first one-byte line takes one and leaves
// one owed, the second takes that, and the third finds no data, so it returns 0 and is cleared. In
// the fourth case C3 is the last byte, so no value follows and C3 itself is repeated three times
// in the second line.
const DecodeCase DECODE_CASES[] = {
    {"owed repeat comes first in the next line", {0xC2, 0x07}, {1, 1, 1}, {{{7}, 1}, {{7}, 1}, {{0}, 0}}},
    {"run continues across three lines",
     {0xC5, 0x09, 0x01},
     {2, 2, 2},
     {{{9, 9}, 2}, {{9, 9}, 2}, {{9, 1}, 2}}},
    {"count byte C0 takes its value and stores nothing", {0xC0, 0x55, 0x01}, {1}, {{{1}, 1}}},
    {"data ends after a count byte: the count byte is owed",
     {0x01, 0xC3},
     {4, 4, 4},
     {{{1, 0, 0, 0}, 1}, {{0xC3, 0xC3, 0xC3, 0}, 3}, {{0, 0, 0, 0}, 0}}},
    {"data ends inside a run", {0xC5, 0x09}, {3, 3, 3}, {{{9, 9, 9}, 3}, {{9, 9, 0}, 2}, {{0, 0, 0}, 0}}},
    {"values of C0 and above are stored through runs of one",
     {0xC1, 0xC8, 0x05, 0xC1, 0xFF},
     {3},
     {{{0xC8, 0x05, 0xFF}, 3}}},
    {"a run of 63 fills a line exactly", {0xFF, 0x0A, 0x0B}, {63, 1}, {{Bytes(63, 0x0A), 63}, {{0x0B}, 1}}},
    {"plain bytes run on into the next line",
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
     {4, 4, 4},
     {{{1, 2, 3, 4}, 4}, {{5, 6, 7, 8}, 4}, {{9, 10, 11, 0}, 3}}},
    {"empty data leaves every line cleared", {}, {3, 2}, {{{0, 0, 0}, 0}, {{0, 0}, 0}}},
    {"stretch of plain bytes interrupted by runs",
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xC3, 0x77, 10, 11, 12, 13, 14, 15, 16, 17, 18, 0xC2, 0xC0},
     {23},
     {{{1, 2, 3, 4, 5, 6, 7, 8, 9, 0x77, 0x77, 0x77, 10, 11, 12, 13, 14, 15, 16, 17, 18, 0xC0, 0xC0}, 23}}},
};

// Decodes the case's lines through a read buffer of bufferSize bytes.
void runCase(const DecodeCase& c, uint32_t bufferSize) {
    KernelFile file(c.stream);
    Bytes buffer(bufferSize + 1);
    PcxDecoderState state;
    pcxStartDecoder(&state, buffer.data(), bufferSize);
    // One state serves all the lines; that is what carries a run from one line into the next.
    for (size_t i = 0; i < c.lengths.size(); ++i) {
        // Four bytes beyond the line hold EE to reveal an overrun. The line itself starts as EE
        // too, so a zero found in it was written by the decoder.
        Bytes line(size_t(c.lengths[i]) + 4, 0xEE);
        int32_t produced = pcxDecodeLine(line.data(), file.handle(), c.lengths[i], &state);
        EXPECT_EQ(produced, c.lines[i].produced) << "line " << i;
        EXPECT_EQ(Bytes(line.begin(), line.begin() + c.lengths[i]), c.lines[i].bytes) << "line " << i;
        EXPECT_EQ(Bytes(line.end() - 4, line.end()), Bytes(4, 0xEE)) << "written beyond line " << i;
    }
}

}  // namespace

TEST_F(Decoder, DecodesEveryCaseThroughAnyBufferSize) {
    for (const auto& c : DECODE_CASES) {
        // A buffer of 1 puts every count byte and its value in separate reads, the small odd sizes
        // split them at changing places, and 4096 holds each whole stream.
        for (uint32_t bufferSize : {1u, 2u, 3u, 5u, 4096u}) {
            SCOPED_TRACE(std::string(c.name) + ", read buffer " + std::to_string(bufferSize));
            runCase(c, bufferSize);
        }
    }
}

// `fill` starts as the buffer size and afterwards holds what the last read delivered, which is
// also what the next read asks for. A fill of 0 thus marks the end for good.
TEST_F(Decoder, FirstReadAsksForTheWholeBufferThenForWhatTheLastReadDelivered) {
    // Ten plain bytes through a 4-byte buffer: reads of 4, 4 and 2 bytes, then
    // one asking for 2 that gets nothing.
    KernelFile file({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    uint8_t buffer[4];
    PcxDecoderState state;
    pcxStartDecoder(&state, buffer, 4);
    EXPECT_EQ(state.fill, 4u);
    EXPECT_EQ(state.pending, 0);
    // Reset after the file and state are set up, so that only reads made by decoding are counted.
    kernelResetCallCounts();
    uint8_t line[12];
    EXPECT_EQ(pcxDecodeLine(line, file.handle(), 12, &state), 10);
    EXPECT_EQ(kernelCallCount(KERNEL_OP_READ), 4u);
    EXPECT_EQ(state.fill, 0u) << "the data has ended";
    // Once the data has ended, each further line asks for 0 bytes and stays cleared.
    EXPECT_EQ(pcxDecodeLine(line, file.handle(), 3, &state), 0);
    EXPECT_EQ(kernelCallCount(KERNEL_OP_READ), 5u);
}

// A short read is not taken as the end of the data, but its size becomes the size of later reads:
// 16 bytes need four reads of 4 instead of two of 8. The line is then full, so no further read
// follows.
TEST_F(Decoder, AShortReadShrinksEveryLaterRead) {
    Bytes data(16);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i + 1);
    KernelFile file(data);
    uint8_t buffer[8];
    PcxDecoderState state;
    pcxStartDecoder(&state, buffer, 8);
    kernelResetCallCounts();
    kernelArmFault(KERNEL_OP_READ, 1, KERNEL_FAULT_SHORT);  // the first read delivers 4 of 8
    uint8_t line[16];
    EXPECT_EQ(pcxDecodeLine(line, file.handle(), 16, &state), 16);
    EXPECT_EQ(Bytes(line, line + 16), data);
    EXPECT_EQ(kernelCallCount(KERNEL_OP_READ), 4u) << "reads of 4 (short), then 4, 4 and 4";
    EXPECT_EQ(state.fill, 4u);
}

// The first read delivers 1 to 4 and the second fails, so the line keeps those four bytes and is
// cleared beyond them. Bytes 5 to 10 are still in the file, but with `fill` at 0 they are not
// asked for again.
TEST_F(Decoder, AFailedReadEndsTheData) {
    KernelFile file({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    uint8_t buffer[4];
    PcxDecoderState state;
    pcxStartDecoder(&state, buffer, 4);
    kernelArmFault(KERNEL_OP_READ, 2, KERNEL_FAULT_FAIL);
    uint8_t line[8];
    EXPECT_EQ(pcxDecodeLine(line, file.handle(), 8, &state), 4);
    EXPECT_EQ(Bytes(line, line + 8), (Bytes{1, 2, 3, 4, 0, 0, 0, 0}));
    EXPECT_EQ(state.fill, 0u);
    EXPECT_EQ(pcxDecodeLine(line, file.handle(), 4, &state), 0) << "nothing more after a failed read";
    EXPECT_EQ(Bytes(line, line + 4), Bytes(4, 0));
}

TEST_F(Decoder, AZeroByteReadBufferDecodesNothing) {
    KernelFile file({1, 2, 3});
    // The byte is there only to be noticed: with a size of 0 the decoder must not take 5A from the
    // buffer.
    uint8_t buffer[1] = {0x5A};
    PcxDecoderState state;
    pcxStartDecoder(&state, buffer, 0);
    uint8_t line[3] = {9, 9, 9};
    EXPECT_EQ(pcxDecodeLine(line, file.handle(), 3, &state), 0);
    EXPECT_EQ(Bytes(line, line + 3), Bytes(3, 0));
}

TEST_F(Decoder, ABufferSizeNearTwoToThe32DoesNotWrapIntoTheBuffer) {
    // Start position size + 1 must stay beyond the fill: the first byte comes
    // from a read, not from whatever the buffer held. The file is far smaller
    // than the real buffer, so the read fills only what it delivers.
    Bytes data = {0x11, 0x22, 0xC3, 0x33, 0x44};
    KernelFile file(data);
    // C5 is a count byte for a run of five. In 32 bits FFFFFFFF + 1 would wrap to 0, and decoding
    // would then start with this old content instead of 11.
    Bytes buffer(4096, 0xC5);
    PcxDecoderState state;
    pcxStartDecoder(&state, buffer.data(), 0xFFFFFFFFu);
    kernelResetCallCounts();
    uint8_t line[6];
    EXPECT_EQ(pcxDecodeLine(line, file.handle(), 6, &state), 6);
    EXPECT_EQ(Bytes(line, line + 6), (Bytes{0x11, 0x22, 0x33, 0x33, 0x33, 0x44}));
    // The single read delivers all five bytes, and they decode to exactly six, so the line fills
    // without asking again.
    EXPECT_EQ(kernelCallCount(KERNEL_OP_READ), 1u);
}

// Such a call must leave the state alone as well as the line. The owed 07 has to survive all three
// calls, which the two-byte line at the end proves by starting with it.
TEST_F(Decoder, ALengthOfZeroOrBelowTouchesNothing) {
    KernelFile file({0xC2, 0x07, 0x01});
    uint8_t buffer[4];
    PcxDecoderState state;
    pcxStartDecoder(&state, buffer, 4);
    uint8_t line[1] = {0xEE};
    ASSERT_EQ(pcxDecodeLine(line, file.handle(), 1, &state), 1);  // leaves one 07 owed
    line[0] = 0xEE;
    kernelResetCallCounts();
    for (int32_t length : {0, -1, -32768}) {
        EXPECT_EQ(pcxDecodeLine(line, file.handle(), length, &state), 0);
        EXPECT_EQ(line[0], 0xEE);
    }
    EXPECT_EQ(kernelCallCount(KERNEL_OP_READ), 0u);
    EXPECT_EQ(state.pending, 1);
    uint8_t two[2];
    EXPECT_EQ(pcxDecodeLine(two, file.handle(), 2, &state), 2);
    EXPECT_EQ(Bytes(two, two + 2), (Bytes{0x07, 0x01}));
}

TEST_F(Decoder, MatchesTheByteAtATimeDecoderOnRandomStreams) {
    // Streams with long plain stretches, runs of every length (C0 included),
    // count bytes at the very end, and line lengths that cut runs anywhere.
    std::mt19937 random(20240601);
    for (int trial = 0; trial < 200; ++trial) {
        Bytes stream;
        size_t units = random() % 400;
        for (size_t u = 0; u < units; ++u) {
            switch (random() % 4) {
                case 0:
                    // Run lengths go from 0 to 63, and the value may itself be C0 or above.
                    stream.push_back(uint8_t(0xC0 | (random() % 64)));
                    stream.push_back(uint8_t(random()));
                    break;
                case 1:
                    for (size_t k = random() % 40; k > 0; --k) stream.push_back(uint8_t(random() % 0xC0));
                    break;
                // Covers two of the four choices. The byte may be a count byte, which then takes
                // whatever comes next as its value, or nothing if it ends the stream.
                default: stream.push_back(uint8_t(random())); break;
            }
        }
        uint32_t bufferSize = std::vector<uint32_t>{1, 2, 3, 7, 8, 9, 64, 1000}[random() % 8];
        SCOPED_TRACE("trial " + std::to_string(trial) + ", read buffer " + std::to_string(bufferSize));

        // Each decoder needs its own file, buffer and state, since decoding moves the read
        // position and refills the buffer.
        KernelFile fast(stream), plain(stream);
        Bytes fastBuffer(bufferSize), plainBuffer(bufferSize);
        PcxDecoderState fastState, plainState;
        pcxStartDecoder(&fastState, fastBuffer.data(), bufferSize);
        pcxStartDecoder(&plainState, plainBuffer.data(), bufferSize);
        for (int line = 0; line < 40; ++line) {
            // From 0 to 69, so empty lines occur, and a line can be longer than the longest run of
            // 63. The extra byte in both vectors catches a write past the end.
            int32_t length = int32_t(random() % 70);
            Bytes got(size_t(length) + 1, 0xEE), want(size_t(length) + 1, 0xEE);
            int32_t gotCount = pcxDecodeLine(got.data(), fast.handle(), length, &fastState);
            int32_t wantCount = reference::decodeLine(want.data(), plain.handle(), length, &plainState);
            // The comparison stops at the first difference, because once the two states part,
            // every later line would differ as well.
            ASSERT_EQ(gotCount, wantCount) << "line " << line;
            ASSERT_EQ(got, want) << "line " << line;
            ASSERT_EQ(fastState.pending, plainState.pending) << "line " << line;
            ASSERT_EQ(fastState.fill, plainState.fill) << "line " << line;
            // `value` has a meaning only while repeats are owed; with none pending, what is left
            // in it does not affect the next line.
            if (fastState.pending != 0) {
                ASSERT_EQ(fastState.value, plainState.value) << "line " << line;
            }
        }
    }
}

// Streams whose lines are long enough for the decoder to work in whole
// blocks: plain stretches broken by short runs (a photo's high bytes), long
// runs, and both mixed, through read buffers that end a block anywhere.
TEST_F(Decoder, MatchesTheByteAtATimeDecoderOnLongLines) {
    struct Kind {
        const char* name;
        // Compared with a draw from 0 to 99, so 22 makes about 22 of 100 units runs, and 100
        // leaves no plain bytes. A run is two bytes, so the share of bytes is higher.
        uint32_t runPercent;  // of units
        // Must not exceed 63, the most that six bits hold. Lengths are drawn from 0 up to and
        // including it: 3 gives count bytes C0 to C3.
        uint32_t longestRun;
    };
    const Kind KINDS[] = {{"photo", 22, 3}, {"screen", 55, 63}, {"runs only", 100, 63}, {"mixed", 40, 63}};
    std::mt19937 random(20261224);
    for (const Kind& kind : KINDS) {
        // The sizes 127, 128 and 129 lie just around a power of two, and 65536 is larger than the
        // whole stream.
        for (uint32_t bufferSize : {127u, 128u, 129u, 200u, 1000u, 4096u, 65536u}) {
            SCOPED_TRACE(std::string(kind.name) + ", read buffer " + std::to_string(bufferSize));
            Bytes stream;
            // Ends at 60000 or 60001 bytes, since the last unit may be a run of two bytes.
            while (stream.size() < 60000) {
                if (random() % 100 < kind.runPercent) {
                    stream.push_back(uint8_t(0xC0 | (random() % (kind.longestRun + 1))));
                    stream.push_back(uint8_t(random()));
                } else {
                    stream.push_back(uint8_t(random() % 0xC0));
                }
            }
            KernelFile fast(stream), plain(stream);
            Bytes fastBuffer(bufferSize), plainBuffer(bufferSize);
            PcxDecoderState fastState, plainState;
            pcxStartDecoder(&fastState, fastBuffer.data(), bufferSize);
            pcxStartDecoder(&plainState, plainBuffer.data(), bufferSize);
            // Has no fixed number of lines: it goes on until the reference returns fewer bytes
            // than asked, which happens only at the end of the data.
            for (int line = 0;; ++line) {
                const int32_t length = int32_t(1 + random() % 3000);
                Bytes got(size_t(length) + 1, 0xEE), want(size_t(length) + 1, 0xEE);
                const int32_t gotCount = pcxDecodeLine(got.data(), fast.handle(), length, &fastState);
                const int32_t wantCount =
                    reference::decodeLine(want.data(), plain.handle(), length, &plainState);
                ASSERT_EQ(gotCount, wantCount) << "line " << line;
                ASSERT_EQ(got, want) << "line " << line;
                ASSERT_EQ(fastState.pending, plainState.pending) << "line " << line;
                // Comes after the comparisons, so the last line, partly or wholly cleared, is
                // checked too.
                if (wantCount < length) break;
            }
        }
    }
}
