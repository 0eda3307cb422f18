// Move-only owners for what the filter acquires from the kernel, so that every
// way out of an entry point, an exception included, releases it.
//
// Normal exits release explicitly, in the order the host expects (row buffer,
// then packet buffer, then the file), and pass the line of the release. The
// destructors are the safety net while an exception unwinds: they release
// what is still held and swallow a second exception from the kernel, which
// could otherwise only end the process.
#pragma once

#include <cstdint>
#include <utility>

#include "kova.h"

namespace drhalo {

// Every allocation and release names the filter to the kernel's tracking.
inline constexpr KovaChar kFilterSourcePath[] = u"src/fileformats/c/cut/common/drhalo";

class KernelBuffer {
public:
    KernelBuffer() = default;
    KernelBuffer(const KernelBuffer&) = delete;
    KernelBuffer& operator=(const KernelBuffer&) = delete;
    ~KernelBuffer() {
        try {
            release(allocationLine_);
        } catch (...) {
        }
    }

    // Allocates count x size bytes; false when the kernel gives null. Any
    // block already held is released first.
    bool allocate(uint32_t count, uint32_t size, int32_t line) {
        release(line);
        memory_ = static_cast<uint8_t*>(kernelAlloc(count, size, line, kFilterSourcePath));
        allocationLine_ = line;
        return memory_ != nullptr;
    }

    // Releases the block, if one is held. The owner lets go of it before the
    // kernel call, so a kernel that throws from kernelFree is not asked twice.
    void release(int32_t line) {
        if (memory_ != nullptr) {
            kernelFree(std::exchange(memory_, nullptr), line, kFilterSourcePath);
        }
    }

    uint8_t* get() const { return memory_; }

private:
    uint8_t* memory_ = nullptr;
    int32_t allocationLine_ = 0;
};

class KernelFile {
public:
    // What a handle of 0 is when an exception unwinds: for the saver's image
    // file, no file, as on its failure exits; for a file that the filter
    // opened only to read or write it through, such as the companion PAL
    // file, a file like any other, which must not be left open.
    enum class ZeroOnUnwind { NoFile, IsAFile };

    explicit KernelFile(FileHandle handle, ZeroOnUnwind zero = ZeroOnUnwind::NoFile)
        : handle_(handle), zero_(zero) {}
    KernelFile(const KernelFile&) = delete;
    KernelFile& operator=(const KernelFile&) = delete;
    ~KernelFile() {
        try {
            if (zero_ == ZeroOnUnwind::IsAFile) {
                close();
            } else {
                closeUnlessZero();
            }
        } catch (...) {
        }
    }

    FileHandle get() const { return handle_; }

    // Closes any handle that the kernel opened, 0 included.
    void close() {
        if (handle_ != KOVA_NO_FILE) {
            kernelClose(std::exchange(handle_, KOVA_NO_FILE));
        }
    }

    // A handle of 0 stands for no file on the failure exits of a save.
    void closeUnlessZero() {
        if (handle_ != 0) {
            close();
        }
    }

private:
    FileHandle handle_;
    ZeroOnUnwind zero_;
};

}  // namespace drhalo
