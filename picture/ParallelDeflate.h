// One zlib stream compressed in stripes on several threads (tasks of the
// executor), as parallel gzip does: every stripe is deflated on its own
// (primed with the 32 KiB of input before it), ends on a byte boundary with a
// sync flush, and the Adler-32 of the whole is combined from the stripes' own. The stream reaches its sink in
// order, from the caller's thread; at most a few stripes per thread are held
// at any time, so memory does not grow with the picture.
#ifndef PCXHOST_PARALLEL_DEFLATE_H
#define PCXHOST_PARALLEL_DEFLATE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace pcxhost::detail {

// What a stripe's bytes are like, as its preparation found them.
enum class StripeKind {
    Matches,  // repeats (palette rows): searched for matches at the chosen level
    // Either that or noise (a photo's filtered rows), which is coded as runs
    // and Huffman codes only: a sample of the stripe tells which.
    Unknown,
};

struct DeflateSettings {
    int level = 6;  // 0 (stored) .. 9
    // Both ways for every stripe, keeping the smaller.
    bool bestOfBoth = false;
    // Stripes compressed at once, at most the executor's cap; 1: every stripe
    // on the caller's thread, as it comes.
    int threads = 1;
};

class ParallelDeflate {
   public:
    // Turns a stripe's input into the bytes to deflate, on any thread:
    // out from input, and dictionary (the end of the bytes the stripe before
    // gave, empty for none) from the context passed with the stripe. out
    // and dictionary may hold an earlier stripe's bytes: both are to be
    // resized.
    using Prepare =
        std::function<StripeKind(const std::vector<uint8_t>& context, const std::vector<uint8_t>& input,
                                 std::vector<uint8_t>& out, std::vector<uint8_t>& dictionary)>;
    // Receives the stream, in order; may throw.
    using Sink = std::function<void(const uint8_t* data, size_t size)>;

    ParallelDeflate(const DeflateSettings& settings, Prepare prepare, Sink sink);
    ~ParallelDeflate();
    ParallelDeflate(const ParallelDeflate&) = delete;
    ParallelDeflate& operator=(const ParallelDeflate&) = delete;

    // Queues one stripe with whatever input before it prepare needs. Both
    // vectors come back empty, holding the buffers of a stripe written
    // before (if any) for the caller to fill again.
    void add(std::vector<uint8_t>& context, std::vector<uint8_t>& input);
    // Compresses the last stripe (which may be empty) and ends the stream.
    void finish(std::vector<uint8_t>& context, std::vector<uint8_t>& input);

   private:
    struct State;
    void submit(std::vector<uint8_t>& context, std::vector<uint8_t>& input, bool last);
    std::unique_ptr<State> state_;
};

}  // namespace pcxhost::detail

#endif  // PCXHOST_PARALLEL_DEFLATE_H
