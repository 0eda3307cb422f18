// The rescue of a damaged CUT image, handed over as bytes: whatever they
// are, the rescue reads nothing outside them (the sanitizers watch the
// bytes, which are exactly the input), writes nothing outside its image,
// ends in an image with a report that adds up or in the plain load's own
// refusal, and gives a file that a plain load takes exactly as that load
// does. Its time is linear in the bytes, the search for records included:
// the run's time limit catches an input that is not.
//
// Input: the CUT file, then one byte, the fill index. Shorter inputs are a
// CUT file alone, filled with 0.

#include <algorithm>
#include <cstdint>
#include <span>

#include "drhalo/host.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kova::test::reset();
    const std::span<const uint8_t> cut(data, size > 1 ? size - 1 : size);
    const uint8_t fill = size > 1 ? data[size - 1] : 0;
    const drhalo::Module module = drhalo::Module::linked();
    const drhalo::Source source = drhalo::Source::memory(cut);

    drhalo::LoadOptions options;
    options.maxPixels = uint64_t{1} << 24;  // the fuzzer's memory budget
    const auto plain = drhalo::loadImage(module, source, options);
    options.rescue = true;
    options.fill = fill;
    const auto rescued = drhalo::loadImage(module, source, options);

    if (plain) {
        halofuzz::check(rescued.ok(), "a file that a plain load takes is refused by the rescue");
    }
    if (!rescued) {
        halofuzz::check(!rescued.error().message.empty(), "a refused rescue without a sentence");
        if (!plain && rescued.error().kind != drhalo::ErrorKind::TooLarge) {
            halofuzz::check(rescued.error().message == plain.error().message,
                            "a rescue refused otherwise than the plain load");
        }
    } else {
        const drhalo::Image& image = rescued.value();
        halofuzz::check(image.rescue.has_value(), "a rescue without its report");
        const drhalo::RescueReport& report = *image.rescue;
        halofuzz::check(image.width >= 1 && image.width <= 0xFFFF && image.height >= 1 && image.height <= 0xFFFF,
                        "a rescued size that no CUT image has");
        halofuzz::check(image.indices.size() == std::size_t{image.width} * image.height,
                        "a rescued image whose indices are not width x height");
        halofuzz::check(uint64_t{image.width} * image.height <= options.maxPixels, "a rescue over the pixel limit");
        halofuzz::check(report.width == image.width && report.height == image.height && report.rows.size() == image.height,
                        "a report of another size");
        uint32_t exact = 0;
        uint32_t partial = 0;
        uint32_t filled = 0;
        for (uint32_t y = 0; y < image.height; ++y) {
            exact += report.rows[y] == drhalo::RescuedRow::Exact ? 1 : 0;
            partial += report.rows[y] == drhalo::RescuedRow::Partial ? 1 : 0;
            if (report.rows[y] == drhalo::RescuedRow::Filled) {
                ++filled;
                const auto row = image.indices.begin() + static_cast<std::ptrdiff_t>(std::size_t{y} * image.width);
                halofuzz::check(std::all_of(row, row + image.width, [fill](uint8_t p) { return p == fill; }),
                                "a filled row of other pixels than the fill");
            }
        }
        halofuzz::check(exact == report.rowsExact && partial == report.rowsPartial && filled == report.rowsFilled,
                        "the report's counts do not add up");
        uint64_t after = 6;
        for (const drhalo::ByteRange& range : report.skipped) {
            halofuzz::check(range.first >= after && range.first <= range.last && range.last < cut.size(),
                            "skipped bytes out of order or outside the file");
            after = range.last + 2;
        }
        halofuzz::check(!drhalo::describeRescue(report).empty() && drhalo::rescueJson(report).front() == '{',
                        "a report without words");
        if (plain) {
            halofuzz::check(image.indices == plain->indices && image.width == plain->width,
                            "a sound file rescued into another image");
            halofuzz::check(report.rowsExact == image.height && report.skipped.empty(),
                            "a sound file with rows or bytes reported lost");
        }
    }

    halofuzz::checkNothingHeld();
    halofuzz::check(kova::test::memoryFolderCount() == 0, "a memory folder is left");
    return 0;
}
