// The kernel's Win32 file layer where it differs from POSIX: what the
// permission flags make of a created file, how its handles share a file
// with other openers, what it opens for reading, and pipes, which have no
// offsets.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "toolkit.hpp"

namespace {

using halotest::Bytes;

constexpr uint32_t kCreateReadWrite = KOVA_OPEN_READ_WRITE | KOVA_OPEN_CREATE;

class WindowsKernel : public halotest::KernelTest {
protected:
    std::u16string path(const std::string& name) const { return halotest::u16(dir_ / name); }
    std::wstring wide(const std::string& name) const { return (dir_ / name).wstring(); }
    DWORD attributes(const std::string& name) const { return GetFileAttributesW(wide(name).c_str()); }

    halotest::TempDir dir_;
};

TEST_F(WindowsKernel, PermissionFlagsDecideTheReadOnlyAttributeOfCreatedFiles) {
    // As the C runtime's _wopen: a file created without the write permission
    // is read-only from then on, though the creating handle may still write;
    // a file that already exists keeps its attributes.
    const struct {
        const char* name;
        uint32_t permissions;
        bool exists;
        bool readOnlyAfter;
    } cases[] = {
        {"created writable", KOVA_PERMIT_WRITE, false, false},
        {"created readable and writable", KOVA_PERMIT_READ | KOVA_PERMIT_WRITE, false, false},
        {"created readable only", KOVA_PERMIT_READ, false, true},
        {"existing, opened readable only", KOVA_PERMIT_READ, true, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "p" + std::to_string(index++);
        if (c.exists) {
            halotest::writeFileBytes(dir_ / name, {'o', 'l', 'd'});
        }
        const FileHandle file = kernelOpen(path(name).c_str(), kCreateReadWrite, c.permissions);
        ASSERT_NE(file, KOVA_NO_FILE);
        EXPECT_EQ(kernelWrite(file, "new", 3), 3u);
        kernelClose(file);
        EXPECT_EQ(halotest::readFileBytes(dir_ / name), Bytes({'n', 'e', 'w'}));
        ASSERT_NE(attributes(name), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ((attributes(name) & FILE_ATTRIBUTE_READONLY) != 0, c.readOnlyAfter);

        // Windows then refuses to open it for writing; Wine run by root does
        // not, so that refusal is not asserted here. Reading it always works.
        const FileHandle reader = kernelOpen(path(name).c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ);
        EXPECT_NE(reader, KOVA_NO_FILE);
        kernelClose(reader);
        SetFileAttributesW(wide(name).c_str(), FILE_ATTRIBUTE_NORMAL);  // so that the folder can go
    }
}

TEST_F(WindowsKernel, HandlesShareTheFileWithOtherReadersAndWriters) {
    // A host may read the image while the filter writes it, and the filter
    // may read a palette file that another program holds open.
    const FileHandle file = kernelOpen(path("shared.cut").c_str(), kCreateReadWrite, KOVA_PERMIT_WRITE);
    ASSERT_NE(file, KOVA_NO_FILE);
    EXPECT_EQ(kernelWrite(file, "abc", 3), 3u);
    const HANDLE other = CreateFileW(wide("shared.cut").c_str(), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    char got[3] = {};
    DWORD read = 0;
    EXPECT_TRUE(ReadFile(other, got, 3, &read, nullptr));
    EXPECT_EQ(std::string(got, read), "abc");
    const FileHandle second = kernelOpen(path("shared.cut").c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ);
    EXPECT_NE(second, KOVA_NO_FILE);
    kernelClose(second);
    CloseHandle(other);
    kernelClose(file);

    // Exclusive creation fails on a file that exists, whatever its case.
    EXPECT_EQ(kernelOpen(path("SHARED.CUT").c_str(), kCreateReadWrite | KOVA_OPEN_EXCLUSIVE, KOVA_PERMIT_WRITE),
              KOVA_NO_FILE);
}

// An image or palette is read only from a disk file: a pipe's reads wait
// for its writer, a device such as NUL or a console never ends.
TEST_F(WindowsKernel, OnlyDiskFilesOpenForReading) {
    halotest::writeFileBytes(dir_ / "file", {1, 2, 3});
    CreateDirectoryW(wide("folder").c_str(), nullptr);
    std::random_device seed;
    const std::wstring pipeName = L"\\\\.\\pipe\\halotest-refused-" + std::to_wstring(seed());
    const HANDLE server = CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                           4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    const struct {
        const char* name;
        std::u16string path;
        bool opens;
    } cases[] = {
        {"a disk file", path("file"), true},
        {"a named pipe", std::u16string(pipeName.begin(), pipeName.end()), false},
        {"the NUL device", u"NUL", false},
        {"a folder", path("folder"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FileHandle file = kernelOpen(c.path.c_str(), KOVA_OPEN_READ_ONLY, KOVA_PERMIT_READ);
        EXPECT_EQ(file != KOVA_NO_FILE, c.opens);
        if (file != KOVA_NO_FILE) {
            kernelClose(file);
        }
    }
    CloseHandle(server);
    EXPECT_EQ(kova::test::openHandleCount(), 0u);
}

TEST_F(WindowsKernel, NamedPipesOpenedToWriteReadInOrderAndSeekOnlyForward) {
    // A pipe opened for reading and writing has no offsets, so a forward
    // seek reads its way there, and the end of the writer's data reads as
    // end of file.
    std::random_device seed;
    const std::wstring name = L"\\\\.\\pipe\\halotest-" + std::to_wstring(seed());
    const HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096,
                                           4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    Bytes content(60000);
    std::mt19937 random(5);
    std::generate(content.begin(), content.end(), [&] { return static_cast<uint8_t>(random()); });

    const std::u16string pipePath(name.begin(), name.end());
    const FileHandle file = kernelOpen(pipePath.c_str(), KOVA_OPEN_READ_WRITE, KOVA_PERMIT_READ);
    ASSERT_NE(file, KOVA_NO_FILE);
    // The pipe's buffer is smaller than the content: the writer waits for
    // the reader, on a thread of its own.
    std::thread writer([&] {
        ConnectNamedPipe(server, nullptr);
        DWORD written = 0;
        WriteFile(server, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
        FlushFileBuffers(server);
        CloseHandle(server);
    });

    Bytes got(content.size() + 100);
    EXPECT_EQ(kernelRead(file, got.data(), 8), 8u);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 8, content.begin()));
    EXPECT_EQ(kernelSeek(file, 5000, KOVA_SEEK_CUR), 5008);
    EXPECT_EQ(kernelSeek(file, 0, KOVA_SEEK_END), -1) << "a pipe has no end to seek from";
    const auto rest = static_cast<uint32_t>(content.size() - 5008);
    // Fewer bytes than asked only at the end: the kernel reads on while the
    // pipe delivers in pieces.
    EXPECT_EQ(kernelRead(file, got.data(), rest + 100), rest);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + rest, content.begin() + 5008));
    writer.join();
    EXPECT_EQ(kernelRead(file, got.data(), 1), 0u);
    kernelClose(file);
}

}  // namespace
