// Run-length encoding of plane lines: the coding's own examples, and the
// encoder against the reference encoder on many lines.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "Decoder.h"
#include "Encoder.h"
#include "Harness.h"
#include "LoadHelpers.h"
#include "TestHost.h"

namespace {

using testhost::Bytes;

Bytes repeat(size_t count, uint8_t value) { return Bytes(count, value); }
// Appends the parts in the order given, so a case can put a long run beside a few literal bytes:
// 127 times 0x07 joined with 0x08 makes a 128-byte line.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// source holds exactly the bytes the encoder may read and destination exactly
// the room it is promised, so a sanitizer build catches any access beyond them.
Bytes encode(const Bytes& source, int32_t length, PcxEncoderPath path = PcxEncoderPath::Avx2) {
    // Two bytes for each byte of the line, plus two for the extra byte an odd length takes in: 39
    // gives 80. The 0xEE fill makes a byte that was counted but not written show up in the
    // comparison, unless 0xEE was expected there. The length must not be negative here, since it
    // sizes the buffer.
    Bytes destination(size_t(2 * length + 2), 0xEE);
    // The default path goes through pcxEncodeLine, the others through pcxEncodeLineUpTo, so
    // running all three paths covers both functions.
    uint32_t written = path == PcxEncoderPath::Avx2
                           ? pcxEncodeLine(source.data(), destination.data(), length)
                           : pcxEncodeLineUpTo(path, source.data(), destination.data(), length);
    EXPECT_LE(written, destination.size());
    // Clamped so that a count that is too large fails the check above without resize padding the
    // result with zeros the encoder never wrote.
    destination.resize(std::min<size_t>(written, destination.size()));
    return destination;
}

// The source must hold the length rounded up to even, as an odd length also encodes the byte after
// it. The name becomes part of the test's name, so it has to be unique and made of letters and
// digits.
struct EncodeCase {
    const char* name;
    Bytes source;
    int32_t length;
    Bytes expected;
};

class EncodeExamples : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeExamples, GivesTheStatedBytes) {
    const EncodeCase& c = GetParam();
    for (PcxEncoderPath path : {PcxEncoderPath::Avx2, PcxEncoderPath::Ssse3, PcxEncoderPath::Bytes})
        EXPECT_EQ(encode(c.source, c.length, path), c.expected) << "path " << int(path);
}

// A count byte is 0xC0 plus a run of 1 to 63, followed by the value. Three 0x05 give C3 05, and 64
// zeros give FF 00 for the first 63 and then a bare 00. A single value of 0xC0 or more would read
// as a count, so 0xC8 becomes C1 C8, while 0xBF can still stand alone. A plain pair is also
// written as a run, C2 1A, though two literals would take the same room.
INSTANTIATE_TEST_SUITE_P(
    Coding, EncodeExamples,
    ::testing::Values(
        EncodeCase{"RunThenHighSingle", {0x05, 0x05, 0x05, 0xC8}, 4, {0xC3, 0x05, 0xC1, 0xC8}},
        EncodeCase{"RunOf64", repeat(64, 0x00), 64, {0xFF, 0x00, 0x00}},
        EncodeCase{"TwoFullRuns", repeat(126, 0x07), 126, {0xFF, 0x07, 0xFF, 0x07}},
        EncodeCase{"RunOf127ThenOther",
                   join({repeat(127, 0x07), {0x08}}),
                   128,
                   {0xFF, 0x07, 0xFF, 0x07, 0x07, 0x08}},
        EncodeCase{"HighSingleThenPlain", {0xC0, 0x01}, 2, {0xC1, 0xC0, 0x01}},
        EncodeCase{"HighPair", {0xC5, 0xC5}, 2, {0xC2, 0xC5}},
        EncodeCase{"OddLengthTakesOneMore", {0x01, 0x02, 0x03, 0x04}, 3, {0x01, 0x02, 0x03, 0x04}},
        EncodeCase{"OddLengthRunIntoExtraByte", {0x09, 0x09, 0x09, 0x09}, 3, {0xC4, 0x09}},
        EncodeCase{"PlainJustBelowCountBytes", {0xBF, 0xBF, 0xBF, 0x00}, 4, {0xC3, 0xBF, 0x00}},
        EncodeCase{"AlternatingHighValues",
                   {0xFF, 0xC0, 0xFF, 0xC0},
                   4,
                   {0xC1, 0xFF, 0xC1, 0xC0, 0xC1, 0xFF, 0xC1, 0xC0}},
        EncodeCase{"RunOf63ThenHighSingle",
                   join({repeat(64, 0xD0), {0x00, 0x00}}),
                   66,
                   {0xFF, 0xD0, 0xC1, 0xD0, 0xC2, 0x00}},
        EncodeCase{
            "RunEndsInsideAWord", join({repeat(11, 0x44), repeat(5, 0x45)}), 16, {0xCB, 0x44, 0xC5, 0x45}},
        EncodeCase{"PairsAfterLongLiteral",
                   {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1A},
                   12,
                   {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0xC2, 0x1A}}),
    [](const ::testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

// The null source would crash on a read, so passing it proves that none happens.
TEST(Encoder, NonPositiveLengthReadsAndWritesNothing) {
    uint8_t destination[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(pcxEncodeLine(nullptr, destination, 0), 0u);
    EXPECT_EQ(pcxEncodeLine(nullptr, destination, -6), 0u);
    EXPECT_EQ(destination[0], 0xEE);
}

// Lines of every length up to a few hundred bytes, with runs of every length
// across word boundaries, singles of high values, and pairs: the result must
// be the reference encoder's over the even line.
TEST(Encoder, MatchesByteAtATimeCoding) {
    // The fixed seed gives the same lines on each run, so the length and trial in a failure
    // message are enough to find the line again.
    std::mt19937 random(7);
    for (int32_t length = 1; length <= 300; ++length) {
        for (int trial = 0; trial < 8; ++trial) {
            // Rounds up to even: 7 becomes 8, and 8 stays 8. The source and the expected bytes
            // cover this size, while the encoder is still given the odd length.
            const size_t m = size_t((length + 1) & ~1);
            Bytes source(m);
            size_t i = 0;
            while (i < m) {
                uint8_t value = uint8_t(random() % 4 == 0 ? 0xC0 + random() % 64 : random() % 256);
                // Two draws in three are singles. The rest are runs of up to 9 bytes in the first
                // four trials and up to 140 in the others, long enough to need more than two full
                // counts of 63. The loop below cuts a run off at the line's end.
                size_t run = random() % 3 == 0 ? 1 + random() % (trial < 4 ? 9 : 140) : 1;
                for (size_t k = 0; k < run && i < m; ++k) source[i++] = value;
            }
            const Bytes expected = harness::encodeRuns(source);
            for (PcxEncoderPath path : {PcxEncoderPath::Avx2, PcxEncoderPath::Ssse3, PcxEncoderPath::Bytes})
                ASSERT_EQ(encode(source, length, path), expected)
                    << "length " << length << " trial " << trial << " path " << int(path);
        }
    }
}

TEST(Encoder, WorstCaseFillsTheRoomExactly) {
    // Neighbours always differ and each value is at least 0xC0, so each of the 40 bytes costs two.
    // Length 39 takes in the 40th byte, which gives 80, the whole of the buffer encode allocates.
    Bytes source(40);
    for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(0xC0 + (i % 2));
    EXPECT_EQ(encode(source, 39).size(), 80u);
}

// What the encoder writes, the decoder gives back, line after line.
TEST(Encoder, DecoderRestoresEveryLine) {
    std::mt19937 random(11);
    // An even length, so the encoder takes in exactly the bytes the decoder is later asked for.
    const int32_t length = 38;
    Bytes stream;
    std::vector<Bytes> lines;
    for (int line = 0; line < 50; ++line) {
        Bytes source(static_cast<size_t>(length));
        // The plain value changes every five bytes and stays below 0xC0 (at most 7 + 49 = 56). The
        // 0xC7 bytes break up those runs and need a count byte even when single.
        for (size_t i = 0; i < source.size(); ++i)
            source[i] = uint8_t(random() % 3 == 0 ? 0xC7 : i / 5 + line);
        Bytes encoded = encode(source, length);
        stream.insert(stream.end(), encoded.begin(), encoded.end());
        lines.push_back(source);
    }
    loadhelpers::KernelFile file(stream);
    // Smaller than the whole stream, so the decoder has to refill it along the way. One state
    // serves all the lines, which must therefore be decoded in the order they were encoded.
    Bytes buffer(64);
    PcxDecoderState state;
    pcxStartDecoder(&state, buffer.data(), uint32_t(buffer.size()));
    for (const Bytes& expected : lines) {
        // A fresh zeroed line each time, so bytes left from the line before cannot make a short
        // decode look right.
        Bytes line(static_cast<size_t>(length));
        ASSERT_EQ(pcxDecodeLine(line.data(), file.handle(), length, &state), length);
        ASSERT_EQ(line, expected);
    }
    EXPECT_EQ(state.pending, 0);
}

}  // namespace
