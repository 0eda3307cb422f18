// The rescue of a damaged CUT file, and its report's fields as JSON.

#include "rescue.hpp"

#include "sentences.hpp"

namespace drhalo {
namespace rescue {

std::vector<ByteRange> rowRuns(const std::vector<RescuedRow>& rows, RescuedRow kind) {
    std::vector<ByteRange> runs;
    for (std::size_t row = 0; row < rows.size(); ++row) {
        if (rows[row] != kind) {
            continue;
        }
        if (!runs.empty() && runs.back().last + 1 == row) {
            runs.back().last = row;
        } else {
            runs.push_back(ByteRange{row, row});
        }
    }
    return runs;
}

}  // namespace rescue

namespace {

void appendRuns(std::string& json, const char* key, const std::vector<ByteRange>& runs) {
    json += ",\"";
    json += key;
    json += "\":[";
    for (std::size_t i = 0; i < runs.size(); ++i) {
        json += i == 0 ? "[" : ",[";
        json += std::to_string(runs[i].first) + "," + std::to_string(runs[i].last) + "]";
    }
    json += "]";
}

}  // namespace

std::string rescueJson(const RescueReport& report) {
    std::string json = "{\"width\":" + std::to_string(report.width) + ",\"height\":" + std::to_string(report.height) +
                       ",\"rows_exact\":" + std::to_string(report.rowsExact) +
                       ",\"rows_partial\":" + std::to_string(report.rowsPartial) +
                       ",\"rows_filled\":" + std::to_string(report.rowsFilled);
    appendRuns(json, "partial_rows", rescue::rowRuns(report.rows, RescuedRow::Partial));
    appendRuns(json, "filled_rows", rescue::rowRuns(report.rows, RescuedRow::Filled));
    appendRuns(json, "skipped", report.skipped);
    json += ",\"placement\":\"";
    json += sentences::placementWords(report.placement);
    json += "\",\"replaced\":{";
    std::string replaced;
    const auto replace = [&](const char* field, const std::optional<uint16_t>& old) {
        if (old) {
            replaced += replaced.empty() ? "\"" : ",\"";
            replaced += std::string(field) + "\":" + std::to_string(*old);
        }
    };
    replace("width", report.headerWidth);
    replace("height", report.headerHeight);
    replace("reserved", report.headerReserved);
    json += replaced + "}}";
    return json;
}

}  // namespace drhalo
