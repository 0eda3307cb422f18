#include "png_deflate.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace imageio {
namespace {

// Deflate's window: a piece primed with this much of what came before finds
// every match that one unbroken stream would.
constexpr std::size_t kWindowBytes = 32768;
// What the automatic level compresses on trial before it chooses for a
// piece: a row of an 8192-pixel image, a sixteenth of a piece; more
// costs as much as the compression itself on small flat images, and
// chooses no better.
constexpr std::size_t kSampleBytes = 8192;
// The zlib header: deflate with a 32 KiB window, no dictionary; the second
// byte's level hint by the level asked for, and its check bits.
constexpr uint8_t kZlibMethod = 0x78;

struct Way {
    int level;
    int strategy;
    bool operator==(const Way&) const = default;
};
constexpr Way kStored{0, Z_DEFAULT_STRATEGY};
constexpr Way kRunLength{1, Z_RLE};
constexpr Way kFast{3, Z_DEFAULT_STRATEGY};
constexpr Way kDefault{6, Z_DEFAULT_STRATEGY};
// A whole image in one libdeflate stream, where the automatic level chose
// level 6 for it. libdeflate's level 6 is as small as zlib's on dithered
// pictures (smaller than GraphicsMagick's files, where its levels 2 to 4
// are not) at half its time; its level 5 saves a twentieth of that time
// but is larger by half on rows that repeat others. Not a zlib strategy:
// the way is told apart by it.
constexpr int kLibdeflateStrategy = -1;
constexpr Way kWholeLibdeflate{6, kLibdeflateStrategy};

struct Owner;

struct Piece {
    Owner* owner = nullptr;  // the stream it belongs to
    CompressionLevel level;
    std::vector<uint8_t> input;  // the dictionary, then the piece's own bytes
    std::size_t dictionaryBytes = 0;
    std::vector<uint8_t> output;  // from outputStart: the piece's deflate stream
    std::size_t outputStart = 0;  // room for the zlib header in the first piece
    std::size_t outputBytes = 0;
    uint32_t adler = 1;  // of the piece's own bytes
    std::optional<Way> way;  // chosen before it was handed on; else by its level
    bool first = false;
    bool last = false;
    bool done = false;
    std::string error;

    // Empty again for reuse, its buffers kept.
    void reset() {
        input.clear();
        dictionaryBytes = outputStart = outputBytes = 0;
        adler = 1;
        way.reset();
        first = last = done = false;
        error.clear();
    }
    std::size_t ownBytes() const { return input.size() - dictionaryBytes; }
    const uint8_t* own() const { return input.data() + dictionaryBytes; }
};

// One raw deflate stream of one way, reset for each use.
class Deflater {
public:
    explicit Deflater(Way way) : way_(way) {
        if (deflateInit2(&stream_, way.level, Z_DEFLATED, -15, 8, way.strategy) != Z_OK) {
            throw std::bad_alloc();
        }
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    ~Deflater() { deflateEnd(&stream_); }
    Way way() const { return way_; }

    // Compresses `count` bytes, primed with `dictionary`, into `out` from
    // `start`, leaving `reserve` bytes free after them. A last piece ends
    // the deflate stream, any other ends on a byte boundary. The size
    // written, or nothing with zlib's reason in `error`.
    std::optional<std::size_t> run(const uint8_t* dictionary, std::size_t dictionaryBytes, const uint8_t* bytes,
                                   std::size_t count, bool last, std::vector<uint8_t>& out, std::size_t start,
                                   std::size_t reserve, std::string& error) {
        if (deflateReset(&stream_) != Z_OK ||
            (dictionaryBytes > 0 &&
             deflateSetDictionary(&stream_, dictionary, static_cast<uInt>(dictionaryBytes)) != Z_OK)) {
            error = "zlib cannot start a piece";
            return std::nullopt;
        }
        // The bound is for a whole stream; a sync flush adds an empty
        // stored block and the bits before it.
        out.resize(start + deflateBound(&stream_, static_cast<uLong>(count)) + 16 + reserve);
        stream_.next_in = const_cast<Bytef*>(bytes);
        stream_.avail_in = static_cast<uInt>(count);
        std::size_t written = 0;
        for (;;) {
            stream_.next_out = out.data() + start + written;
            const std::size_t room = out.size() - reserve - start - written;
            stream_.avail_out = static_cast<uInt>(room);
            const int status = deflate(&stream_, last ? Z_FINISH : Z_SYNC_FLUSH);
            written += room - stream_.avail_out;
            if (status == Z_STREAM_ERROR) {
                error = "zlib failed on a piece";
                return std::nullopt;
            }
            if (last ? status == Z_STREAM_END : (stream_.avail_out != 0 && stream_.avail_in == 0)) {
                return written;
            }
            out.resize(out.size() + (std::size_t{64} << 10));
        }
    }

private:
    z_stream stream_{};
    Way way_;
};

// libdeflate's compressor of one level: whole buffers only, ended by a
// last block, so it compresses a piece that is the whole stream.
class WholeDeflater {
public:
    explicit WholeDeflater(int level) : compressor_(libdeflate_alloc_compressor(level)) {
        if (compressor_ == nullptr) {
            throw std::bad_alloc();
        }
    }
    WholeDeflater(const WholeDeflater&) = delete;
    WholeDeflater& operator=(const WholeDeflater&) = delete;
    ~WholeDeflater() { libdeflate_free_compressor(compressor_); }

    // As Deflater::run, for the one piece of a stream.
    std::optional<std::size_t> run(const uint8_t* bytes, std::size_t count, std::vector<uint8_t>& out,
                                   std::size_t start, std::size_t reserve, std::string& error) {
        const std::size_t bound = libdeflate_deflate_compress_bound(compressor_, count);
        out.resize(start + bound + reserve);
        const std::size_t written = libdeflate_deflate_compress(compressor_, bytes, count, out.data() + start, bound);
        if (written == 0) {
            error = "libdeflate failed on the image";
            return std::nullopt;
        }
        return written;
    }

private:
    libdeflate_compressor* compressor_;
};

// A thread's deflaters, one per way it has used, and its scratch buffer.
class Compressor {
public:
    void compress(Piece& piece) {
        // libdeflate's Adler-32 is zlib's sum, in a third of its time.
        piece.adler = libdeflate_adler32(1, piece.own(), piece.ownBytes());
        piece.outputStart = piece.first ? 2 : 0;
        const std::size_t reserve = piece.last ? 4 : 0;
        if (piece.way == kWholeLibdeflate) {
            if (!whole_) {
                whole_ = std::make_unique<WholeDeflater>(kWholeLibdeflate.level);
            }
            const auto size = whole_->run(piece.own(), piece.ownBytes(), piece.output, piece.outputStart, reserve,
                                          piece.error);
            piece.outputBytes = size.value_or(0);
            return;
        }
        std::vector<Way> ways;
        if (piece.way) {
            ways.push_back(*piece.way);
        } else if (piece.level.value == CompressionLevel::kAutomatic) {
            ways.push_back(chooseBySample(piece.own(), piece.ownBytes()));
        } else if (piece.level.value == CompressionLevel::kSmallest) {
            // Stored too: on noise every coding is larger than the bytes.
            ways = {Way{9, Z_DEFAULT_STRATEGY}, Way{9, Z_FILTERED}, kRunLength, kStored};
        } else {
            ways.push_back(Way{piece.level.value, Z_DEFAULT_STRATEGY});
        }
        bool have = false;
        for (const Way way : ways) {
            std::vector<uint8_t>& target = have ? scratch_ : piece.output;
            // Run-length coding looks back one byte only, and stored blocks
            // not at all: the whole window would cost its hashing for nothing.
            const std::size_t primed = way == kStored            ? 0
                                       : way.strategy == Z_RLE ? std::min<std::size_t>(piece.dictionaryBytes, 1)
                                                               : piece.dictionaryBytes;
            const auto size = deflater(way).run(piece.own() - primed, primed, piece.own(), piece.ownBytes(),
                                                piece.last, target, piece.outputStart, reserve, piece.error);
            if (!size) {
                return;
            }
            if (!have || *size < piece.outputBytes) {
                if (have) {
                    std::swap(scratch_, piece.output);
                }
                piece.outputBytes = *size;
                have = true;
            }
        }
    }

    // Run-length coding wins on flat colour, and costs a third of level 3
    // and a sixth of level 6; string matches win on dithered or textured
    // pictures, where level 6 (zlib's default) is needed to be no larger
    // than other tools' files; noise is stored, which costs nothing. Level 3
    // stands for level 6 on the sample, at half its cost.
    // `bytes`: a piece's own, of which the first kSampleBytes are tried.
    Way chooseBySample(const uint8_t* bytes, std::size_t pieceBytes) {
        const std::size_t count = std::min(pieceBytes, kSampleBytes);
        std::size_t best = 0;
        Way chosen = kStored;
        for (const Way way : {kRunLength, kFast}) {
            std::string ignored;
            const auto size = deflater(way).run(nullptr, 0, bytes, count, true, scratch_, 0, 0, ignored);
            if (size && (best == 0 || *size < best)) {
                best = *size;
                chosen = way == kFast ? kDefault : way;
            }
        }
        // Stored blocks cost 5 bytes in 65535; a coding that saves less than
        // about 2 % is not worth its time.
        return best == 0 || best + count / 64 >= count ? kStored : chosen;
    }

private:
    Deflater& deflater(Way way) {
        for (const auto& kept : deflaters_) {
            if (kept->way() == way) {
                return *kept;
            }
        }
        deflaters_.push_back(std::make_unique<Deflater>(way));
        return *deflaters_.back();
    }

    std::vector<std::unique_ptr<Deflater>> deflaters_;
    std::unique_ptr<WholeDeflater> whole_;  // made the first time an image needs it
    std::vector<uint8_t> scratch_;
};

// What a stream shares with the threads that compress its pieces.
struct Owner {
    std::mutex mutex;
    std::condition_variable finished;  // a piece is done
};

// The process's compression threads, shared by every image being written,
// started as pieces arrive and kept until the process ends: many small
// images in a row start none after the first few. There are at most as many
// as the streams open at the time may keep busy between them: the callers
// know the processors they may use, the pool does not.
class Pool {
public:
    static Pool& instance() {
        static Pool pool;
        return pool;
    }

    // Compresses `piece` on this thread with a compressor kept from one
    // piece and one image to the next: setting one up costs more than
    // compressing a small image. The pool keeps them, not each thread: a
    // thread_local one's destructor runs at the thread's end, after MinGW's
    // emulated thread storage may already be gone.
    void compress(Piece& piece) {
        try {
            withCompressor([&](Compressor& compressor) { compressor.compress(piece); });
        } catch (const std::bad_alloc&) {
            piece.error = "out of memory";
        }
    }

    // Calls `use` with a kept compressor, on this thread; it goes back to
    // the pool however `use` ends.
    template <typename Use>
    void withCompressor(Use&& use) {
        std::unique_ptr<Compressor> compressor;
        {
            std::lock_guard lock(mutex_);
            if (!compressors_.empty()) {
                compressor = std::move(compressors_.back());
                compressors_.pop_back();
            }
        }
        const auto giveBack = [&] {
            if (compressor) {
                std::lock_guard lock(mutex_);
                compressors_.push_back(std::move(compressor));
            }
        };
        try {
            if (!compressor) {
                compressor = std::make_unique<Compressor>();
            }
            use(*compressor);
        } catch (...) {
            giveBack();
            throw;
        }
        giveBack();
    }

    // A stream that may keep `threads` threads busy opens, or ends.
    void join(unsigned threads) {
        std::lock_guard lock(mutex_);
        wanted_ += threads;
    }
    void leave(unsigned threads) {
        std::lock_guard lock(mutex_);
        wanted_ -= threads;
    }

    void post(Piece* piece) {
        {
            std::lock_guard lock(mutex_);
            waiting_.push_back(piece);
            if (idle_ == 0 && threads_.size() < std::min<std::size_t>(wanted_, ParallelDeflate::kMaxThreads)) {
                threads_.emplace_back([this] { loop(); });
            }
        }
        work_.notify_one();
    }

    // Takes back the pieces of `owner` that no thread has begun, marked
    // done; the others finish on their threads.
    void withdraw(Owner* owner) {
        std::lock_guard lock(mutex_);
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if ((*it)->owner == owner) {
                std::lock_guard ownerLock(owner->mutex);
                (*it)->done = true;
                (*it)->error = "withdrawn";
                it = waiting_.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
    Pool() = default;
    ~Pool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        threads_.clear();  // joins
    }

    void loop() {
        for (;;) {
            Piece* piece = nullptr;
            {
                std::unique_lock lock(mutex_);
                ++idle_;
                work_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
                --idle_;
                if (stopping_) {
                    return;
                }
                piece = waiting_.front();
                waiting_.pop_front();
            }
            compress(*piece);
            // Notified under the lock: once it is released the stream may
            // be gone.
            Owner& owner = *piece->owner;
            std::lock_guard lock(owner.mutex);
            piece->done = true;
            owner.finished.notify_all();
        }
    }

    std::mutex mutex_;
    std::size_t wanted_ = 0;  // the threads that the open streams may keep busy
    std::condition_variable work_;
    std::deque<Piece*> waiting_;
    unsigned idle_ = 0;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Compressor>> compressors_;  // not in use now
    std::vector<std::jthread> threads_;  // last: joined first
};

uint8_t levelHint(CompressionLevel level) {
    const int value = level.value;
    const int hint = value == CompressionLevel::kAutomatic || value <= 1 ? 0 : value <= 5 ? 1 : value == 6 ? 2 : 3;
    const int second = hint << 6;
    return static_cast<uint8_t>(second + (31 - (kZlibMethod * 256 + second) % 31) % 31);
}

}  // namespace

struct ParallelDeflate::State : Owner {
    State(CompressionLevel level, unsigned threadCount, uint64_t totalBytes, Sink output, std::size_t bytes)
        : level(level),
          threads(std::clamp(threadCount, 1u, kMaxThreads)),
          sink(std::move(output)),
          pieceBytes(bytes != 0 ? bytes : piecesOf(totalBytes)),
          gathering(level.value == CompressionLevel::kAutomatic && bytes == 0 && totalBytes <= kWholeImageBytes) {
        if (gathering) {
            image.reserve(static_cast<std::size_t>(totalBytes));
        }
        if (threads > 1) {
            Pool::instance().join(threads);
        }
    }

    ~State() {
        // No thread may still hold a piece of this stream.
        Pool::instance().withdraw(this);
        {
            std::unique_lock lock(mutex);
            finished.wait(lock, [&] {
                return std::all_of(queue.begin(), queue.end(), [](const auto& piece) { return piece->done; });
            });
        }
        if (threads > 1) {
            Pool::instance().leave(threads);
        }
    }

    // The image is cut as for the most threads a stream may use, whatever
    // this one's: the pieces, and so the bytes, depend on the image alone.
    static std::size_t piecesOf(uint64_t totalBytes) {
        return static_cast<std::size_t>(
            std::clamp<uint64_t>((totalBytes + kMaxThreads - 1) / kMaxThreads, kMinPieceBytes, kPieceBytes));
    }

    std::unique_ptr<Piece> newPiece() {
        std::unique_ptr<Piece> piece;
        if (!spare.empty()) {
            piece = std::move(spare.back());
            spare.pop_back();
            piece->reset();
        } else {
            piece = std::make_unique<Piece>();
            piece->input.reserve(kWindowBytes + pieceBytes);
        }
        piece->owner = this;
        piece->level = level;
        piece->input.insert(piece->input.end(), history.begin(), history.end());
        piece->dictionaryBytes = history.size();
        piece->first = !started;
        started = true;
        if (chosen < ways.size()) {
            piece->way = ways[chosen++];
        }
        return piece;
    }

    // Cuts `bytes` into pieces and hands on each one that fills.
    bool stream(const uint8_t* bytes, std::size_t count) {
        while (!failed && count > 0) {
            if (!current) {
                current = newPiece();
            }
            Piece& piece = *current;
            const std::size_t take = std::min(count, pieceBytes - piece.ownBytes());
            piece.input.insert(piece.input.end(), bytes, bytes + take);
            bytes += take;
            count -= take;
            if (piece.ownBytes() == pieceBytes) {
                failed = !submit(false);
            }
        }
        return !failed;
    }

    // The gathered image, whole: the way of each piece it would be cut
    // into, by the sample that the piece itself would take. Where any
    // chooses level 6, the whole image is one libdeflate stream; else the
    // pieces are made as for a larger image, each its chosen way, so that
    // flat and noisy images keep zlib's run-length and stored blocks.
    bool compressGathered() {
        gathering = false;
        std::vector<Way> sampled;
        Pool::instance().withCompressor([&](Compressor& compressor) {
            // The first piece that chooses level 6 decides: the rest need
            // no sample.
            for (std::size_t at = 0; at < image.size() && (sampled.empty() || sampled.back() != kDefault);
                 at += pieceBytes) {
                sampled.push_back(compressor.chooseBySample(image.data() + at, std::min(pieceBytes, image.size() - at)));
            }
        });
        if (!sampled.empty() && sampled.back() == kDefault) {
            auto piece = std::make_unique<Piece>();
            piece->owner = this;
            piece->level = level;
            piece->input = std::move(image);
            piece->way = kWholeLibdeflate;
            piece->first = piece->last = true;
            started = true;
            Pool::instance().compress(*piece);
            return emit(std::move(piece));
        }
        ways = std::move(sampled);
        const std::vector<uint8_t> gathered = std::move(image);
        return stream(gathered.data(), gathered.size()) && finishPieces();
    }

    bool finishPieces() {
        if (!current) {
            current = newPiece();
        }
        return submit(true);
    }

    // Hands the piece being filled on, `last` or not, and passes on what
    // has finished; waits while too many pieces are in flight.
    bool submit(bool last) {
        std::unique_ptr<Piece> piece = std::move(current);
        piece->last = last;
        const std::size_t keep = std::min(kWindowBytes, piece->input.size());
        history.assign(piece->input.end() - static_cast<std::ptrdiff_t>(keep), piece->input.end());
        if (threads == 1 || last) {
            // The last piece is compressed here while the threads finish
            // the ones before it, and a one-piece image needs no thread.
            Pool::instance().compress(*piece);
            return drain(0) && emit(std::move(piece));
        }
        Piece* posted = piece.get();
        {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(piece));
        }
        Pool::instance().post(posted);
        return drain(2 * std::size_t{threads});
    }

    // Emits finished pieces in order, waiting until fewer than `inFlight`
    // remain (0: until none).
    bool drain(std::size_t inFlight) {
        std::unique_lock lock(mutex);
        while (!queue.empty()) {
            if (!queue.front()->done) {
                if (inFlight != 0 && queue.size() < inFlight) {
                    return true;
                }
                finished.wait(lock, [&] { return queue.front()->done; });
            }
            std::unique_ptr<Piece> piece = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            if (!emit(std::move(piece))) {
                return false;
            }
            lock.lock();
        }
        return true;
    }

    bool emit(std::unique_ptr<Piece> piece) {
        if (!piece->error.empty()) {
            error = piece->error;
            return false;
        }
        uint8_t* out = piece->output.data();
        if (piece->first) {
            out[0] = kZlibMethod;
            out[1] = levelHint(level);
        }
        adler = static_cast<uint32_t>(adler32_combine(adler, piece->adler, static_cast<z_off_t>(piece->ownBytes())));
        std::size_t end = piece->outputStart + piece->outputBytes;
        if (piece->last) {
            const uint8_t trailer[4] = {static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                                        static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)};
            std::memcpy(out + end, trailer, 4);
            end += 4;
        }
        if (!sink(out, end)) {
            return false;
        }
        spare.push_back(std::move(piece));
        return true;
    }

    const CompressionLevel level;
    const unsigned threads;
    Sink sink;
    const std::size_t pieceBytes;
    // An image of at most kWholeImageBytes is gathered whole before it is
    // compressed, its way chosen for all of it; past that, cut into pieces.
    bool gathering;
    std::vector<uint8_t> image;
    std::vector<Way> ways;  // of the pieces, where chosen for the whole image
    std::size_t chosen = 0;  // the pieces made so far that took theirs
    std::unique_ptr<Piece> current;
    std::vector<uint8_t> history;  // the last 32 KiB of the stream's input
    bool started = false;
    uint32_t adler = 1;
    bool failed = false;
    std::string error;
    std::deque<std::unique_ptr<Piece>> queue;   // in flight, in stream order; under `mutex`
    std::vector<std::unique_ptr<Piece>> spare;  // the caller's, for reuse
};

ParallelDeflate::ParallelDeflate(CompressionLevel level, unsigned threads, uint64_t totalBytes, Sink sink,
                                 std::size_t pieceBytes)
    : state_(std::make_unique<State>(level, threads, totalBytes, std::move(sink), pieceBytes)) {}

ParallelDeflate::~ParallelDeflate() = default;

bool ParallelDeflate::write(const uint8_t* bytes, std::size_t count) {
    State& s = *state_;
    if (s.gathering) {
        if (s.image.size() + count <= kWholeImageBytes) {
            s.image.insert(s.image.end(), bytes, bytes + count);
            return true;
        }
        // More than the stream was said to hold: it goes on in pieces,
        // each choosing its own way.
        s.gathering = false;
        const std::vector<uint8_t> gathered = std::move(s.image);
        if (!s.stream(gathered.data(), gathered.size())) {
            return false;
        }
    }
    return s.stream(bytes, count);
}

bool ParallelDeflate::finish() {
    State& s = *state_;
    if (s.failed) {
        return false;
    }
    s.failed = !(s.gathering ? s.compressGathered() : s.finishPieces());
    return !s.failed;
}

const std::string& ParallelDeflate::error() const {
    return state_->error;
}

}  // namespace imageio
