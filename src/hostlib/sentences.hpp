// The host library's words: every sentence it says, and only here. The
// other files decide what went wrong and with what facts; this one says it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "drhalo/host.hpp"
#include "system.hpp"

namespace drhalo::sentences {

// ---- failures of any operation ----------------------------------------------

Error outOfMemory();
// An exception of the standard library's from inside the library.
Error libraryFailed(const char* what);
// The caller's callback asked to stop, or threw `reason` ("" for a plain stop).
Error stopped(const std::string& reason, std::optional<uint32_t> row);
// The reason of a callback that threw something that is no std::exception.
extern const char* const kAnException;
// For the C interface's null result: no memory even for an Error.
extern const char* const kOutOfMemory;
// A C call given null where it needs these.
enum class Missing { ModuleOrPath, ModuleOrBytes, ModulePathIndicesOrPalette, ModuleIndicesOrPalette };
Error missingArguments(Missing missing);

// ---- the module ------------------------------------------------------------------

Error moduleNotLoaded(const std::string& reason);
Error moduleLacksExport(const std::string& path, const char* name);
Error noModuleBeside(const std::string& moduleFile, const std::string& folder, const std::string& otherFolder);

// ---- a file to read ----------------------------------------------------------------

Error cannotOpen(int cause);
Error isAFolder();
Error notRegular(platform::FileKind kind);
// What a name holds that is not a regular file: "a FIFO", "a folder", ...
std::string kindWords(platform::FileKind kind);
Error cannotOpenPalette(int cause, const std::string& palette);
Error kernelCannotOpen();

// ---- where a CUT file goes wrong ------------------------------------------------------

// What the walk over a file's layout found, in facts; its kind and its
// sentence are said here.
struct Fault {
    enum class What {
        HeaderShort,       // fewer than 6 bytes; `fileSize`, or -1 when unknown
        ReservedSet,       // `reserved`
        NoPixels,          // a width or height of 0
        EndsBeforeRow,     // the file ends before row `row`'s byte count is whole
        ByteCountZero,     // row `row` has a byte count of 0
        EndsInsideRow,     // the file ends inside row `row`'s packets
        RowDoesNotDecode,  // row `row`'s packets do not decode within `width`
        OpensEmpty,        // row `row` begins with an empty packet
        Unknown,           // the walk found nothing wrong
    };
    What what = What::Unknown;
    int64_t fileSize = -1;
    uint16_t reserved = 0;
    uint32_t row = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};
Error refusal(const Fault& fault, ResultCode code, std::optional<uint32_t> row = std::nullopt);
// A header shorter than 6 bytes, of a file of `fileSize` bytes.
Error headerTooShort(uint64_t fileSize);

// ---- limits ----------------------------------------------------------------------------

Error overPixelLimitError(uint32_t width, uint32_t height, uint64_t limit);
Error sizeNoCutHolds(uint32_t width, uint32_t height);  // too large, or no pixels (judgeCutSize says which)
Error indicesNotWidthTimesHeight(uint64_t count, uint32_t width, uint32_t height);

// ---- the filter's codes --------------------------------------------------------------------

// A load or probe that failed with `code`, in words.
std::string resultMeaning(ResultCode code);
Error loadFailed(ErrorKind kind, ResultCode code, std::optional<uint32_t> row = std::nullopt);
Error saveFailed(ResultCode code);

// ---- saving --------------------------------------------------------------------------------

Error palExtension();
Error filterCannotTakePath();
Error paletteNotWritten(const std::string& palette);

// ---- outputs renamed into place (OutputFiles) -------------------------------------------------

Error outputIsFolder(const std::string& path);
Error outputExists(const std::string& path);
Error noSuchFolder(const std::string& folder);
Error cannotCreateIn(const std::string& path, const std::string& folder, int cause);
Error cannotOpenFolder(const std::string& path, const std::string& folder, int cause);
Error cannotWrite(const std::string& path, int cause);
Error cannotSync(const std::string& path, int cause);
Error cannotRename(const std::string& path, int cause);

}  // namespace drhalo::sentences
