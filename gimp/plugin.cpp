// file-cut: Dr. Halo CUT images in GIMP 2.10.
//
// GIMP runs this program with the procedure to run: it registers
// file-cut-load for the extension .cut (the header has no magic number),
// its thumbnail loader, and file-cut-save, the export. libgimp is C: no
// exception leaves run(), and every failure returns GIMP's execution error
// with the sentence that says why.
#include <libgimp/gimp.h>
#include <libgimp/gimpui.h>

#include <exception>
#include <new>
#include <optional>
#include <string>

#include "file_cut.hpp"

namespace {

// These three names tie query() to run(): GIMP passes the registered string back, and run()
// compares it with the same constants. A name changed on one side only would end in a calling
// error.
constexpr char kLoadProc[] = "file-cut-load";
constexpr char kThumbnailProc[] = "file-cut-load-thumb";
constexpr char kSaveProc[] = "file-cut-save";
constexpr char kBinary[] = "file-cut";
constexpr char kMimeType[] = "image/x-halo-cut";
constexpr char kAuthor[] = "The halocut developers";
constexpr char kDate[] = "2026";

// GimpParamDef's fields are not const in GIMP 2.10's headers.
constexpr GimpParamDef param(GimpPDBArgType type, const char* name, const char* description) {
    return GimpParamDef{type, const_cast<gchar*>(name), const_cast<gchar*>(description)};
}

// Each procedure is installed before a handler names it, since GIMP registers handlers only for
// procedures it already knows. The order of each argument array is the order of params in run(),
// so moving an entry means changing the index that reads it.
void query() {
    static const GimpParamDef loadArgs[] = {
        param(GIMP_PDB_INT32, "run-mode", "The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }"),
        param(GIMP_PDB_STRING, "filename", "The name of the file to load"),
        param(GIMP_PDB_STRING, "raw-filename", "The name entered"),
    };
    static const GimpParamDef loadReturns[] = {
        param(GIMP_PDB_IMAGE, "image", "Output image"),
    };
    // No run mode comes first here, unlike in the other two lists, so the file name is params[0]
    // in runThumbnail but params[1] in runLoad and params[3] in runSave.
    static const GimpParamDef thumbnailArgs[] = {
        param(GIMP_PDB_STRING, "filename", "The name of the file to load"),
        param(GIMP_PDB_INT32, "thumb-size", "Preferred thumbnail size"),
    };
    static const GimpParamDef thumbnailReturns[] = {
        param(GIMP_PDB_IMAGE, "image", "Thumbnail image"),
        param(GIMP_PDB_INT32, "image-width", "Width of the full-sized image"),
        param(GIMP_PDB_INT32, "image-height", "Height of the full-sized image"),
    };
    static const GimpParamDef saveArgs[] = {
        param(GIMP_PDB_INT32, "run-mode", "The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }"),
        param(GIMP_PDB_IMAGE, "image", "Input image"),
        param(GIMP_PDB_DRAWABLE, "drawable", "Drawable to export"),
        param(GIMP_PDB_STRING, "filename", "The name of the file to export the image in"),
        param(GIMP_PDB_STRING, "raw-filename", "The name entered"),
    };

    gimp_install_procedure(
        kLoadProc, "Loads Dr. Halo CUT images",
        "Opens a Dr. Halo CUT image as an indexed image with the 256 colours of its PAL file (NAME.PAL beside "
        "it), or of the grey palette when it has none. The largest image opened is 16384 x 16384 pixels, unless "
        "GIMP was started with HALO_MAX_PIXELS=N (0 for no limit).",
        kAuthor, kAuthor, kDate, "Dr. Halo CUT image", nullptr, GIMP_PLUGIN, G_N_ELEMENTS(loadArgs),
        G_N_ELEMENTS(loadReturns), loadArgs, loadReturns);
    gimp_register_file_handler_mime(kLoadProc, kMimeType);
    // The extension alone: a CUT header has no magic number to match.
    gimp_register_magic_load_handler(kLoadProc, "cut", "", "");

    gimp_install_procedure(kThumbnailProc, "Loads a thumbnail of a Dr. Halo CUT image",
                           "A scaled-down copy of the image, taking every Nth row and column as it decodes.",
                           kAuthor, kAuthor, kDate, nullptr, nullptr, GIMP_PLUGIN, G_N_ELEMENTS(thumbnailArgs),
                           G_N_ELEMENTS(thumbnailReturns), thumbnailArgs, thumbnailReturns);
    gimp_register_thumbnail_loader(kLoadProc, kThumbnailProc);

    // The star in each image type admits the variant with alpha as well; exportCut then leaves the
    // alpha out of the file.
    gimp_install_procedure(
        kSaveProc, "Exports Dr. Halo CUT images",
        "Writes the image as a Dr. Halo CUT file and its palette as NAME.PAL beside it. An indexed image is "
        "written exactly, a grey one with the grey palette; an RGB image of at most 256 colours is indexed "
        "exactly, and one of more is refused (convert it to indexed first). Interactive exports offer GIMP's "
        "own conversion to indexed.",
        kAuthor, kAuthor, kDate, "Dr. Halo CUT image", "INDEXED*, GRAY*, RGB*", GIMP_PLUGIN,
        G_N_ELEMENTS(saveArgs), 0, saveArgs, nullptr);
    gimp_register_file_handler_mime(kSaveProc, kMimeType);
    gimp_register_save_handler(kSaveProc, "cut", "");
}

// What run() hands back: a status, and the image or the reason with it.
class Reply {
public:
    // Success is the starting answer, so a handler that simply returns has succeeded; a failing
    // one must call fail() or finish() first.
    Reply(gint* count, GimpParam** values) : count_(count), values_(values) { finish(GIMP_PDB_SUCCESS); }

    // Sets the count back to 1, which drops values added before: a failure after add() reports the
    // status and the reason, and no image.
    void finish(GimpPDBStatusType status) {
        values[0].type = GIMP_PDB_STATUS;
        values[0].data.d_status = status;
        *count_ = 1;
        *values_ = values;
    }
    void fail(const std::string& reason) {
        finish(GIMP_PDB_EXECUTION_ERROR);
        // GIMP gets a bare pointer, so the text is copied into static storage first; a local
        // string would be gone before it is read. The pointer holds until the next fail().
        message = reason;
        values[1].type = GIMP_PDB_STRING;
        values[1].data.d_string = message.data();
        *count_ = 2;
    }
    // Writes at the current count, then raises it: after the status the first value goes to slot 1
    // and the count becomes 2. Three values fit, as many as runThumbnail adds.
    void add(GimpParam value) { values[(*count_)++] = value; }

private:
    // GIMP reads these after run() returns, before it calls again.
    static inline GimpParam values[4];
    static inline std::string message;
    gint* count_;
    GimpParam** values_;
};

// The file name argument, or the failure when a script passed none.
std::optional<std::string> fileName(const GimpParam& param, Reply& reply) {
    // The null test must stand first, as the second test reads through the pointer.
    if (param.data.d_string == nullptr || *param.data.d_string == '\0') {
        reply.fail("no file name was given");
        return std::nullopt;
    }
    return std::string(param.data.d_string);
}

GimpParam imageValue(gint32 image) {
    GimpParam value{};
    value.type = GIMP_PDB_IMAGE;
    value.data.d_image = image;
    return value;
}

GimpParam intValue(uint32_t number) {
    GimpParam value{};
    value.type = GIMP_PDB_INT32;
    value.data.d_int32 = static_cast<gint32>(number);
    return value;
}

void runLoad(const GimpParam* params, Reply& reply) {
    const std::optional<std::string> name = fileName(params[1], reply);
    if (!name) {
        return;
    }
    const std::string& path = *name;
    // The UTF-8 form is for display alone; openCut gets the name in the bytes that GIMP passed,
    // since a converted one might not match the name on disk.
    gimp_progress_init_printf("Opening '%s'", gimp_filename_to_utf8(path.c_str()));
    filecut::Opened opened;
    std::string error;
    if (!filecut::openCut(path, 0, opened, error)) {
        reply.fail(error);
        return;
    }
    gimp_progress_update(1.0);
    reply.add(imageValue(opened.image));
}

void runThumbnail(const GimpParam* params, Reply& reply) {
    const std::optional<std::string> name = fileName(params[0], reply);
    if (!name) {
        return;
    }
    const std::string& path = *name;
    const gint32 size = params[1].data.d_int32;
    filecut::Opened opened;
    std::string error;
    // A size of 0 or less becomes 128, which also keeps a negative number from turning into a huge
    // unsigned one: -1 would be 4294967295.
    if (!filecut::openCut(path, size > 0 ? static_cast<uint32_t>(size) : 128, opened, error)) {
        reply.fail(error);
        return;
    }
    reply.add(imageValue(opened.image));
    // These are the full image's sizes, not the thumbnail's, added in the order query() declares
    // because GIMP reads results by position.
    reply.add(intValue(opened.width));
    reply.add(intValue(opened.height));
}

void runSave(const GimpParam* params, Reply& reply) {
    const auto mode = static_cast<GimpRunMode>(params[0].data.d_int32);
    // Neither id is const: gimp_export_image may replace both with those of its own copy, and
    // exportCut must work on whatever they hold afterwards.
    gint32 image = params[1].data.d_int32;
    gint32 drawable = params[2].data.d_int32;
    const std::optional<std::string> name = fileName(params[3], reply);
    if (!name) {
        return;
    }
    const std::string& path = *name;
    // As the stock GIF plug-in does: interactive runs let GIMP's export helper
    // flatten a copy of the image and convert it to indexed the way GIMP
    // does; scripts get the image as it is.
    filecut::OwnedImage exported;
    const bool interactive = mode == GIMP_RUN_INTERACTIVE || mode == GIMP_RUN_WITH_LAST_VALS;
    if (interactive) {
        // The export helper can open a dialog, which needs the GTK that this call sets up. Script
        // runs skip it and so need no display.
        gimp_ui_init(kBinary, FALSE);
        const GimpExportReturn answer = gimp_export_image(
            &image, &drawable, "CUT",
            static_cast<GimpExportCapabilities>(GIMP_EXPORT_CAN_HANDLE_INDEXED | GIMP_EXPORT_CAN_HANDLE_GRAY));
        // Cancelling has a status of its own and carries no message; nothing has been written at
        // this point.
        if (answer == GIMP_EXPORT_CANCEL) {
            reply.finish(GIMP_PDB_CANCEL);
            return;
        }
        // With any other answer `image` is still the user's own and must not be deleted, so
        // ownership is taken in this case alone.
        if (answer == GIMP_EXPORT_EXPORT) {
            exported = filecut::OwnedImage(image);  // the helper's copy, deleted once written
        }
    }
    gimp_progress_init_printf("Exporting '%s'", gimp_filename_to_utf8(path.c_str()));
    std::string error;
    // The fourth argument turns on the message about lost transparency, for script runs only.
    if (!filecut::exportCut(image, drawable, path, !interactive, error)) {
        reply.fail(error);
        return;
    }
    gimp_progress_update(1.0);
}

void run(const gchar* name, gint count, const GimpParam* params, gint* returnCount, GimpParam** returnValues) {
    // Built outside the try block so that the catch clauses can still answer through it.
    Reply reply(returnCount, returnValues);
    try {
        // GEGL must be up before the first buffer access; exportCut reads its pixels through
        // gegl_buffer_get.
        gegl_init(nullptr, nullptr);
        const std::string procedure = name;
        // The counts guard the indexing: runSave reads up to params[3] and so needs 4. Too few
        // arguments and an unknown name both end in the calling error.
        if (procedure == kLoadProc && count >= 3) {
            runLoad(params, reply);
        } else if (procedure == kThumbnailProc && count >= 2) {
            runThumbnail(params, reply);
        } else if (procedure == kSaveProc && count >= 4) {
            runSave(params, reply);
        } else {
            reply.finish(GIMP_PDB_CALLING_ERROR);
        }
    } catch (const std::bad_alloc&) {
        // bad_alloc is itself a std::exception, so its clause must precede the general one.
        reply.fail("not enough memory");
    } catch (const std::exception& failure) {
        reply.fail(std::string("the CUT plug-in failed: ") + failure.what());
    } catch (...) {
        reply.fail("the CUT plug-in failed");
    }
}

}  // namespace

// The null slots are the init and quit hooks. MAIN() refers to this variable by name, so it cannot
// be renamed.
const GimpPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, query, run};

MAIN()
