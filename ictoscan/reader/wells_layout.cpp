/*
 * Describes each well of the wells layout as its own recording. The Well_ groups are found and
 * sorted, and each must hold continuous Raw samples. Then the ExperimentSettings and
 * ExperimentInfo string datasets are loaded as JSON documents and checked for event-based ranges.
 * The converter settings come from the first of root attributes, ExperimentSettings and
 * ExperimentInfo that holds them, giving one sampling rate and one microvolt conversion for the
 * plate; the TOC gives the frame count. Each well then gets channel positions from its stored
 * indices, its count type, storage and the whole frames its Raw holds. The two SettingsDocuments
 * are parsed once and shared by every step that reads them.
 */
#include "ictoscan/reader/wells_layout.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "ictoscan/reader/readers.hpp"
#include "ictoscan/reader/recording_layout.hpp"

namespace ictoscan {
namespace {

using Json = nlohmann::json;

constexpr const char* kToc = "TOC";
constexpr const char* kWellPrefix = "Well_";
constexpr const char* kStoredIndices = "StoredChIdxs";
constexpr const char* kRaw = "Raw";
constexpr const char* kExperimentSettings = "ExperimentSettings";
constexpr const char* kExperimentInfo = "ExperimentInfo";
constexpr const char* kRootAttributes = "root attributes";
// Any one of these root attributes makes the root attributes the settings source, and then all
// five are required.
constexpr const char* kRootConverterAttributes[] = {"SamplingRate", "MinAnalogValue", "MaxAnalogValue",
                                                    "MinDigitalValue", "MaxDigitalValue"};
// TOC rows are read 65536 at a time, so the buffer never exceeds 2 x 65536 int64 values (1 MiB),
// whatever the table's length.
constexpr hsize_t kTocRowsPerRead = 1 << 16;
constexpr const char* kSparseRefusal =
    "event-based sparse storage keeps only stretches around events, and the detector needs the continuous signal";

// The shortest text that reads back as the same double.
std::string numberText(double value) {
    // to_chars without a format gives the shortest round-tripping form, which fits in this buffer.
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// ---- Well names

struct WellName {
    std::string letters;
    std::string number;  // without leading zeros, so that longer means larger
};

// "Well_A012" gives letters "A" and number "12"; "Well_B000" gives "0", because the search for a
// non-zero digit is capped at the last character. "Well_12" (no letters), "Well_A" (no digits) and
// "Well_A1b" (a letter after the digits) are not well names.
std::optional<WellName> parseWellName(const std::string& name) {
    if (!name.starts_with(kWellPrefix)) return std::nullopt;
    const std::string rest = name.substr(std::char_traits<char>::length(kWellPrefix));
    const size_t digitsAt = rest.find_first_of("0123456789");
    if (digitsAt == 0 || digitsAt == std::string::npos) return std::nullopt;
    const auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    if (!std::all_of(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(digitsAt), isLetter) ||
        !std::all_of(rest.begin() + static_cast<ptrdiff_t>(digitsAt), rest.end(), isDigit)) {
        return std::nullopt;
    }
    const size_t significant = std::min(rest.find_first_not_of('0', digitsAt), rest.size() - 1);
    return WellName{rest.substr(0, digitsAt), rest.substr(significant)};
}

// Only called on names that wellNames already accepted, so both dereferences hold. The number's
// length orders before its text (A2 before A10), letters compare case-sensitively, and the full
// name breaks ties such as Well_A01 against Well_A1.
bool naturallyBefore(const std::string& a, const std::string& b) {
    const WellName x = *parseWellName(a);
    const WellName y = *parseWellName(b);
    return std::forward_as_tuple(x.letters, x.number.size(), x.number, a) <
           std::forward_as_tuple(y.letters, y.number.size(), y.number, b);
}

// The existence test comes first so that a missing name answers false instead of failing the type
// query.
bool isRootDataset(const H5::H5File& file, const char* name) {
    return file.nameExists(name) && file.childObjType(name) == H5O_TYPE_DATASET;
}

// ---- Settings

// The one string of a string dataset; std::nullopt for a variable-length
// string that was never written (a null pointer, which is never read). A
// fixed-length string is read byte for byte: a stray NUL inside it would end
// it early as a C string.
std::optional<std::string> stringOf(const H5::DataSet& dataset) {
    // A fixed-length string is read with the file's own type into a buffer of exactly its size,
    // trailing NULs included; the constructor drops them later.
    const H5::StrType type = dataset.getStrType();
    if (!type.isVariableStr()) {
        std::string text(type.getSize(), '\0');
        dataset.read(text.data(), type);
        return text;
    }
    // The memory type keeps the file's character set. The library allocates the string, so it is
    // copied and then released with H5free_memory.
    H5::StrType memory(H5::PredType::C_S1, H5T_VARIABLE);
    memory.setCset(type.getCset());
    char* text = nullptr;
    dataset.read(&text, memory);
    if (text == nullptr) return std::nullopt;
    std::string copy(text);
    H5free_memory(text);
    return copy;
}

// A root dataset holding one JSON string, read once and parsed when first
// needed. The JSON may carry control characters no parser accepts (the NULs
// of a fixed-length field, stray bytes of the writer); they are dropped. A
// null string counts as no document.
class SettingsDocument {
public:
    // A missing dataset is not an error: the document is simply absent. A wrong kind, type or
    // count of strings throws.
    SettingsDocument(const H5::H5File& file, const char* name) : name_(name) {
        if (!file.nameExists(name)) return;
        if (file.childObjType(name) != H5O_TYPE_DATASET) throw std::runtime_error(name_ + " is not a dataset");
        const H5::DataSet dataset = file.openDataSet(name);
        if (dataset.getTypeClass() != H5T_STRING) throw std::runtime_error(name_ + " does not hold a string");
        const hssize_t strings = dataset.getSpace().getSimpleExtentNpoints();
        // Only a single-element dataspace is accepted; an empty one (0) or an array of strings is
        // refused.
        if (strings != 1) {
            throw std::runtime_error(name_ + " holds " + std::to_string(strings) + " strings where one was expected");
        }
        std::optional<std::string> text = stringOf(dataset);
        if (!text) return;
        // Keeps tab, LF and CR and drops every other byte below 0x20 and DEL; bytes from 0x80 up,
        // as in UTF-8 text, stay.
        std::erase_if(*text, [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7f;
        });
        text_ = std::move(text);
    }

    bool present() const { return text_.has_value(); }
    const std::string& name() const { return name_; }

    // The parsed document; throws naming the dataset when it is no JSON.
    const Json& json() {
        if (!json_) {
            try {
                json_ = Json::parse(*text_);
            } catch (const Json::exception& e) {
                throw std::runtime_error(name_ + " holds no valid JSON (" + e.what() + ")");
            }
        }
        return *json_;
    }

    // The parsed document, or null when it is absent or no JSON.
    const Json* jsonIfValid() {
        if (!present()) return nullptr;
        if (!json_) {
            // With exceptions off, invalid JSON comes back as a discarded value and nothing is
            // cached, so a later json() reparses and throws with the parser's message.
            Json parsed = Json::parse(*text_, nullptr, false);
            if (parsed.is_discarded()) return nullptr;
            json_ = std::move(parsed);
        }
        return &*json_;
    }

private:
    std::string name_;
    std::optional<std::string> text_;
    std::optional<Json> json_;
};

using KeyPath = std::initializer_list<const char*>;

// {"A", "B"} gives "A.B", as used in error messages.
std::string dotted(KeyPath keys) {
    std::string text;
    for (const char* key : keys) text += (text.empty() ? "" : ".") + std::string(key);
    return text;
}

// The member at the end of a path of keys, or null when any key is missing.
const Json* memberAt(const Json& root, KeyPath keys) {
    const Json* node = &root;
    for (const char* key : keys) {
        if (!node->is_object()) return nullptr;
        const auto member = node->find(key);
        if (member == node->end()) return nullptr;
        node = &*member;
    }
    return node;
}

// is_number accepts integer, unsigned and floating JSON values alike; each is converted to double.
double numberIn(SettingsDocument& document, KeyPath keys) {
    const Json* member = memberAt(document.json(), keys);
    if (member == nullptr) throw std::runtime_error(document.name() + " has no " + dotted(keys));
    if (!member->is_number()) throw std::runtime_error(document.name() + ": " + dotted(keys) + " is not a number");
    return member->get<double>();
}

struct ConverterSettings {
    double samplingRate = 0.0;
    double minAnalog = 0.0;
    double maxAnalog = 0.0;
    double minDigital = 0.0;
    double maxDigital = 0.0;
    std::string source;  // which of the three places they came from
};

// The checks come before readAttributeValue so that a missing, non-numeric or multi-valued
// attribute is refused with its name, since that reader takes only the first value.
double rootConverterAttribute(const H5::H5File& file, const char* name) {
    const std::string what = std::string("root attribute ") + name;
    if (!file.attrExists(name)) {
        throw std::runtime_error(what + " missing (the other converter settings are root attributes)");
    }
    const H5::Attribute attribute = file.openAttribute(name);
    const H5T_class_t type = attribute.getTypeClass();
    if (type != H5T_INTEGER && type != H5T_FLOAT) throw std::runtime_error(what + " is not a number");
    const hssize_t values = attribute.getSpace().getSimpleExtentNpoints();
    if (values != 1) {
        throw std::runtime_error(what + " holds " + std::to_string(values) + " values where one was expected");
    }
    return readAttributeValue(file, "/", name);
}

// The elements of a braced initializer are evaluated left to right, so the first missing attribute
// in this order is the one reported.
ConverterSettings settingsFromRootAttributes(const H5::H5File& file) {
    return {rootConverterAttribute(file, "SamplingRate"),    rootConverterAttribute(file, "MinAnalogValue"),
            rootConverterAttribute(file, "MaxAnalogValue"),  rootConverterAttribute(file, "MinDigitalValue"),
            rootConverterAttribute(file, "MaxDigitalValue"), kRootAttributes};
}

// Readers of this layout disagree on what a scale factor other than 1 means,
// and no file seen carries one, so only 1 (or none) is read.
void requireUnitScaleFactor(SettingsDocument& settings) {
    // A missing or null factor counts as 1. An integer 1 also passes, since it compares equal once
    // read as double.
    const Json* factor = memberAt(settings.json(), {"ValueConverter", "ScaleFactor"});
    if (factor == nullptr || factor->is_null()) return;
    if (!factor->is_number()) {
        throw std::runtime_error(settings.name() + ": ValueConverter.ScaleFactor is not a number");
    }
    if (factor->get<double>() != 1.0) {
        throw std::runtime_error(settings.name() + ": ValueConverter.ScaleFactor is " + factor->dump() +
                                 "; only 1 is supported, since readers of this layout disagree on what another "
                                 "value means");
    }
}

// The scale factor is checked first, so a document that is no JSON fails there with the parse
// message.
ConverterSettings settingsFromExperimentSettings(SettingsDocument& settings) {
    requireUnitScaleFactor(settings);
    return {numberIn(settings, {"TimeConverter", "FrameRate"}),
            numberIn(settings, {"ValueConverter", "MinAnalogValue"}),
            numberIn(settings, {"ValueConverter", "MaxAnalogValue"}),
            numberIn(settings, {"ValueConverter", "MinDigitalValue"}),
            numberIn(settings, {"ValueConverter", "MaxDigitalValue"}),
            settings.name()};
}

// One writer spells the rate's key FrameRateHerz.
double frameRateIn(SettingsDocument& info) {
    // FrameRateHerz is read only when FrameRateHertz is absent and it is present; otherwise the
    // Hertz key is read, and its absence is reported under that name.
    if (memberAt(info.json(), {"SignalConverter", "SampleToTimeConverter", "FrameRateHertz"}) == nullptr &&
        memberAt(info.json(), {"SignalConverter", "SampleToTimeConverter", "FrameRateHerz"}) != nullptr) {
        return numberIn(info, {"SignalConverter", "SampleToTimeConverter", "FrameRateHerz"});
    }
    return numberIn(info, {"SignalConverter", "SampleToTimeConverter", "FrameRateHertz"});
}

// The analog limits of this source are the microvolt keys, so all three sources feed one microvolt
// conversion.
ConverterSettings settingsFromExperimentInfo(SettingsDocument& info) {
    return {frameRateIn(info),
            numberIn(info, {"SignalConverter", "DigitalToAnalogConverter", "MinAnalogValueMicroVolt"}),
            numberIn(info, {"SignalConverter", "DigitalToAnalogConverter", "MaxAnalogValueMicroVolt"}),
            numberIn(info, {"SignalConverter", "DigitalToAnalogConverter", "MinDigitalValue"}),
            numberIn(info, {"SignalConverter", "DigitalToAnalogConverter", "MaxDigitalValue"}),
            info.name()};
}

bool hasRootConverterAttribute(const H5::H5File& file) {
    return std::any_of(std::begin(kRootConverterAttributes), std::end(kRootConverterAttributes),
                       [&](const char* name) { return file.attrExists(name); });
}

// The first of the three places that holds settings wins.
ConverterSettings readConverterSettings(const H5::H5File& file, SettingsDocument& settings, SettingsDocument& info) {
    // Root attributes win even if only one of them exists, in which case the missing others are
    // refused rather than taken from the documents.
    if (hasRootConverterAttribute(file)) return settingsFromRootAttributes(file);
    if (settings.present()) return settingsFromExperimentSettings(settings);
    if (info.present()) return settingsFromExperimentInfo(info);
    throw std::runtime_error(
        "no converter settings: no root attributes SamplingRate, MinAnalogValue, MaxAnalogValue, MinDigitalValue, "
        "MaxDigitalValue, and no root dataset ExperimentSettings or ExperimentInfo");
}

double samplingRateOf(const ConverterSettings& settings) {
    // Zero, negative, NaN and infinite rates are all refused, the source named in the message.
    if (!std::isfinite(settings.samplingRate) || settings.samplingRate <= 0.0) {
        throw std::runtime_error("sampling rate " + numberText(settings.samplingRate) + " (" + settings.source +
                                 ") is not a positive finite number");
    }
    return settings.samplingRate;
}

// Counts to microvolts: (count - MinDigital) * step + MinAnalog.
Conversion microvoltConversion(const ConverterSettings& settings) {
    // With digital -2048..2047 and analog -4125..4125, the step is 8250 / 4095 ≈ 2.0147 µV per
    // count and count -2048 maps to -4125. Equal digital limits divide by zero, giving an infinity
    // or NaN that the test refuses.
    const double step =
        (settings.maxAnalog - settings.minAnalog) / (settings.maxDigital - settings.minDigital);
    if (!std::isfinite(step) || step == 0.0 || !std::isfinite(settings.minAnalog) ||
        !std::isfinite(settings.minDigital)) {
        throw std::runtime_error("converter settings (" + settings.source +
                                 ") give no usable step: (MaxAnalogValue - MinAnalogValue) / (MaxDigitalValue - "
                                 "MinDigitalValue) = (" +
                                 numberText(settings.maxAnalog) + " - " + numberText(settings.minAnalog) + ") / (" +
                                 numberText(settings.maxDigital) + " - " + numberText(settings.minDigital) + ")");
    }
    // shift, scale and offset carry the formula above; the other members keep Conversion's
    // defaults.
    Conversion conversion;
    conversion.shift = settings.minDigital;
    conversion.scale = step;
    conversion.offset = settings.minAnalog;
    return conversion;
}

// The settings may mark the recording as event-based sparse even where the
// well groups do not show it.
void refuseEventRanges(std::initializer_list<SettingsDocument*> documents) {
    // A document that is absent or no valid JSON is passed over here. Null, an empty list and an
    // empty object mean no ranges; any other value, scalars included, refuses the file.
    for (SettingsDocument* document : documents) {
        const Json* json = document->jsonIfValid();
        const Json* ranges = json == nullptr ? nullptr : memberAt(*json, {"DataSettings", "EventsBasedRawRanges"});
        if (ranges != nullptr && !ranges->is_null() && !(ranges->is_structured() && ranges->empty())) {
            throw std::runtime_error(std::string(kSparseRefusal) + " (" + document->name() +
                                     " lists DataSettings.EventsBasedRawRanges)");
        }
    }
}

// ---- Frames

// The frames the TOC covers: its chunks [first, end) must follow each other
// from frame 0 without gap or overlap.
int64_t tocFrames(const H5::H5File& file) {
    if (!isRootDataset(file, kToc)) throw std::runtime_error("no root dataset TOC (the table of frame chunks)");
    const H5::DataSet toc = file.openDataSet(kToc);
    H5::DataSpace space = toc.getSpace();
    hsize_t shape[2] = {0, 0};
    // shape stays {0, 0} for any rank but 2, so the column test below refuses it with the same
    // message.
    if (space.getSimpleExtentNdims() == 2) space.getSimpleExtentDims(shape);
    if (toc.getTypeClass() != H5T_INTEGER || shape[1] != 2) {
        throw std::runtime_error("TOC is not an N x 2 integer table of frame chunks");
    }
    if (shape[0] == 0) throw std::runtime_error("TOC lists no chunk of frames");
    int64_t end = 0;
    // Sized for one block, or for the whole table when it is shorter than a block.
    std::vector<int64_t> rows(2 * std::min(shape[0], kTocRowsPerRead));
    for (hsize_t first = 0; first < shape[0]; first += kTocRowsPerRead) {
        const hsize_t offset[2] = {first, 0};
        const hsize_t count[2] = {std::min(shape[0] - first, kTocRowsPerRead), 2};
        space.selectHyperslab(H5S_SELECT_SET, count, offset);
        // Each block's rows are selected in the file and read into a block-shaped memory space;
        // NATIVE_INT64 converts whatever integer width the TOC stores.
        toc.read(rows.data(), H5::PredType::NATIVE_INT64, H5::DataSpace(2, count), space);
        for (hsize_t r = 0; r < count[0]; ++r) {
            const int64_t start = rows[2 * r];
            const int64_t stop = rows[2 * r + 1];
            const std::string chunk = "TOC chunk " + std::to_string(first + r);
            // Rows [0,100] then [100,250] give 250 frames. A second row starting at 90 or at 110
            // is refused, and so is a first row not starting at 0. An empty chunk (stop equal to
            // start) is accepted.
            if (start != end) {
                throw std::runtime_error(chunk + " starts at frame " + std::to_string(start) + " where the " +
                                         (first + r == 0 ? "recording starts (0)"
                                                         : "previous one ends (" + std::to_string(end) + ")") +
                                         ": the chunks are not contiguous");
            }
            if (stop < start) {
                throw std::runtime_error(chunk + " ends at frame " + std::to_string(stop) + ", before it starts");
            }
            end = stop;
        }
    }
    return end;
}

// ---- Wells

// A well whose Raw is missing says by its other datasets why.
void requireContinuousRaw(const H5::Group& well, const std::string& name) {
    // Raw wins even when sparse or wavelet datasets sit beside it; the sparse names are tested
    // before the wavelet one.
    if (well.nameExists(kRaw)) return;
    if (well.nameExists("EventsBasedSparseRaw") || well.nameExists("EventsBasedSparseRawTOC")) {
        throw std::runtime_error(name + ": " + kSparseRefusal + " (" + name + "/EventsBasedSparseRaw)");
    }
    if (well.nameExists("WaveletBasedEncodedRaw")) {
        throw std::runtime_error(name +
                                 ": wavelet-encoded storage (WaveletBasedEncodedRaw) is lossy and its encoding is "
                                 "not documented well enough to decode");
    }
    throw std::runtime_error(name + " holds no raw samples (no " + name + "/Raw; a file of analysis results?)");
}

std::vector<int64_t> storedIndicesDataset(const H5::Group& well, const std::string& name, uint64_t rawSize) {
    const H5::DataSet dataset = well.openDataSet(kStoredIndices);
    if (dataset.getTypeClass() != H5T_INTEGER || dataset.getSpace().getSimpleExtentNdims() != 1) {
        throw std::runtime_error(name + "/StoredChIdxs is not a one-dimensional list of integers");
    }
    // checkedEntryCount bounds the extent by the raw size and by the stored bytes before the
    // vector is allocated.
    std::vector<int64_t> indices(checkedEntryCount(dataset, "/" + name + "/" + kStoredIndices, rawSize));
    // An empty list is not read, so no read is made into a vector with no storage.
    if (!indices.empty()) dataset.read(indices.data(), H5::PredType::NATIVE_INT64);
    return indices;
}

// Some files keep the channel list of the plate in ExperimentInfo instead.
std::vector<int64_t> storedIndicesOfPlate(SettingsDocument& info, const std::string& name) {
    const char* where = "CorePlateData.StoredPlateElIdxs";
    // The list is taken from ExperimentInfo only, and only when that document is present; it
    // covers the plate rather than the well, and the caller checks it against the well's Raw.
    const Json* list = info.present() ? memberAt(info.json(), {"CorePlateData", "StoredPlateElIdxs"}) : nullptr;
    if (list == nullptr) {
        throw std::runtime_error(name + " has no StoredChIdxs, and no ExperimentInfo " + where + " lists the channels");
    }
    const auto isInteger = [](const Json& value) { return value.is_number_integer(); };
    // is_number_integer accepts signed and unsigned JSON integers; any float or non-number refuses
    // the whole list.
    if (!list->is_array() || !std::all_of(list->begin(), list->end(), isInteger)) {
        throw std::runtime_error(std::string("ExperimentInfo: ") + where + " is not a list of integers");
    }
    return list->get<std::vector<int64_t>>();
}

std::vector<int64_t> storedIndices(const H5::Group& well, const std::string& name, uint64_t rawSize,
                                   SettingsDocument& info, std::vector<std::string>& notes) {
    // A well's own StoredChIdxs always takes precedence, and that path adds no note.
    if (well.nameExists(kStoredIndices)) return storedIndicesDataset(well, name, rawSize);
    std::vector<int64_t> indices = storedIndicesOfPlate(info, name);
    // The plate list is read before it can be checked, so the size limit is applied here rather
    // than before allocation.
    if (indices.size() > rawSize) {
        refuse("/" + name + "/" + kRaw, "ExperimentInfo lists " + std::to_string(indices.size()) +
                                            " channels, more than the " + std::to_string(rawSize) + " counts of " +
                                            name + "/" + kRaw);
    }
    notes.push_back(name + ": no StoredChIdxs; channels taken from ExperimentInfo CorePlateData.StoredPlateElIdxs");
    return indices;
}

// Two columns on one electrode would give two results at one position.
ChannelTable positionsOf(std::vector<int64_t> indices, int gridColumns, const std::string& name) {
    // Each index is row-major over gridColumns: with 64 columns, index 130 becomes row 2, column
    // 2. gridColumns is at least 1, as describeRecordings checks before any file is read.
    ChannelTable table;
    for (const int64_t index : indices) {
        // The range test precedes the division, so each row and column fits in int32.
        if (index < 0 || index > std::numeric_limits<int32_t>::max()) {
            throw std::runtime_error(name + ": stored channel index " + std::to_string(index) + " is out of range");
        }
        table.rows.push_back(static_cast<int32_t>(index / gridColumns));
        table.cols.push_back(static_cast<int32_t>(index % gridColumns));
    }
    // indices was taken by value, so sorting the copy leaves the table in column order while
    // adjacent_find finds any duplicate.
    std::sort(indices.begin(), indices.end());
    if (const auto twice = std::adjacent_find(indices.begin(), indices.end()); twice != indices.end()) {
        throw std::runtime_error(name + ": stored channel index " + std::to_string(*twice) + " is listed twice");
    }
    return table;
}

// Counts up to 16 bits are read as they are; wider ones would have to go
// through 16 bits, where HDF5 clamps what does not fit without a word.
CountType countTypeOf(const H5::DataSet& raw, const std::string& rawName) {
    // Sizes of one and two bytes both qualify; an 8-bit count is read through the 16-bit type of
    // the same sign.
    if (raw.getTypeClass() != H5T_INTEGER) throw std::runtime_error(rawName + " does not hold integer counts");
    const H5::IntType type = raw.getIntType();
    const bool isSigned = type.getSign() != H5T_SGN_NONE;
    if (type.getSize() > 2) {
        throw std::runtime_error(rawName + " holds " + std::to_string(8 * type.getSize()) + "-bit " +
                                 (isSigned ? "signed" : "unsigned") +
                                 " integers; only counts of at most 16 bits are read (a 16-bit read would clamp "
                                 "larger values silently)");
    }
    return isSigned ? CountType::Signed16 : CountType::Unsigned16;
}

uint64_t rawSizeOf(const H5::DataSet& raw, const std::string& rawName) {
    const H5::DataSpace space = raw.getSpace();
    if (space.getSimpleExtentNdims() != 1) throw std::runtime_error(rawName + " is not one-dimensional");
    hsize_t size = 0;
    space.getSimpleExtentDims(&size);
    return size;
}

struct PlateSettings {
    double samplingRate = 0.0;
    Conversion conversion;
    std::string calibration;
    int64_t frames = 0;  // as the TOC gives them
};

// Every well shares the plate's rate, conversion, calibration text and TOC frame count. Only the
// channels, count type, storage and present frames are its own.
RecordingDescription describeWell(const H5::H5File& file, const std::string& path, const std::string& name,
                                  const PlateSettings& plate, int gridColumns, SettingsDocument& info) {
    const H5::Group well = file.openGroup(name);
    const std::string rawName = name + "/" + kRaw;
    const H5::DataSet raw = well.openDataSet(kRaw);
    const uint64_t rawSize = rawSizeOf(raw, rawName);
    RecordingDescription d;
    d.path = path;
    d.well = name;
    d.channels = positionsOf(storedIndices(well, name, rawSize, info, d.notes), gridColumns, name);
    d.samplingRate = plate.samplingRate;
    d.conversion = plate.conversion;
    d.unit = "µV";
    d.calibration = plate.calibration;

    d.countType = countTypeOf(raw, rawName);
    d.rawDataset = "/" + rawName;
    d.rawColumns = d.channels.rows.size();
    d.rawStorage = rawStorageOf(raw);
    // Tested here so that an overflowing product is reported against the TOC before
    // wholeFramesPresent multiplies frames by columns.
    if (d.rawColumns > 0 && std::cmp_greater(plate.frames, std::numeric_limits<int64_t>::max() / d.rawColumns)) {
        throw std::runtime_error("the TOC's " + std::to_string(plate.frames) + " frames of " +
                                 std::to_string(d.rawColumns) + " channels exceed the 64-bit range");
    }
    // A Raw shorter or longer than columns x TOC frames is noted and cut to its whole frames,
    // never more than the TOC gives.
    d.frameCount = wholeFramesPresent(rawSize, d.rawColumns, plate.frames, rawName, d.notes);
    return d;
}

// The root groups named Well_<letters><digits>, in natural order: by letters,
// then by the number's value (Well_A2 before Well_A10).
std::vector<std::string> wellNames(const H5::H5File& file) {
    std::vector<std::string> names;
    // childObjType keeps only groups, so a dataset or other object named like a well is left out.
    for (hsize_t i = 0; i < file.getNumObjs(); ++i) {
        const std::string name = file.getObjnameByIdx(i);
        if (parseWellName(name) && file.childObjType(name) == H5O_TYPE_GROUP) names.push_back(name);
    }
    std::sort(names.begin(), names.end(), naturallyBefore);
    return names;
}

}  // namespace

// A TOC alone or one well group is enough to claim the layout; describeWells then refuses a TOC
// without wells.
bool hasWellsLayout(const H5::H5File& file) { return isRootDataset(file, kToc) || !wellNames(file).empty(); }

// Any failing well throws out of the loop, so one bad well fails the whole file rather than
// dropping that well.
std::vector<RecordingDescription> describeWells(const H5::H5File& file, const std::string& path, int gridColumns) {
    const std::vector<std::string> names = wellNames(file);
    if (names.empty()) throw std::runtime_error("a TOC but no Well_<letter><number> group: no well to read");
    // How the samples are stored decides first: a file without them needs no settings.
    for (const std::string& name : names) requireContinuousRaw(file.openGroup(name), name);
    // Both documents are built before the event check, and constructing one throws if its dataset
    // exists but is not a single string.
    SettingsDocument settings(file, kExperimentSettings);
    SettingsDocument info(file, kExperimentInfo);
    refuseEventRanges({&settings, &info});

    const ConverterSettings converter = readConverterSettings(file, settings, info);
    PlateSettings plate;
    plate.samplingRate = samplingRateOf(converter);
    plate.conversion = microvoltConversion(converter);
    plate.calibration = "converter settings (" + converter.source + ")";
    // The TOC is read only after the settings succeed, and once for all wells.
    plate.frames = tocFrames(file);

    std::vector<RecordingDescription> wells;
    for (const std::string& name : names) wells.push_back(describeWell(file, path, name, plate, gridColumns, info));
    return wells;
}

}  // namespace ictoscan
