// The zlib adapter of the PNG writer's compression.
#include "ParallelDeflate.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

namespace pcxhost::detail {
namespace {

// Deflate matches reach back at most 32 KiB, so a longer dictionary is cut to this many bytes at
// its tail.
constexpr size_t WINDOW = 32768;
constexpr size_t SAMPLE = 128 * 1024;

// One piece of the stream on its way from submit to the sink. Whichever thread compresses it owns
// it without a lock until done is set; only then does the writing side read out, adler, size and
// error.
struct Stripe {
    std::vector<uint8_t> context, input, prepared, dictionary, out;
    bool last = false;
    bool done = false;
    uLong adler = 1;
    size_t size = 0;  // bytes deflated
    std::exception_ptr error;
};

// Raw deflate data of one stripe that ends on a byte boundary (or with the
// final block, for the last stripe).
std::vector<uint8_t> deflateStripe(const std::vector<uint8_t>& data, const std::vector<uint8_t>& dictionary,
                                   int level, int strategy, bool last) {
    z_stream z{};
    // The negative window size asks for raw deflate, with no header or checksum of its own, so
    // that the stripes can be joined into one zlib stream.
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) throw std::bad_alloc();
    struct Ender {
        z_stream* z;
        ~Ender() { deflateEnd(z); }
    } ender{&z};
    if (!dictionary.empty()) {
        // The nearest bytes count: a dictionary of 40000 bytes is used from offset 7232 on.
        const size_t keep = std::min(dictionary.size(), WINDOW);
        deflateSetDictionary(&z, dictionary.data() + dictionary.size() - keep, uInt(keep));
    }
    std::vector<uint8_t> out(deflateBound(&z, uLong(data.size())) + 64);
    z.next_in = const_cast<Bytef*>(data.data());
    size_t produced = 0;
    size_t left = data.size();
    // A sync flush ends on a byte boundary without marking a final block, so the next stripe's
    // output can follow directly. Z_FINISH sets that mark and may be used for the last stripe
    // only.
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        const uInt chunk = uInt(std::min<size_t>(left, 1u << 30));
        z.avail_in = chunk;
        // zlib counts input in 32 bits, so data goes in by chunks of up to 1 GiB and only the last
        // one carries the flush. Empty data still passes here once, with chunk 0, and gets its
        // flush or final block.
        const int mode = left == chunk ? flush : Z_NO_FLUSH;
        do {
            if (produced == out.size()) out.resize(out.size() * 2);
            z.next_out = out.data() + produced;
            z.avail_out = uInt(std::min<size_t>(out.size() - produced, 1u << 30));
            const uInt before = z.avail_out;
            const int status = deflate(&z, mode);
            // Z_BUF_ERROR is let through: it comes up harmlessly when the previous call filled the
            // output exactly and nothing was left to flush.
            if (status == Z_STREAM_ERROR) throw std::runtime_error("zlib failed");
            produced += before - z.avail_out;
            if (status == Z_STREAM_END) break;
        } while (z.avail_out == 0 || z.avail_in != 0);
        left -= chunk;
        if (left == 0) break;
    }
    out.resize(produced);
    return out;
}

// Runs without the lock, on a worker or on the caller's thread, so prepare may be called for
// several stripes at once and must allow that.
void compressStripe(const DeflateSettings& settings, const ParallelDeflate::Prepare& prepare,
                    Stripe& stripe) {
    const StripeKind kind = prepare(stripe.context, stripe.input, stripe.prepared, stripe.dictionary);
    stripe.input = {};
    stripe.context = {};
    const std::vector<uint8_t>& data = stripe.prepared;
    stripe.size = data.size();
    // Taken over the prepared bytes, which are what a reader gets back after inflating, not over
    // the input.
    stripe.adler = adler32_z(adler32(0, nullptr, 0), data.data(), data.size());
    const int level = settings.level;
    if (level == 0) {
        stripe.out = deflateStripe(data, {}, 0, Z_DEFAULT_STRATEGY, stripe.last);
    } else if (settings.bestOfBoth) {
        // Compresses twice and keeps the smaller result; a tie stays with the default strategy.
        stripe.out = deflateStripe(data, stripe.dictionary, level, Z_DEFAULT_STRATEGY, stripe.last);
        std::vector<uint8_t> runs = deflateStripe(data, stripe.dictionary, level, Z_RLE, stripe.last);
        if (runs.size() < stripe.out.size()) stripe.out.swap(runs);
    } else {
        int strategy = Z_DEFAULT_STRATEGY;
        if (kind == StripeKind::Unknown) {
            const std::vector<uint8_t> sample(data.begin(),
                                              data.begin() + ptrdiff_t(std::min(data.size(), SAMPLE)));
            // Noise: runs do at least as well as matches, and little better than 1 in 8.
            const size_t runs = deflateStripe(sample, {}, 1, Z_RLE, true).size();
            // A full sample of 131072 bytes has to take more than 16384 bytes as runs to pass. The
            // second trial is made only then.
            if (runs * 8 > sample.size() &&
                runs <= deflateStripe(sample, {}, 1, Z_DEFAULT_STRATEGY, true).size())
                strategy = Z_RLE;
        }
        stripe.out = deflateStripe(data, stripe.dictionary, level, strategy, stripe.last);
    }
    stripe.prepared = {};
    stripe.dictionary = {};
}

}  // namespace

// The lock guards queue, order, stopping and each stripe's done. The settings, prepare and sink
// are set before a worker starts and then only read, while started and adler belong to the thread
// that calls add and finish.
struct ParallelDeflate::State {
    DeflateSettings settings;
    Prepare prepare;
    Sink sink;
    bool started = false;
    uLong adler = 1;

    std::mutex lock;
    std::condition_variable work, finished;
    // Borrowed pointers; order owns the stripes. A stripe is freed only after done, when its
    // worker no longer touches it.
    std::deque<Stripe*> queue;                  // waiting for a worker
    std::deque<std::unique_ptr<Stripe>> order;  // every stripe not yet written, in order
    bool stopping = false;
    std::vector<std::thread> workers;

    void run() {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            work.wait(guard, [&] { return stopping || !queue.empty(); });
            // Woken with nothing queued means stopping.
            if (queue.empty()) return;
            Stripe* stripe = queue.front();
            queue.pop_front();
            guard.unlock();
            try {
                compressStripe(settings, prepare, *stripe);
            } catch (...) {
                // An exception leaving a thread would end the process, so it travels with the
                // stripe, and write rethrows it on the caller's thread.
                stripe->error = std::current_exception();
            }
            guard.lock();
            stripe->done = true;
            finished.notify_all();
        }
    }

    // Hands the oldest stripe to the sink, once it is compressed.
    void writeOldest() {
        std::unique_ptr<Stripe> stripe;
        {
            std::unique_lock<std::mutex> guard(lock);
            // Waits for the front stripe even when later ones are done, which keeps the output in
            // order. The order must not be empty here.
            finished.wait(guard, [&] { return order.front()->done; });
            stripe = std::move(order.front());
            order.pop_front();
        }
        write(*stripe);
    }

    void write(Stripe& stripe) {
        if (stripe.error) std::rethrow_exception(stripe.error);
        if (!started) {
            // The zlib header: deflate with a 32 KiB window, and the level class.
            const int level = settings.level;
            const unsigned flevel = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
            const unsigned cmf = 0x78, flg = flevel << 6;
            // The low five bits make the two bytes a multiple of 31. At level 6, flg is 128 and
            // 30848 % 31 is 3, so 28 is added and the header is 78 9C.
            const uint8_t header[2] = {uint8_t(cmf), uint8_t(flg + (31 - (cmf * 256 + flg) % 31))};
            sink(header, 2);
            started = true;
        }
        // Joins the checksums as if the data had been summed in one go, which needs the stripe's
        // uncompressed length and the stripes in order.
        adler = adler32_combine(adler, stripe.adler, z_off_t(stripe.size));
        if (!stripe.out.empty()) sink(stripe.out.data(), stripe.out.size());
        if (stripe.last) {
            // The zlib format stores the checksum with its highest byte first.
            const uint8_t trailer[4] = {uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8),
                                        uint8_t(adler)};
            sink(trailer, 4);
        }
    }

    void stop() {
        {
            std::lock_guard<std::mutex> guard(lock);
            // Set under the lock, so that a worker about to wait cannot miss it.
            stopping = true;
            queue.clear();  // after a failure; a finished stream left none
        }
        work.notify_all();
        for (std::thread& worker : workers) worker.join();
        workers.clear();
    }
};

ParallelDeflate::ParallelDeflate(const DeflateSettings& settings, Prepare prepare, Sink sink)
    : state_(std::make_unique<State>()) {
    state_->settings = settings;
    state_->settings.level = std::clamp(settings.level, 0, 9);
    state_->prepare = std::move(prepare);
    state_->sink = std::move(sink);
    // Four threads give three workers; one or fewer gives none, and submit then compresses on the
    // caller's thread.
    for (int i = 1; i < settings.threads; ++i) state_->workers.emplace_back([s = state_.get()] { s->run(); });
}

// The workers hold a bare pointer to the state, so they are joined before it goes.
ParallelDeflate::~ParallelDeflate() { state_->stop(); }

// May block, and may throw the failure of an earlier stripe.
void ParallelDeflate::add(std::vector<uint8_t> context, std::vector<uint8_t> input) {
    submit(std::move(context), std::move(input), false);
}

// Must be the last call, as its stripe carries the final block and the checksum.
void ParallelDeflate::finish(std::vector<uint8_t> context, std::vector<uint8_t> input) {
    submit(std::move(context), std::move(input), true);
    while (!state_->order.empty()) state_->writeOldest();
}

void ParallelDeflate::submit(std::vector<uint8_t> context, std::vector<uint8_t> input, bool last) {
    auto stripe = std::make_unique<Stripe>();
    stripe->context = std::move(context);
    stripe->input = std::move(input);
    stripe->last = last;
    State& s = *state_;
    if (s.workers.empty()) {
        compressStripe(s.settings, s.prepare, *stripe);
        s.write(*stripe);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(s.lock);
        // The pointer is taken before the move below empties the unique_ptr.
        s.queue.push_back(stripe.get());
        s.order.push_back(std::move(stripe));
    }
    s.work.notify_one();
    // The stripes already compressed go out; no more than one a thread and one more wait.
    const size_t limit = s.workers.size() + 2;
    // With three workers up to five stripes may stay behind; a sixth makes the caller wait for the
    // oldest, which bounds the memory held.
    for (;;) {
        bool ready;
        {
            std::lock_guard<std::mutex> guard(s.lock);
            ready = !s.order.empty() && s.order.front()->done;
            if (!ready && s.order.size() <= limit) break;
        }
        s.writeOldest();
    }
}

}  // namespace pcxhost::detail
