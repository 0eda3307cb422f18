// halocut: a host for the CUT filter module. It loads the module the way the
// toolkit's file layer does, by dlopen and dlsym of its exports, and talks to
// it only through the packed host records.

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "drhalo_exports.h"
#include "host_records.h"
#include "kova.h"

namespace {

std::u16string toUtf16(const std::string& text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        uint32_t code = byte;
        std::size_t length = 1;
        if (byte >= 0xF0) {
            length = 4;
            code = byte & 0x07;
        } else if (byte >= 0xE0) {
            length = 3;
            code = byte & 0x0F;
        } else if (byte >= 0xC0) {
            length = 2;
            code = byte & 0x1F;
        }
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        i += length;
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return out;
}

std::string moduleBesideExecutable() {
    std::array<char, 4096> self{};
    const ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
    std::string directory = length > 0 ? std::string(self.data(), static_cast<std::size_t>(length)) : std::string();
    directory = directory.substr(0, directory.find_last_of('/') + 1);
    return directory + "../lib/libdrhalo.so";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "info") != 0) {
        std::fprintf(stderr, "usage: halocut info FILE\n");
        return 2;
    }
    const std::string modulePath = moduleBesideExecutable();
    void* module = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "halocut: cannot load the CUT filter module: %s\n", dlerror());
        return 1;
    }
    const auto info = reinterpret_cast<FilterEntry>(dlsym(module, "fltInfo"));
    if (info == nullptr) {
        std::fprintf(stderr, "halocut: %s has no fltInfo export\n", modulePath.c_str());
        return 1;
    }
    const std::u16string path = toUtf16(argv[2]);
    const FileHandle handle = kernelOpen(path.c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ);
    if (handle == KOVA_NO_FILE) {
        std::fprintf(stderr, "halocut: %s: cannot open the file\n", argv[2]);
        return 1;
    }
    std::array<unsigned char, INFO_REQUEST_SIZE> request{};
    std::array<unsigned char, FILE_INFO_SIZE> fileInfo{};
    void* infoAddress = fileInfo.data();
    std::memcpy(request.data() + INFO_REQUEST_FILE_HANDLE, &handle, sizeof handle);
    std::memcpy(request.data() + INFO_REQUEST_FILE_INFO, &infoAddress, sizeof infoAddress);
    const ResultCode result = info(request.data());
    kernelClose(handle);
    if (result != RESULT_SUCCESS) {
        std::fprintf(stderr, "halocut: %s: not a sound CUT file (RESULT_INVALID_FILE)\n", argv[2]);
        return 1;
    }
    uint32_t width = 0, height = 0, bitsPerPixel = 0;
    uint64_t imageSize = 0;
    std::memcpy(&width, fileInfo.data() + FILE_INFO_WIDTH, 4);
    std::memcpy(&height, fileInfo.data() + FILE_INFO_HEIGHT, 4);
    std::memcpy(&bitsPerPixel, fileInfo.data() + FILE_INFO_BITS_PER_PIXEL, 4);
    std::memcpy(&imageSize, fileInfo.data() + FILE_INFO_IMAGE_SIZE, 8);
    std::string compression;
    for (int i = 0; i < FILE_INFO_COMPRESSION_UNITS; ++i) {
        uint16_t unit = 0;
        std::memcpy(&unit, fileInfo.data() + FILE_INFO_COMPRESSION + 2 * i, 2);
        if (unit == 0) {
            break;
        }
        compression.push_back(static_cast<char>(unit < 0x80 ? unit : '?'));
    }
    std::printf("%s: %u x %u, %u bits per pixel, image size %llu bytes, compression %s\n", argv[2], width, height,
                bitsPerPixel, static_cast<unsigned long long>(imageSize), compression.c_str());
    dlclose(module);
    return 0;
}
