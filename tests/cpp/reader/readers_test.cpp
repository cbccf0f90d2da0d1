/*
 * Exercises the recording readers against files the fixture writes: getChs finding Row and Col by
 * member name and reporting failures on stdout and stderr, readScalar and readAttr turning one
 * stored number into a double or refusing with a fixed message, and the Hdf5ErrorLog that every
 * read must hold. runCaptured gathers each call's output and exception so messages can be compared
 * exactly, and isOnePrintedStack checks that an HDF5 failure is printed as one stack naming the
 * failing call. The serialisation tests decide the library-wide HDF5 lock in SetUp and hand the
 * decision back in TearDown, so later tests see the default again. The readAttr cases share one
 * file written once per suite and opened read-only by each case.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ictoscan/reader/hdf5_errors.hpp"
#include "ictoscan/reader/readers.hpp"
#include "recording_fixture.hpp"

namespace ictoscan {
namespace {

using fixture::ChannelTableLayout;
using fixture::Outcome;
using fixture::RecordingLayout;
using fixture::runCaptured;
using fixture::TempDir;

// ---- getChs: member matching by name ----

struct ChannelTableCase {
    std::string name;
    std::vector<std::string> members;
    // True writes the table's members as 16-bit integers instead of 32-bit ones.
    bool narrow;
    // Row and column of each channel, in table order; the expected rows and cols are split from
    // these.
    std::vector<std::pair<int32_t, int32_t>> positions;
};

class GetChsTable : public ::testing::TestWithParam<ChannelTableCase> {};

TEST_P(GetChsTable, ReadsRowsAndColumnsByMemberName) {
    const ChannelTableCase& c = GetParam();
    TempDir dir;
    RecordingLayout layout;
    layout.positions = c.positions;
    layout.channelTable = ChannelTableLayout{c.members, c.narrow, {}};
    const auto path = dir.file("table.h5").string();
    fixture::writeRecording(path, layout);

    ChannelTable table;
    // runCaptured catches the exception and gathers stdout and stderr, so a failure shows as
    // outcome.error instead of ending the test.
    const Outcome outcome = runCaptured([&] { table = getChs(path); });

    // The streamed message is evaluated only when the assertion fails, which is exactly when error
    // holds a value.
    ASSERT_FALSE(outcome.error) << *outcome.error;
    std::vector<int32_t> rows, cols;
    for (const auto& [row, col] : c.positions) {
        rows.push_back(row);
        cols.push_back(col);
    }
    EXPECT_EQ(table.rows, rows);
    EXPECT_EQ(table.cols, cols);
    // A success prints exactly two lines, the second with the channel count, which is 0 for the
    // empty table.
    EXPECT_EQ(outcome.out, "getChs: Reading channel information from " + path + "\ngetChs: Successfully read " +
                               std::to_string(c.positions.size()) + " channels\n");
    EXPECT_EQ(outcome.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, GetChsTable,
    ::testing::Values(ChannelTableCase{"RowThenCol", {"Row", "Col"}, false, {{1, 2}, {3, 4}, {64, 7}}},
                      ChannelTableCase{"ColThenRow", {"Col", "Row"}, false, {{1, 2}, {3, 4}, {64, 7}}},
                      ChannelTableCase{"ExtraMembers", {"Gain", "Col", "Label", "Row"}, false, {{5, 9}, {-2, 0}}},
                      ChannelTableCase{"SixteenBitMembers", {"Row", "Col"}, true, {{12, 34}, {-300, 301}}},
                      ChannelTableCase{"NoEntries", {"Row", "Col"}, false, {}}),
    [](const auto& info) { return info.param.name; });

// ---- getChs: failures ----

struct GetChsFailureCase {
    std::string name;
    // False leaves no file at the path, so opening it fails.
    bool writeFile;
    // False writes the recording without a channel table.
    bool withTable;
    // Empty writes a one-dimensional table of one entry per position; otherwise this shape is
    // used.
    std::vector<hsize_t> tableShape;
    std::string err;          // before the stack when there is one
    std::string failingCall;  // the API function the one printed stack names; empty: no stack
    std::string error;
    // Member names of the written table; the defaults hold both members getChs needs.
    std::vector<std::string> members = {"Row", "Col"};
};

class GetChsFailure : public ::testing::TestWithParam<GetChsFailureCase> {};

TEST_P(GetChsFailure, ReportsOnStderrAndThrows) {
    const GetChsFailureCase& c = GetParam();
    TempDir dir;
    const auto path = dir.file("table.h5").string();
    if (c.writeFile) {
        RecordingLayout layout;
        layout.positions = {{1, 1}, {1, 2}, {2, 1}, {2, 2}};
        // Four positions, so the two-dimensional case's {2, 2} shape holds exactly the four
        // entries written.
        layout.channelTable = c.withTable ? std::optional(ChannelTableLayout{c.members, false, c.tableShape})
                                          : std::nullopt;
        fixture::writeRecording(path, layout);
    }

    const Outcome outcome = runCaptured([&] { getChs(path); });

    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(*outcome.error, c.error);
    // Only the opening line reaches stdout; the success line never follows a failure.
    EXPECT_EQ(outcome.out, "getChs: Reading channel information from " + path + "\n");
    if (c.failingCall.empty()) {
        EXPECT_EQ(outcome.err, c.err);
    } else {
        // With an empty end, between only checks that stderr starts with the expected prefix and
        // returns the rest, which must be one printed stack.
        const auto stack = fixture::between(outcome.err, c.err, "");
        ASSERT_TRUE(stack) << outcome.err;
        EXPECT_TRUE(fixture::isOnePrintedStack(*stack, c.failingCall)) << outcome.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetChsFailure,
    ::testing::Values(
        GetChsFailureCase{"MissingFile", false, true, {}, "getChs: H5 Exception: ", "H5Fopen",
                          "Error reading HDF5 file"},
        GetChsFailureCase{"MissingTable", true, false, {}, "getChs: H5 Exception: ", "H5Dopen2",
                          "Error reading HDF5 file"},
        GetChsFailureCase{"TwoDimensionalTable", true, true, {2, 2},
                          "getChs: Standard exception: Channel table is not one-dimensional\n", "",
                          "Channel table is not one-dimensional"},
        GetChsFailureCase{"TableWithoutRow", true, true, {}, "getChs: Standard exception: Channel table has no member 'Row'\n",
                          "", "Channel table has no member 'Row'", {"Col", "Gain"}},
        GetChsFailureCase{"TableWithoutCol", true, true, {}, "getChs: Standard exception: Channel table has no member 'Col'\n",
                          "", "Channel table has no member 'Col'", {"Row"}}),
    [](const auto& info) { return info.param.name; });

// ---- readScalar ----

struct ScalarCase {
    std::string name;
    fixture::StoredValue stored;
    double expected;
    std::string error;  // empty when a value is expected
};

class ReadScalar : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(ReadScalar, ReadsOneNumber) {
    const ScalarCase& c = GetParam();
    TempDir dir;
    const auto path = dir.file("scalar.h5").string();
    {
        const H5::H5File file(path, H5F_ACC_TRUNC);
        fixture::writeDataset(file.openGroup("/"), "value", c.stored);
    }
    // The readers throw std::logic_error without a log held on this thread, as
    // RefuseToReadWithoutAnErrorLog shows.
    Hdf5ErrorLog log;
    const H5::H5File file(path, H5F_ACC_RDONLY);
    if (c.error.empty()) {
        EXPECT_EQ(readScalar(file, "/value"), c.expected);
    } else {
        const Outcome outcome = runCaptured([&] { readScalar(file, "/value"); });
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(*outcome.error, c.error);
        // readScalar prints nothing itself, so its refusal reaches stderr as nothing at all.
        EXPECT_EQ(outcome.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadScalar,
    ::testing::Values(ScalarCase{"Integer", int64_t{7}, 7.0, ""}, ScalarCase{"Float", 2.5, 2.5, ""},
                      // A 32-bit read would clip this frame count.
                      ScalarCase{"IntegerBeyond32Bits", int64_t{(int64_t{1} << 40) + 3}, 1099511627779.0, ""},
                      ScalarCase{"FirstOfSeveral", std::vector<double>{3.5, 9.0, 11.0}, 3.5, ""},
                      ScalarCase{"String", std::string("2000"), 0.0, "Unsupported data type"},
                      ScalarCase{"NoElements", std::vector<double>{}, 0.0, "Dataset '/value' holds no value"}),
    [](const auto& info) { return info.param.name; });

TEST(ReadScalarMissing, LeavesTheHdf5ExceptionToTheCaller) {
    TempDir dir;
    const auto path = dir.file("empty.h5").string();
    // An empty file: the opened object lies under groups that do not exist.
    H5::H5File(path, H5F_ACC_TRUNC).close();
    Hdf5ErrorLog silent;
    const H5::H5File file(path, H5F_ACC_RDONLY);
    // A missing object is not turned into a message; the HDF5 exception reaches the caller.
    EXPECT_THROW(readScalar(file, "/3BRecInfo/3BRecVars/NRecFrames"), H5::Exception);
}

// ---- the error log's part in every read ----

TEST(Readers, RefuseToReadWithoutAnErrorLog) {
    TempDir dir;
    const auto path = dir.file("recording.h5").string();
    fixture::writeRecording(path, fixture::calibratedLayout({{1, 1}}, 1, {5}));
    const H5::H5File file(path, H5F_ACC_RDONLY);
    // Every reader checks for the log before touching the file, and the same call succeeds once a
    // log is held.
    EXPECT_THROW(readScalar(file, "/3BRecInfo/3BRecVars/NRecFrames"), std::logic_error);
    EXPECT_THROW(readChannelTable(file), std::logic_error);
    EXPECT_THROW(readAttributeValue(file, "/", "MinAnalogValue"), std::logic_error);
    Hdf5ErrorLog log;
    EXPECT_EQ(readScalar(file, "/3BRecInfo/3BRecVars/NRecFrames"), 1.0);
}

// A failing call of the library's C interface, named by where it looks.
void failToOpenFile(const std::string& path) { EXPECT_LT(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), 0); }
void failToOpenDataset(hid_t file, const char* name) { EXPECT_LT(H5Dopen2(file, name, H5P_DEFAULT), 0); }
void failToOpenGroup(hid_t file, const char* name) { EXPECT_LT(H5Gopen2(file, name, H5P_DEFAULT), 0); }

// Printing forgets the stack; a failure nobody printed (as in an existence
// query whose failure means "no") is replaced by the next one, whose own
// records are printed, each once.
TEST(Hdf5ErrorLog, PrintsEachFailuresOwnStackOnce) {
    TempDir dir;
    const auto path = dir.file("empty.h5").string();
    H5::H5File(path, H5F_ACC_TRUNC).close();
    Hdf5ErrorLog log;
    const H5::H5File file(path, H5F_ACC_RDONLY);
    std::vector<std::string> printed;
    const auto print = [&] {
        ::testing::internal::CaptureStderr();
        log.printStack();
        printed.push_back(::testing::internal::GetCapturedStderr());
    };

    // The file open fails first but is not printed, so the dataset failure replaces its stack and
    // printed[0] names only H5Dopen2.
    failToOpenFile(dir.file("missing.h5").string());
    failToOpenDataset(file.getId(), "no-dataset");
    print();
    // The earlier print cleared the stack, so the group failure prints only its own records.
    failToOpenGroup(file.getId(), "no-group");
    print();
    print();  // nothing failed since: the current, empty stack

    ASSERT_EQ(printed.size(), 3u);
    EXPECT_TRUE(fixture::isOnePrintedStack(printed[0], "H5Dopen2")) << printed[0];
    EXPECT_TRUE(fixture::isOnePrintedStack(printed[1], "H5Gopen2")) << printed[1];
    EXPECT_EQ(printed[2], "");
}

TEST(Hdf5ErrorLog, RestoresTheAutomaticPrintingItFound) {
    // The library's automatic error printing before any log is taken; both nested logs must leave
    // it exactly as found.
    H5E_auto2_t before = nullptr;
    void* beforeData = nullptr;
    H5Eget_auto2(H5E_DEFAULT, &before, &beforeData);
    {
        Hdf5ErrorLog outer;
        {
            Hdf5ErrorLog inner;
            // A nested log on the same thread still counts as held, and only releasing the
            // outermost one ends that.
            EXPECT_TRUE(Hdf5ErrorLog::heldOnThisThread());
        }
        EXPECT_TRUE(Hdf5ErrorLog::heldOnThisThread());
    }
    EXPECT_FALSE(Hdf5ErrorLog::heldOnThisThread());
    H5E_auto2_t after = nullptr;
    void* afterData = nullptr;
    H5Eget_auto2(H5E_DEFAULT, &after, &afterData);
    EXPECT_EQ(after, before);
    EXPECT_EQ(afterData, beforeData);
}

// ---- the HDF5 lock ----

// Decides the serialisation for one test and gives the library the decision back.
class Hdf5Serialisation : public ::testing::TestWithParam<bool> {
protected:
    // Fixes serialisation on or off for this test, whatever the library would need.
    void SetUp() override { decideHdf5Serialisation(GetParam()); }
    // std::nullopt returns the choice to the library, which IsWhatTheLibraryNeedsUndecided checks.
    void TearDown() override { decideHdf5Serialisation(std::nullopt); }
};

// Whether another thread can take an Hdf5ErrorLog while this one holds one.
bool anotherThreadGetsALog() {
    // Set by the other thread only after its log is taken, so a blocked thread leaves it false.
    std::atomic<bool> got{false};
    std::jthread other([&] {
        Hdf5ErrorLog log;
        got = true;
    });
    // Long enough for an unhindered thread to start and take its log; a
    // blocked one shows here as not (yet) done.
    for (int i = 0; i < 200 && !got; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return got;
}

TEST_P(Hdf5Serialisation, OneLogAtATimeInTheProcessOnlyWhenSerialised) {
    EXPECT_EQ(hdf5CallsSerialised(), GetParam());
    // Held in an optional so the log can be released partway through the test with reset.
    std::optional<Hdf5ErrorLog> held;
    held.emplace();
    {
        Hdf5ErrorLog nested;  // the same thread nests freely
    }
    if (GetParam()) {
        std::atomic<bool> got{false};
        std::jthread other([&] {
            Hdf5ErrorLog log;
            got = true;
        });
        // Serialised, the other thread must still be waiting after 100 ms and get its log only
        // once this one's is released.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(got);
        held.reset();
        other.join();
        EXPECT_TRUE(got);
    } else {
        EXPECT_TRUE(anotherThreadGetsALog());
    }
}

INSTANTIATE_TEST_SUITE_P(Decided, Hdf5Serialisation, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Serialised" : "Free"; });

TEST(Hdf5Serialisation, IsWhatTheLibraryNeedsUndecided) {
    hbool_t threadSafe = false;
    ASSERT_GE(H5is_library_threadsafe(&threadSafe), 0);
    // Undecided, calls are serialised exactly when the library build is not thread-safe.
    EXPECT_EQ(hdf5CallsSerialised(), !threadSafe);
}

// ---- readAttr ----

struct AttrCase {
    std::string name;
    std::string objectPath;
    std::string attribute;
    double expected;
    std::string error;  // empty when a value is expected
};

class ReadAttr : public ::testing::TestWithParam<AttrCase> {
protected:
    static void SetUpTestSuite() {
        // A heap pointer, so the static stays trivial until SetUpTestSuite runs; the random name
        // keeps parallel test processes apart.
        path_ = new std::string((std::filesystem::temp_directory_path() /
                                 ("ictoscan_readattr_" + std::to_string(std::random_device{}()) + ".h5"))
                                    .string());
        const H5::H5File file(*path_, H5F_ACC_TRUNC);
        const H5::Group root = file.openGroup("/");
        fixture::writeAttribute(root, "count", int64_t{7});
        fixture::writeAttribute(root, "level", 2.5);
        fixture::writeAttribute(root, "text", std::string("high"));
        fixture::writeAttribute(root, "several", std::vector<double>{-4.0, 8.0, 16.0});
        const H5::Group group = root.createGroup("grp");
        fixture::writeAttribute(group, "gain", int64_t{7});
        fixture::writeDataset(root, "ds", 1.0);
        fixture::writeAttribute(root.openDataSet("ds"), "offset", 2.5);
        // A committed datatype is an object that is neither group nor dataset, the case readAttr
        // refuses as unsupported.
        H5::IntType(H5::PredType::NATIVE_INT).commit(root, "dtype");
        // A soft link to an absent path: the name exists but the object behind it cannot be
        // reached.
        H5Lcreate_soft("/nowhere", root.getId(), "dangling", H5P_DEFAULT, H5P_DEFAULT);
    }
    static void TearDownTestSuite() {
        std::filesystem::remove(*path_);
        delete path_;
    }
    static std::string* path_;
};
std::string* ReadAttr::path_ = nullptr;

TEST_P(ReadAttr, ReadsOneNumberOrReportsWhyNot) {
    const AttrCase& c = GetParam();
    const H5::H5File file(*path_, H5F_ACC_RDONLY);
    Hdf5ErrorLog silent;
    double value = 0.0;
    // readAttr's own refusals are printed on stderr and rethrown, so both the message and the
    // printed line are checked.
    const Outcome outcome = runCaptured([&] { value = readAttr(file, c.objectPath, c.attribute); });
    if (c.error.empty()) {
        ASSERT_FALSE(outcome.error) << *outcome.error;
        EXPECT_EQ(value, c.expected);
        EXPECT_EQ(outcome.err, "");
    } else {
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(*outcome.error, c.error);
        // Each refusal is printed once, under the readAttr prefix, with the same text it throws.
        EXPECT_EQ(outcome.err, "Standard exception in readAttr: " + c.error + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadAttr,
    ::testing::Values(
        AttrCase{"EmptyPathIsRoot", "", "count", 7.0, ""}, AttrCase{"SlashIsRoot", "/", "level", 2.5, ""},
        AttrCase{"FirstOfSeveral", "/", "several", -4.0, ""}, AttrCase{"OnGroup", "/grp", "gain", 7.0, ""},
        AttrCase{"OnDataset", "/ds", "offset", 2.5, ""},
        AttrCase{"MissingOnRoot", "/", "MinAnalogValue", 0, "Attribute 'MinAnalogValue' does not exist in root"},
        AttrCase{"MissingOnEmptyPath", "", "gain", 0, "Attribute 'gain' does not exist in root"},
        AttrCase{"MissingOnGroup", "/grp", "count", 0, "Attribute 'count' does not exist in group"},
        AttrCase{"MissingOnDataset", "/ds", "gain", 0, "Attribute 'gain' does not exist in dataset"},
        AttrCase{"NoSuchPath", "/absent", "gain", 0, "Object path '/absent' does not exist"},
        AttrCase{"NoSuchParent", "/absent/deeper", "gain", 0, "Object path '/absent/deeper' does not exist"},
        AttrCase{"NamedDatatype", "/dtype", "gain", 0, "Unsupported object type"},
        AttrCase{"DanglingLink", "/dangling", "gain", 0, "Object information of '/dangling' cannot be read"},
        AttrCase{"StringValued", "/", "text", 0, "Unsupported attribute data type"}),
    [](const auto& info) { return info.param.name; });

// TEST_F on the parameterised fixture reuses the suite's shared file outside the parameter cases.
TEST_F(ReadAttr, PassesHdf5FailuresOnUnchanged) {
    const H5::H5File file(*path_, H5F_ACC_RDONLY);
    Hdf5ErrorLog silent;
    // HDF5 refuses an empty attribute name.
    const Outcome outcome = runCaptured([&] { readAttr(file, "/", ""); });
    ASSERT_TRUE(outcome.hdf5Error);
    // An HDF5 failure is printed with its own prefix and the library's detail message, then
    // rethrown as the same exception.
    EXPECT_EQ(outcome.err, "HDF5 Exception in readAttr: " + *outcome.hdf5Error + "\n");
}

}  // namespace
}  // namespace ictoscan
