// The striped zlib stream of the PNG writer, inflated by zlib itself: the
// stripes joined in order on one thread or several, primed with the input
// before them, in both ways of compressing, give back the input with a
// correct Adler-32; a sink that fails stops the stream without hanging.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <stdexcept>
#include <string>

#include "ParallelDeflate.h"

namespace {

using pcxhost::detail::DeflateSettings;
using pcxhost::detail::ParallelDeflate;
using pcxhost::detail::StripeKind;

// Inflates a whole zlib stream; false when it is damaged or does not end
// exactly at its last byte.
bool inflateAll(const std::vector<uint8_t>& stream, std::vector<uint8_t>& out) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = uInt(stream.size());
    int status = Z_OK;
    uint8_t buffer[65536];
    while (status == Z_OK) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    }
    const bool ended = status == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return ended;
}

// Stripes of text-like repeats and of noise; the same text recurs in every
// stripe, so that priming with the input before pays.
std::vector<std::vector<uint8_t>> stripes(size_t count) {
    std::mt19937 random(7);
    std::vector<std::vector<uint8_t>> out;
    const std::string text = "A page of a PCX file, and the same words again. ";
    for (size_t i = 0; i < count; ++i) {
        std::vector<uint8_t> stripe;
        const size_t size = 1000 + random() % 40000;
        for (size_t k = 0; k < size; ++k)
            stripe.push_back(i % 3 == 2 ? uint8_t(random()) : uint8_t(text[(k + i) % text.size()]));
        out.push_back(std::move(stripe));
    }
    out.push_back({});  // the last stripe may be empty
    return out;
}

struct Compressed {
    std::vector<uint8_t> stream;
    std::vector<uint8_t> input;
};

// Passes each stripe's context as the stripe before it; prepare turns the
// context into the dictionary and the input into the bytes unchanged.
Compressed compress(const DeflateSettings& settings, const std::vector<std::vector<uint8_t>>& parts,
                    bool prime) {
    Compressed run;
    ParallelDeflate deflate(
        settings,
        [&](const std::vector<uint8_t>& context, const std::vector<uint8_t>& input, std::vector<uint8_t>& out,
            std::vector<uint8_t>& dictionary) {
            out = input;
            dictionary = prime ? context : std::vector<uint8_t>{};
            return input.size() % 2 == 0 ? StripeKind::Unknown : StripeKind::Matches;
        },
        [&](const uint8_t* data, size_t size) { run.stream.insert(run.stream.end(), data, data + size); });
    for (size_t i = 0; i < parts.size(); ++i) {
        run.input.insert(run.input.end(), parts[i].begin(), parts[i].end());
        std::vector<uint8_t> before = i > 0 ? parts[i - 1] : std::vector<uint8_t>{}, part = parts[i];
        if (i + 1 == parts.size())
            deflate.finish(before, part);
        else
            deflate.add(before, part);
        EXPECT_TRUE(before.empty() && part.empty()) << "the buffers come back empty";
    }
    return run;
}

TEST(ParallelDeflate, StripesJoinIntoOneStreamThatInflatesToTheInput) {
    const std::vector<std::vector<uint8_t>> parts = stripes(40);
    for (int threads : {1, 4}) {
        for (int level : {0, 1, 6, 9}) {
            for (bool prime : {false, true}) {
                DeflateSettings settings;
                settings.level = level;
                settings.bestOfBoth = level == 9;
                settings.threads = threads;
                Compressed run = compress(settings, parts, prime);
                std::vector<uint8_t> inflated;
                EXPECT_TRUE(inflateAll(run.stream, inflated))
                    << threads << " threads, level " << level << (prime ? ", primed" : "");
                EXPECT_TRUE(inflated == run.input)
                    << threads << " threads, level " << level << (prime ? ", primed" : "");
            }
        }
    }
}

TEST(ParallelDeflate, PrimingWithTheInputBeforeMakesRepeatsAcrossStripesCheap) {
    DeflateSettings settings;
    settings.threads = 4;
    const std::vector<std::vector<uint8_t>> parts = stripes(40);
    EXPECT_LT(compress(settings, parts, true).stream.size(), compress(settings, parts, false).stream.size());
}

TEST(ParallelDeflate, ASinkThatFailsStopsTheStream) {
    for (int threads : {1, 4}) {
        DeflateSettings settings;
        settings.threads = threads;
        size_t calls = 0;
        auto run = [&] {
            ParallelDeflate deflate(
                settings,
                [](const std::vector<uint8_t>&, const std::vector<uint8_t>& input, std::vector<uint8_t>& out,
                   std::vector<uint8_t>&) {
                    out = input;
                    return StripeKind::Matches;
                },
                [&](const uint8_t*, size_t) {
                    if (++calls == 3) throw std::runtime_error("disk full");
                });
            std::vector<uint8_t> none;
            for (std::vector<uint8_t> part : stripes(30)) deflate.add(none, part);
            deflate.finish(none, none);
        };
        EXPECT_THROW(run(), std::runtime_error) << threads << " threads";
        EXPECT_EQ(calls, 3u);
    }
}

}  // namespace
