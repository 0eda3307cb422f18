// Every sentence of the host library, and the names of its kinds and
// states: the one file that writes English.

#include "sentences.hpp"

#include <cstdio>

#include "cut_layout.hpp"

namespace drhalo {
namespace {

// Each Error made in this file is built here. `row` comes before `file`, so a caller that names a
// file but no row has to pass std::nullopt in between. A code of 0 stands for a failure without a
// filter code, and describe() then adds nothing to the message.
Error errorOf(ErrorKind kind, ResultCode code, std::string message, std::optional<uint32_t> row = std::nullopt,
              std::string file = {}) {
    // Positional: these five values have to stay in the order of Error's own fields.
    return Error{kind, code, std::move(message), row, std::move(file)};
}

}  // namespace

// ---- the public words ---------------------------------------------------------

const char* kindName(ErrorKind kind) {
    // There is no default case, so a compiler can warn when a new kind is added without a word
    // here.
    switch (kind) {
        case ErrorKind::NotCut:
            return "not_cut";
        case ErrorKind::Truncated:
            return "truncated";
        case ErrorKind::BadRow:
            return "bad_row";
        case ErrorKind::TooLarge:
            return "too_large";
        case ErrorKind::NoMemory:
            return "no_memory";
        case ErrorKind::OpenFailed:
            return "open_failed";
        case ErrorKind::NotRegular:
            return "not_regular";
        case ErrorKind::WriteFailed:
            return "write_failed";
        case ErrorKind::Stopped:
            return "stopped";
        case ErrorKind::Unsupported:
            return "unsupported";
        case ErrorKind::Module:
            return "module";
        case ErrorKind::Exists:
            return "exists";
    }
    // Reached only by a value that is none of the cases above.
    return "unknown";
}

std::string Error::describe() const {
    // An Error with a code reads as, for example, "not a CUT file (RESULT_INVALID_FILE)"; with
    // code 0 the message stands alone.
    return code != 0 ? message + " (" + resultName(code) + ")" : message;
}

// Returns a std::string, not a literal as kindName does, because the default case has to compose
// its text from the number.
std::string resultName(ResultCode code) {
    switch (code) {
        case RESULT_SUCCESS:
            return "RESULT_SUCCESS";
        case RESULT_NO_MEMORY:
            return "RESULT_NO_MEMORY";
        case RESULT_ENCODE_FAILED:
            return "RESULT_ENCODE_FAILED";
        case RESULT_BAD_ROW:
            return "RESULT_BAD_ROW";
        case RESULT_INVALID_FILE:
            return "RESULT_INVALID_FILE";
        case RESULT_OPEN_FAILED:
            return "RESULT_OPEN_FAILED";
        case RESULT_BAD_BITS_PER_PIXEL:
            return "RESULT_BAD_BITS_PER_PIXEL";
        default:
            return "result " + std::to_string(code);
    }
}

// Missing leaves the switch, so it shares the last return with a value outside the enum, and every
// path returns a word.
const char* statusWord(PaletteStatus status) {
    switch (status) {
        case PaletteStatus::Found:
            return "found";
        case PaletteStatus::Invalid:
            return "invalid";
        case PaletteStatus::Given:
            return "given";
        case PaletteStatus::Missing:
            break;
    }
    return "missing";
}

// An empty `paletteFile` means the palette has no file name, as with bytes held in memory, and
// picks the wording without one. Given ignores the name altogether.
std::string describePalette(PaletteStatus status, const std::string& paletteFile) {
    switch (status) {
        case PaletteStatus::Found:
            return paletteFile.empty() ? "palette from the PAL bytes" : "palette " + paletteFile;
        case PaletteStatus::Invalid:
            // The first part carries its own verb, because "bytes" takes "are" and a single file
            // takes "is": "a.pal" gives "palette a.pal is not a valid PAL file: grey default
            // used".
            return (paletteFile.empty() ? "the PAL bytes are" : "palette " + paletteFile + " is") +
                   std::string(" not a valid PAL file: grey default used");
        case PaletteStatus::Given:
            return "palette given by the caller";
        case PaletteStatus::Missing:
            break;
    }
    return paletteFile.empty() ? "no palette: grey default used"
                               : "no palette file (" + paletteFile + "): grey default used";
}

// Puts a comma wherever the digits still to come are a multiple of three. 1234567 has 7 digits, so
// commas go in before index 1 (6 left) and index 4 (3 left): "1,234,567".
std::string groupDigits(uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // Without the i > 0 test, a number such as 123456 would begin with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            grouped.push_back(',');
        }
        grouped.push_back(digits[i]);
    }
    return grouped;
}

std::string describeSize(uint32_t width, uint32_t height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

std::string overPixelLimit(uint32_t width, uint32_t height, uint64_t limit) {
    // Width is widened before the product: 65536 x 65536 is 4,294,967,296, which 32-bit arithmetic
    // would wrap to 0.
    return describeSize(width, height) + " is " + groupDigits(uint64_t{width} * height) +
           " pixels, more than the limit of " + groupDigits(limit);
}

namespace sentences {

// ---- failures of any operation ----------------------------------------------

const char* const kOutOfMemory = "out of memory";
// A const pointer at namespace scope is local to its file by default; the extern declarations in
// the header are what let other files link to these two.
const char* const kAnException = "an exception";

// The message is a std::string, which may itself need memory; the bare kOutOfMemory literal needs
// none.
Error outOfMemory() {
    return errorOf(ErrorKind::NoMemory, 0, kOutOfMemory);
}

// Shares its kind and code with outOfMemory, so only the message tells the two apart. `what` must
// not be null, since it is appended to a std::string.
Error libraryFailed(const char* what) {
    return errorOf(ErrorKind::NoMemory, 0, std::string("the host library failed: ") + what);
}

// An empty `reason` is the mark of a plain stop, so a callback that failed with an empty text
// reads as one too. `row` is passed on as given and may be absent.
Error stopped(const std::string& reason, std::optional<uint32_t> row) {
    return errorOf(ErrorKind::Stopped, 0,
                   reason.empty() ? "stopped by the caller" : "stopped: a callback failed: " + reason, row);
}

// The last enumerator breaks out to the final return, so that a value outside the enum also gets a
// sentence.
Error missingArguments(Missing missing) {
    switch (missing) {
        case Missing::ModuleOrPath:
            return errorOf(ErrorKind::Unsupported, 0, "no module or no path");
        case Missing::ModuleOrBytes:
            return errorOf(ErrorKind::Unsupported, 0, "no module or no bytes");
        case Missing::ModulePathIndicesOrPalette:
            return errorOf(ErrorKind::Unsupported, 0, "no module, path, indices or palette");
        case Missing::ModuleIndicesOrPalette:
            break;
    }
    return errorOf(ErrorKind::Unsupported, 0, "no module, indices or palette");
}

// ---- the module ------------------------------------------------------------------

Error moduleNotLoaded(const std::string& reason) {
    // The other two module failures pass their reason through here, which gives them the same kind
    // and opening words.
    return errorOf(ErrorKind::Module, 0, "cannot load the CUT filter module: " + reason);
}

Error moduleLacksExport(const std::string& path, const char* name) {
    return moduleNotLoaded(path + " lacks the export " + name);
}

Error noModuleBeside(const std::string& moduleFile, const std::string& folder, const std::string& otherFolder) {
    return moduleNotLoaded("no " + moduleFile + " in " + folder + " or " + otherFolder);
}

// ---- a file to read ----------------------------------------------------------------

Error cannotOpen(int cause) {
    // `cause` is a system error number, as platform::lastError() gives it; platform::errorText
    // puts it into words.
    return errorOf(ErrorKind::OpenFailed, 0, "cannot open the file: " + platform::errorText(cause));
}

// The message starts at its verb and the Error carries no file, so whoever shows it has to put the
// name in front.
Error isAFolder() {
    return errorOf(ErrorKind::NotRegular, 0, "is a folder, not an image file");
}

// kindWords completes the sentence: a Fifo gives "not a regular file: a FIFO". Passing Regular
// would make it contradict itself.
Error notRegular(platform::FileKind kind) {
    return errorOf(ErrorKind::NotRegular, 0, "not a regular file: " + kindWords(kind));
}

std::string kindWords(platform::FileKind kind) {
    switch (kind) {
        case platform::FileKind::Regular:
            return "a regular file";
        case platform::FileKind::Folder:
            return "a folder";
        case platform::FileKind::Fifo:
            return "a FIFO";
        case platform::FileKind::Socket:
            return "a socket";
        case platform::FileKind::CharacterDevice:
            return "a character device";
        case platform::FileKind::BlockDevice:
            return "a block device";
        case platform::FileKind::Other:
            break;
    }
    return "neither a file nor a folder";
}

// The Error's file is set to the palette, because the file that failed is not the image the caller
// asked for.
Error cannotOpenPalette(int cause, const std::string& palette) {
    return errorOf(ErrorKind::OpenFailed, 0, "cannot open the palette file: " + platform::errorText(cause),
                   std::nullopt, palette);
}

Error kernelCannotOpen() {
    return errorOf(ErrorKind::OpenFailed, RESULT_OPEN_FAILED, "the kernel cannot open the file");
}

// ---- where a CUT file goes wrong ------------------------------------------------------

Error refusal(const Fault& fault, ResultCode code, std::optional<uint32_t> row) {
    // Built before the switch because five of the cases use it: row 5 of height 200 gives "row 5
    // of 200". The number is printed as the walk gave it. `fault.row` feeds only the sentence and
    // the `row` parameter only the Error's field; nothing here checks that they agree.
    const std::string ofHeight = " of " + std::to_string(fault.height);
    const std::string rowOf = "row " + std::to_string(fault.row) + ofHeight;
    // The fault alone picks the kind: a bad header is NotCut, a file that ends too early is
    // Truncated, and a row whose bytes are wrong is BadRow. `code` is passed through unchanged.
    switch (fault.what) {
        case Fault::What::HeaderShort:
            // A size of 4 gives "4 bytes is too short for the 6-byte header"; an unknown size, -1,
            // gives "it is too short".
            return errorOf(ErrorKind::NotCut, code,
                           "not a CUT file: " +
                               (fault.fileSize >= 0 ? std::to_string(fault.fileSize) + " bytes is" : "it is") +
                               " too short for the 6-byte header",
                           row);
        case Fault::What::ReservedSet: {
            // "0x", four digits and the closing zero take 7 bytes, and a 16-bit word never needs
            // more than four digits, so 8 are enough.
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%04X", static_cast<unsigned>(fault.reserved));
            return errorOf(ErrorKind::NotCut, code,
                           std::string("not a CUT file: the header's reserved word is ") + hex + ", not 0", row);
        }
        case Fault::What::NoPixels:
            return errorOf(ErrorKind::NotCut, code, "not a CUT file: the header gives a width or height of 0", row);
        case Fault::What::EndsBeforeRow:
            return errorOf(ErrorKind::Truncated, code, "truncated: the file ends before " + rowOf, row);
        case Fault::What::ByteCountZero:
            return errorOf(ErrorKind::BadRow, code, rowOf + " has a byte count of 0", row);
        case Fault::What::EndsInsideRow:
            return errorOf(ErrorKind::Truncated, code, "truncated: the file ends inside " + rowOf, row);
        case Fault::What::RowDoesNotDecode:
            return errorOf(ErrorKind::BadRow, code,
                           rowOf + " does not decode: its packets are malformed or give more than the width of " +
                               std::to_string(fault.width) + " pixels",
                           row);
        case Fault::What::OpensEmpty:
            return errorOf(ErrorKind::BadRow, code, rowOf + " begins with an empty packet, which CUT readers refuse",
                           row);
        case Fault::What::Unknown:
            break;
    }
    // No fact is known here, so the sentence stays general and the kind is NotCut whatever `code`
    // says.
    return errorOf(ErrorKind::NotCut, code, "not a CUT file", row);
}

// Goes through refusal so that the sentence about a short header is worded in one place.
Error headerTooShort(uint64_t fileSize) {
    Fault fault;
    fault.what = Fault::What::HeaderShort;
    // The field is signed because a negative size means unknown.
    fault.fileSize = static_cast<int64_t>(fileSize);
    return refusal(fault, RESULT_INVALID_FILE);
}

// ---- limits ----------------------------------------------------------------------------

Error overPixelLimitError(uint32_t width, uint32_t height, uint64_t limit) {
    return errorOf(ErrorKind::TooLarge, 0, overPixelLimit(width, height, limit));
}

Error sizeNoCutHolds(uint32_t width, uint32_t height) {
    // Any verdict other than TooLarge gets the "no pixels" sentence below, so call this only for a
    // size that judgeCutSize has refused.
    if (judgeCutSize(width, height) == CutSizeVerdict::TooLarge) {
        return errorOf(ErrorKind::TooLarge, 0,
                       describeSize(width, height) + " is too large for a CUT image (at most " +
                           std::to_string(kMaxCutDimension) + " x " + std::to_string(kMaxCutDimension) + ")");
    }
    return errorOf(ErrorKind::Unsupported, 0,
                   describeSize(width, height) + " holds no pixels, and a CUT image holds at least one");
}

// Only the count is grouped: 1000 indices for 40 x 30 reads "the image holds 1,000 indices, not 40
// x 30".
Error indicesNotWidthTimesHeight(uint64_t count, uint32_t width, uint32_t height) {
    return errorOf(ErrorKind::Unsupported, 0,
                   "the image holds " + groupDigits(count) + " indices, not " + describeSize(width, height));
}

// ---- the filter's codes --------------------------------------------------------------------

std::string resultMeaning(ResultCode code) {
    switch (code) {
        case RESULT_SUCCESS:
            return "done";
        case RESULT_NO_MEMORY:
            return "out of memory";
        case RESULT_ENCODE_FAILED:
            return "a row does not fit the 65,535 bytes of a CUT row record";
        case RESULT_BAD_ROW:
            return "a row record is empty, cut short or does not decode";
        case RESULT_INVALID_FILE:
            return "not a CUT file";
        case RESULT_OPEN_FAILED:
            return "cannot open or create the file";
        case RESULT_BAD_BITS_PER_PIXEL:
            return "a CUT image has 8 bits per pixel";
        default:
            return "the filter failed";
    }
}

// The caller chooses the kind, as the code alone does not settle it here; saveFailed derives its
// kind from the code.
Error loadFailed(ErrorKind kind, ResultCode code, std::optional<uint32_t> row) {
    return errorOf(kind, code, resultMeaning(code), row);
}

// Some codes need other words when saving: RESULT_INVALID_FILE, "not a CUT file" in resultMeaning,
// here means that the output was not written in full.
Error saveFailed(ResultCode code) {
    switch (code) {
        case RESULT_OPEN_FAILED:
            return errorOf(ErrorKind::OpenFailed, code, "cannot create the file");
        case RESULT_ENCODE_FAILED:
            return errorOf(ErrorKind::TooLarge, code,
                           "a row does not fit the 65,535 bytes of a CUT row record (a row this wide must have "
                           "some runs of equal pixels)");
        case RESULT_INVALID_FILE:
            return errorOf(ErrorKind::WriteFailed, code, "the file could not be written in full (is the disk full?)");
        case RESULT_NO_MEMORY:
            return errorOf(ErrorKind::NoMemory, code, resultMeaning(code));
        default:
            // Codes without a case above end here as Unsupported, with resultMeaning's general
            // sentence for those it does not know either.
            return errorOf(ErrorKind::Unsupported, code, resultMeaning(code));
    }
}

// ---- saving --------------------------------------------------------------------------------

Error palExtension() {
    return errorOf(ErrorKind::Unsupported, 0,
                   "a CUT image cannot take the extension .PAL, which names its palette file");
}

Error filterCannotTakePath() {
    return errorOf(ErrorKind::Unsupported, 0,
                   "the filter cannot write to this path: it is not UTF-8, or too long for the filter's "
                   "259-character palette path");
}

Error paletteNotWritten(const std::string& palette) {
    return errorOf(ErrorKind::WriteFailed, 0, "the palette file could not be written in full", std::nullopt,
                   palette);
}

// ---- outputs renamed into place (OutputFiles) -------------------------------------------------

Error outputIsFolder(const std::string& path) {
    // Like outputExists and noSuchFolder, this message has no subject of its own; the name it
    // speaks of is in the Error's file.
    return errorOf(ErrorKind::NotRegular, 0, "is a folder", std::nullopt, path);
}

Error outputExists(const std::string& path) {
    return errorOf(ErrorKind::Exists, 0, "already exists", std::nullopt, path);
}

Error noSuchFolder(const std::string& folder) {
    return errorOf(ErrorKind::OpenFailed, 0, "no such folder", std::nullopt, folder);
}

// The Error names the output the caller asked for, while the folder that refused the new file
// appears only in the message.
Error cannotCreateIn(const std::string& path, const std::string& folder, int cause) {
    return errorOf(ErrorKind::OpenFailed, 0,
                   "cannot create a file in the folder " + folder + ": " + platform::errorText(cause), std::nullopt,
                   path);
}

Error cannotOpenFolder(const std::string& path, const std::string& folder, int cause) {
    return errorOf(ErrorKind::OpenFailed, 0, "cannot open the folder " + folder + ": " + platform::errorText(cause),
                   std::nullopt, path);
}

Error cannotWrite(const std::string& path, int cause) {
    return errorOf(ErrorKind::WriteFailed, 0, "cannot write the file: " + platform::errorText(cause), std::nullopt,
                   path);
}

// Same kind as cannotWrite; only the words tell a failed sync from a failed write.
Error cannotSync(const std::string& path, int cause) {
    return errorOf(ErrorKind::WriteFailed, 0, "cannot write the file to disk: " + platform::errorText(cause),
                   std::nullopt, path);
}

Error cannotRename(const std::string& path, int cause) {
    return errorOf(ErrorKind::WriteFailed, 0,
                   "cannot rename the finished file into place: " + platform::errorText(cause), std::nullopt, path);
}

}  // namespace sentences
}  // namespace drhalo
