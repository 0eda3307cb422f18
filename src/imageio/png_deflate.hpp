// The zlib stream of a PNG's image data, compressed on several threads, or
// for a small image at the automatic level, whole by libdeflate.
//
// The filtered rows are cut into pieces by their total size alone, never by
// the number of threads, so that an image gives the same bytes on any
// machine, with any number of cores or jobs. Each piece is a raw deflate
// stream of its own, primed with the 32 KiB before it (so that matches reach
// back over the cut as in one stream) and ended on a byte boundary by a sync
// flush; the pieces joined, behind the zlib header and
// before the Adler-32 of the whole (combined from the pieces' own), are one
// valid zlib stream. The pieces go to the process's compression threads,
// shared by all the images being written, which keep their zlib state from
// one image to the next; they are handed to the sink in order as they
// finish, and at most two per thread asked for are held at once: memory is
// bounded by a band of rows, never the whole image.
//
// libdeflate compresses whole buffers only (it takes no dictionary and
// always ends its stream), at about half zlib's time for level 6 on
// dithered pictures. An image of at most kWholeImageBytes (1024 x 1000
// pixels and their filter bytes: almost every CUT image there is) whose
// automatic level chooses level 6 is therefore gathered and compressed as
// one piece: on the thread that finishes it, the same bytes on any machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "imageio/indexed_writer.hpp"

namespace imageio {

class ParallelDeflate {
public:
    // Each piece's input: at most this many bytes of filtered rows, so that
    // at most two pieces per thread bound the memory; at least the smaller
    // figure, so that a piece is worth a thread's hand-over and the 32 KiB
    // it is primed with, and its sync flush (5 bytes) is nothing beside it.
    // Between the two, an image is cut into kMaxThreads pieces: a small
    // image is spread over every thread a stream may use, on any machine.
    static constexpr std::size_t kPieceBytes = std::size_t{128} << 10;
    static constexpr std::size_t kMinPieceBytes = std::size_t{64} << 10;
    // More threads than this add memory, not speed, on one image.
    static constexpr unsigned kMaxThreads = 16;
    // The largest stream that the automatic level gathers and compresses
    // whole; more is held in pieces, as memory bounded by a band of rows.
    static constexpr std::size_t kWholeImageBytes = std::size_t{1} << 20;

    // Called on the caller's thread with the stream's bytes, in order; false
    // stops the stream (its error is the sink's to keep).
    using Sink = std::function<bool(const uint8_t* bytes, std::size_t count)>;

    // `threads`: how many threads this stream may keep busy; 0 or 1: every
    // piece is compressed on the caller's thread; the bytes are the same for
    // any number. `totalBytes`: what the stream will hold, for the size of
    // its pieces, and whether it is gathered whole. `pieceBytes` is for
    // tests (never gathered whole); 0 chooses by `totalBytes`.
    ParallelDeflate(CompressionLevel level, unsigned threads, uint64_t totalBytes, Sink sink,
                    std::size_t pieceBytes = 0);
    ParallelDeflate(const ParallelDeflate&) = delete;
    ParallelDeflate& operator=(const ParallelDeflate&) = delete;
    ~ParallelDeflate();

    // Appends uncompressed bytes. False once the sink or zlib has failed.
    bool write(const uint8_t* bytes, std::size_t count);
    // Ends the stream: the last piece, the checksum. False on failure.
    bool finish();
    // What failed in zlib (the sink's failures are the sink's to tell).
    const std::string& error() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace imageio
