// The zlib adapter of the PNG writer's compression.
#include "ParallelDeflate.h"

#include <zlib.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <new>
#include <stdexcept>

#include "Executor.h"

namespace pcxhost::detail {
namespace {

constexpr size_t WINDOW = 32768;
constexpr size_t SAMPLE = 32 * 1024;

struct Stripe {
    std::vector<uint8_t> context, input, prepared, dictionary, out;
    bool last = false;
    uLong adler = 1;
    size_t size = 0;       // bytes deflated
    TaskGroup::Task task;  // its compression
};

// One zlib stream, set up once and reset for every stripe, so that a long
// run of stripes does not allocate zlib's state again and again.
class Compressor {
   public:
    Compressor() {
        // Negative window bits ask for raw deflate without header or checksum: the stripes are
        // joined into one zlib stream, whose header and trailer State::write adds once.
        if (deflateInit2(&z_, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
    }
    ~Compressor() { deflateEnd(&z_); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Raw deflate data of data into out, primed with the end of dictionary,
    // ending on a byte boundary (or with the final block, for the last stripe).
    void deflateInto(const std::vector<uint8_t>& data, const std::vector<uint8_t>& dictionary, int level,
                     int strategy, bool last, std::vector<uint8_t>& out) {
        if (deflateReset(&z_) != Z_OK || deflateParams(&z_, level, strategy) != Z_OK)
            throw std::runtime_error("zlib failed");
        if (!dictionary.empty()) {
            // The dictionary must be the prepared bytes just before this stripe in the stream,
            // because a decoder resolves matches against what it has already produced. Of 40000
            // bytes the last 32768 are kept, from offset 7232.
            const size_t keep = std::min(dictionary.size(), WINDOW);
            deflateSetDictionary(&z_, dictionary.data() + dictionary.size() - keep, uInt(keep));
        }
        // The extra 64 bytes leave room for the marker of a sync flush; should the space still run
        // out, the loop below doubles the buffer.
        out.resize(deflateBound(&z_, uLong(data.size())) + 64);
        z_.next_in = const_cast<Bytef*>(data.data());
        size_t produced = 0;
        size_t left = data.size();
        const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            // zlib counts input in a uInt, so it goes in pieces of at most 1 GiB and only the last
            // carries the flush: 1.5 GiB makes 1 GiB with Z_NO_FLUSH, then 0.5 GiB. Empty data
            // still makes one pass, which writes the closing block or marker.
            const uInt chunk = uInt(std::min<size_t>(left, 1u << 30));
            z_.avail_in = chunk;
            const int mode = left == chunk ? flush : Z_NO_FLUSH;
            do {
                if (produced == out.size()) out.resize(out.size() * 2);
                z_.next_out = out.data() + produced;
                z_.avail_out = uInt(std::min<size_t>(out.size() - produced, 1u << 30));
                const uInt before = z_.avail_out;
                const int status = deflate(&z_, mode);
                // Z_BUF_ERROR is no failure here: it comes when the previous call filled the
                // buffer exactly and nothing is left to write, and the loop then ends because
                // avail_out is not 0.
                if (status == Z_STREAM_ERROR) throw std::runtime_error("zlib failed");
                produced += before - z_.avail_out;
                if (status == Z_STREAM_END) break;
            } while (z_.avail_out == 0 || z_.avail_in != 0);
            left -= chunk;
            if (left == 0) break;
        }
        out.resize(produced);
    }

    // Noise: runs do at least as well as matches on a sample, and little
    // better than 1 in 8.
    bool looksLikeNoise(const std::vector<uint8_t>& data) {
        sample_.assign(data.begin(), data.begin() + ptrdiff_t(std::min(data.size(), SAMPLE)));
        deflateInto(sample_, {}, 1, Z_RLE, true, scratch_);
        const size_t runs = scratch_.size();
        // A full sample of 32768 bytes that runs bring down to 4096 or fewer is not noise, and the
        // second pass is spared.
        if (runs * 8 <= sample_.size()) return false;
        deflateInto(sample_, {}, 1, Z_DEFAULT_STRATEGY, true, scratch_);
        return runs <= scratch_.size();
    }

    std::vector<uint8_t> scratch_;

   private:
    z_stream z_{};
    std::vector<uint8_t> sample_;
};

void compressStripe(const DeflateSettings& settings, const ParallelDeflate::Prepare& prepare,
                    Compressor& compressor, Stripe& stripe) {
    const StripeKind kind = prepare(stripe.context, stripe.input, stripe.prepared, stripe.dictionary);
    const std::vector<uint8_t>& data = stripe.prepared;
    stripe.size = data.size();
    // The checksum covers the prepared bytes before compression, as the zlib trailer demands;
    // adler32 of a null buffer gives the start value 1.
    stripe.adler = adler32_z(adler32(0, nullptr, 0), data.data(), data.size());
    const int level = settings.level;
    if (level == 0) {
        compressor.deflateInto(data, {}, 0, Z_DEFAULT_STRATEGY, stripe.last, stripe.out);
    } else if (settings.bestOfBoth) {
        compressor.deflateInto(data, stripe.dictionary, level, Z_DEFAULT_STRATEGY, stripe.last, stripe.out);
        std::vector<uint8_t>& runs = compressor.scratch_;
        compressor.deflateInto(data, stripe.dictionary, level, Z_RLE, stripe.last, runs);
        // Either result fits the stream, both being primed and ended alike. The swap leaves the
        // longer one's buffer in scratch_ for reuse; on a tie the default strategy stays.
        if (runs.size() < stripe.out.size()) stripe.out.swap(runs);
    } else {
        const bool noise = kind == StripeKind::Unknown && compressor.looksLikeNoise(data);
        compressor.deflateInto(data, stripe.dictionary, level, noise ? Z_RLE : Z_DEFAULT_STRATEGY,
                               stripe.last, stripe.out);
    }
}

}  // namespace

struct ParallelDeflate::State {
    DeflateSettings settings;
    Prepare prepare;
    Sink sink;
    bool started = false;
    uLong adler = 1;

    std::deque<std::unique_ptr<Stripe>> order;  // every stripe not yet written, in order
    // Stripes written, kept with their buffers for the stripes to come: the
    // stream allocates for the first few stripes only.
    std::vector<std::unique_ptr<Stripe>> spare;
    std::unique_ptr<Compressor> own;  // the caller's, without tasks
    // The zlib streams of the tasks, one for each task running at once.
    std::mutex lock;
    std::vector<std::unique_ptr<Compressor>> compressors;
    // Last, so that its tasks end before what they use goes.
    TaskGroup tasks;

    void compress(Stripe& stripe) {
        std::unique_ptr<Compressor> compressor;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!compressors.empty()) {
                compressor = std::move(compressors.back());
                compressors.pop_back();
            }
        }
        if (compressor == nullptr) compressor = std::make_unique<Compressor>();
        compressStripe(settings, prepare, *compressor, stripe);
        std::lock_guard<std::mutex> guard(lock);
        compressors.push_back(std::move(compressor));
    }

    // Hands the oldest stripe to the sink, once it is compressed.
    void writeOldest() {
        order.front()->task.wait();
        std::unique_ptr<Stripe> stripe = std::move(order.front());
        order.pop_front();
        write(*stripe);
        recycle(std::move(stripe));
    }

    void recycle(std::unique_ptr<Stripe> stripe) {
        stripe->last = false;
        stripe->task = {};
        spare.push_back(std::move(stripe));
    }

    void write(Stripe& stripe) {
        if (!started) {
            // The zlib header: deflate with a 32 KiB window, and the level class.
            const int level = settings.level;
            const unsigned flevel = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
            const unsigned cmf = 0x78, flg = flevel << 6;
            const uint8_t header[2] = {uint8_t(cmf), uint8_t(flg + (31 - (cmf * 256 + flg) % 31))};
            sink(header, 2);
            started = true;
        }
        adler = adler32_combine(adler, stripe.adler, z_off_t(stripe.size));
        if (!stripe.out.empty()) sink(stripe.out.data(), stripe.out.size());
        if (stripe.last) {
            const uint8_t trailer[4] = {uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8),
                                        uint8_t(adler)};
            sink(trailer, 4);
        }
    }
};

ParallelDeflate::ParallelDeflate(const DeflateSettings& settings, Prepare prepare, Sink sink)
    : state_(std::make_unique<State>()) {
    state_->settings = settings;
    state_->settings.level = std::clamp(settings.level, 0, 9);
    state_->settings.threads = std::max(1, std::min(settings.threads, state_->tasks.threads()));
    state_->prepare = std::move(prepare);
    state_->sink = std::move(sink);
}

// After a failure, the stripes not yet started are dropped; a finished stream left none.
ParallelDeflate::~ParallelDeflate() { state_->tasks.cancel(); }

void ParallelDeflate::add(std::vector<uint8_t>& context, std::vector<uint8_t>& input) {
    submit(context, input, false);
}

void ParallelDeflate::finish(std::vector<uint8_t>& context, std::vector<uint8_t>& input) {
    submit(context, input, true);
    while (!state_->order.empty()) state_->writeOldest();
}

void ParallelDeflate::submit(std::vector<uint8_t>& context, std::vector<uint8_t>& input, bool last) {
    State& s = *state_;
    std::unique_ptr<Stripe> stripe;
    if (s.spare.empty()) {
        stripe = std::make_unique<Stripe>();
    } else {
        stripe = std::move(s.spare.back());
        s.spare.pop_back();
    }
    // The caller gets the spare stripe's buffers back, emptied.
    stripe->context.swap(context);
    stripe->input.swap(input);
    context.clear();
    input.clear();
    stripe->last = last;
    if (s.settings.threads <= 1) {
        if (s.own == nullptr) s.own = std::make_unique<Compressor>();
        compressStripe(s.settings, s.prepare, *s.own, *stripe);
        s.write(*stripe);
        s.recycle(std::move(stripe));
        return;
    }
    Stripe* queued = stripe.get();
    s.order.push_back(std::move(stripe));
    queued->task = s.tasks.run([&s, queued] { s.compress(*queued); });
    // The stripes already compressed go out; no more than one a thread and one more wait.
    const size_t limit = size_t(s.settings.threads) + 1;
    while (!s.order.empty() && (s.order.size() > limit || s.order.front()->task.done())) s.writeOldest();
}

}  // namespace pcxhost::detail
