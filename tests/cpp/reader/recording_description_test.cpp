// The recording description falls back to the legacy conversion through the
// same check as the loader: recording variables that give no usable step
// are refused with one message naming the file.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ictoscan/reader/recording_description.hpp"
#include "recording_fixture.hpp"

namespace ictoscan {
namespace {

struct LegacyCase {
    std::string name;
    fixture::StoredValue bitDepth;
    std::string error;  // empty: the description uses the legacy conversion
};

class DescribeLegacyRecording : public ::testing::TestWithParam<LegacyCase> {};

TEST_P(DescribeLegacyRecording, UsesTheLegacyConversionOnlyWhenItHasAStep) {
    const LegacyCase& c = GetParam();
    fixture::TempDir dir;
    const auto path = dir.file("legacy.h5").string();
    fixture::RecordingLayout layout = fixture::calibratedLayout({{1, 1}}, 2, {3, 4});
    layout.rootAttributes.clear();
    layout.variables["BitDepth"] = c.bitDepth;
    fixture::writeRecording(path, layout);

    if (c.error.empty()) {
        const RecordingDescription description = describeRecording(path);
        EXPECT_EQ(description.unit, "V");
        EXPECT_EQ(description.conversion.scale, (8250.0 / std::ldexp(1.0, 12)) * 1.0);
        EXPECT_EQ(description.conversion.offset, -4125.0);
        EXPECT_EQ(description.conversion.divisor, 1000000.0);
    } else {
        try {
            describeRecording(path);
            FAIL() << "described";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), path + ": " + c.error);
        }
    }
}

const std::string kNoStep =
    "MaxVolt, MinVolt, BitDepth and SignalInversion give no finite, non-zero step and finite offset";

INSTANTIATE_TEST_SUITE_P(Cases, DescribeLegacyRecording,
                         ::testing::Values(LegacyCase{"TwelveBits", int64_t{12}, ""},
                                           LegacyCase{"StepOfZero", int64_t{1024}, kNoStep},
                                           LegacyCase{"InfiniteStep", int64_t{-1075}, kNoStep}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ictoscan
