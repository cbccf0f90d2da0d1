// Throughput of the detector on one core: the fused kernel (detectChannel with
// a workspace kept across calls, detectEvents with a fresh one, and
// detectChannels on four channels side by side, as the driver and the scan
// engine call it) beside the stages chained one whole pass after another, the
// old path; the streamed detector on the same four channels read as 16-bit
// counts, block by block as a streamed scan hands them; and
// how far the baseline search leaves behind the literal one (copy and scan
// every two-minute window, pass after pass).
//
//   (a) 30 minutes at 2 kHz: noise with planted discharge trains and a seizure;
//   (b) 10 minutes at 20 kHz: noise with a few discharge trains.
//
// Every kernel run is checked against the stages' result, bit for bit. On a
// shared machine run with --benchmark_repetitions=5: the table at the end
// takes the best repetition of each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "ictoscan/detect/detect_events.hpp"
#include "ictoscan/detect/stages.hpp"
#include "ictoscan/detect/streamed_detector.hpp"
#include "tests/cpp/detect/literal_baseline_search.hpp"
#include "tests/cpp/detect/stage_pipeline.hpp"

namespace {

using ictoscan::DetectionResult;

struct Recording {
    double fs;
    std::vector<double> samples;
    std::vector<double> times;
};

// A biphasic spike of ten samples at 40 times the noise level.
void plantSpike(std::vector<double>& x, std::size_t at) {
    for (std::size_t k = 0; k < 10 && at + k < x.size(); ++k) x[at + k] += k < 5 ? 40.0 : -40.0;
}

void plantTrain(std::vector<double>& x, double fs, double startSeconds, double seconds, double interval) {
    for (double s = startSeconds; s < startSeconds + seconds; s += interval)
        plantSpike(x, static_cast<std::size_t>(s * fs));
}

Recording noisyRecording(double fs, double seconds, unsigned seed) {
    Recording r{fs, std::vector<double>(static_cast<std::size_t>(fs * seconds)), {}};
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> noise;
    for (double& v : r.samples) v = noise(rng);
    r.times.resize(r.samples.size());
    for (std::size_t i = 0; i < r.times.size(); ++i) r.times[i] = static_cast<double>(i) / fs;
    return r;
}

Recording channelA(unsigned seed) {
    Recording rec = noisyRecording(2000.0, 30 * 60, seed);
    for (const double at : {300.0, 600.0, 900.0, 1500.0}) plantTrain(rec.samples, rec.fs, at, 5.0, 0.5);
    plantTrain(rec.samples, rec.fs, 1200.0, 40.0, 0.25);
    return rec;
}

Recording channelB(unsigned seed) {
    Recording rec = noisyRecording(20000.0, 10 * 60, seed);
    for (const double at : {200.0, 400.0}) plantTrain(rec.samples, rec.fs, at, 5.0, 0.5);
    return rec;
}

const Recording& recordingA() {
    static const Recording r = channelA(1);
    return r;
}

const Recording& recordingB() {
    static const Recording r = channelB(2);
    return r;
}

// The recording's channel and three more of its kind (other noise), as the
// engine hands them to a worker.
std::vector<Recording> sideBySide(const Recording& first, Recording (*another)(unsigned)) {
    std::vector<Recording> channels{first};
    for (unsigned seed = 101; channels.size() < ictoscan::kDetectorLanes; ++seed) channels.push_back(another(seed));
    return channels;
}

const std::vector<Recording>& sideBySideA() {
    static const std::vector<Recording> channels = sideBySide(recordingA(), channelA);
    return channels;
}

const std::vector<Recording>& sideBySideB() {
    static const std::vector<Recording> channels = sideBySide(recordingB(), channelB);
    return channels;
}

void setCounters(benchmark::State& state, const Recording& r, const DetectionResult& result) {
    state.counters["samples/s"] =
        benchmark::Counter(static_cast<double>(r.samples.size()), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["seizures"] = static_cast<double>(result.SzTimes.size());
    state.counters["discharges"] = static_cast<double>(result.DischargeTimes.size());
}

bool sameBits(const ictoscan::IntervalList& a, const ictoscan::IntervalList& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].size() != b[i].size() || std::memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(double)) != 0)
            return false;
    return true;
}

// The stages' result, computed once per recording.
const DetectionResult& stagesResult(const Recording& r) {
    static std::map<const Recording*, DetectionResult> results;
    auto found = results.find(&r);
    if (found == results.end())
        found = results.emplace(&r, ictoscan::reference::detectByStages(r.samples, r.fs, r.times)).first;
    return found->second;
}

void checkIdentical(benchmark::State& state, const Recording& r, const DetectionResult& result) {
    const DetectionResult& expected = stagesResult(r);
    if (!sameBits(result.SzTimes, expected.SzTimes) || !sameBits(result.DischargeTimes, expected.DischargeTimes) ||
        !sameBits(result.SETimes, expected.SETimes))
        state.SkipWithError("the kernel's intervals differ from the stages'");
}

void stages(benchmark::State& state, const Recording& r) {
    DetectionResult result;
    for (auto _ : state) {
        result = ictoscan::reference::detectByStages(r.samples, r.fs, r.times);
        benchmark::DoNotOptimize(result);
    }
    setCounters(state, r, result);
}

void kernel(benchmark::State& state, const Recording& r) {
    ictoscan::DetectorWorkspace workspace;
    DetectionResult result;
    for (auto _ : state) {
        result = ictoscan::detectChannel(r.samples, r.fs, workspace);
        benchmark::DoNotOptimize(result);
    }
    setCounters(state, r, result);
    checkIdentical(state, r, result);
}

// As the driver calls it: a copy of the samples and a fresh workspace each time.
void events(benchmark::State& state, const Recording& r) {
    DetectionResult result;
    for (auto _ : state) {
        result = ictoscan::detectEvents(r.samples, r.fs, r.times, true);
        benchmark::DoNotOptimize(result);
    }
    setCounters(state, r, result);
    checkIdentical(state, r, result);
}

// Four channels side by side; the first is the recording, checked against the
// stages. samples/s counts the samples of all four.
void channels(benchmark::State& state, const std::vector<Recording>& recordings) {
    std::vector<std::span<const double>> samples;
    for (const Recording& r : recordings) samples.emplace_back(r.samples);
    ictoscan::DetectorWorkspace workspace;
    std::vector<DetectionResult> results;
    for (auto _ : state) {
        results = ictoscan::detectChannels(samples, recordings[0].fs, workspace);
        benchmark::DoNotOptimize(results);
    }
    state.counters["samples/s"] = benchmark::Counter(
        static_cast<double>(samples.size() * samples[0].size()), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["seizures"] = static_cast<double>(results[0].SzTimes.size());
    state.counters["discharges"] = static_cast<double>(results[0].DischargeTimes.size());
    checkIdentical(state, recordings[0], results[0]);
}

void BM_Stages_A_30min_2kHz(benchmark::State& state) { stages(state, recordingA()); }
void BM_Kernel_A_30min_2kHz(benchmark::State& state) { kernel(state, recordingA()); }
void BM_DetectEvents_A_30min_2kHz(benchmark::State& state) { events(state, recordingA()); }
void BM_Stages_B_10min_20kHz(benchmark::State& state) { stages(state, recordingB()); }
void BM_Kernel_B_10min_20kHz(benchmark::State& state) { kernel(state, recordingB()); }
void BM_DetectEvents_B_10min_20kHz(benchmark::State& state) { events(state, recordingB()); }
void BM_SideBySide_A_30min_2kHz(benchmark::State& state) { channels(state, sideBySideA()); }
void BM_SideBySide_B_10min_20kHz(benchmark::State& state) { channels(state, sideBySideB()); }

void BM_BaselineSearch_A(benchmark::State& state) {
    const Recording& r = recordingA();
    for (auto _ : state) benchmark::DoNotOptimize(ictoscan::findBaselineWindow(r.samples, r.times, r.fs));
    state.counters["samples/s"] =
        benchmark::Counter(static_cast<double>(r.samples.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LiteralBaselineSearch_A(benchmark::State& state) {
    const Recording& r = recordingA();
    for (auto _ : state) benchmark::DoNotOptimize(ictoscan::literal::baselineSearch(r.samples, r.times, r.fs));
    state.counters["samples/s"] =
        benchmark::Counter(static_cast<double>(r.samples.size()), benchmark::Counter::kIsIterationInvariantRate);
}

// The four channels side by side as 16-bit counts of a step of 0.1 noise
// units, streamed through every stage in blocks of 1,024 frames (each
// with the history its stage asks for); the first checked against the
// whole-channel detector on the same counts. samples/s counts the samples of
// all four once, however often a stage reads them.
void streamed(benchmark::State& state, const std::vector<Recording>& recordings) {
    constexpr double kStep = 0.1;
    std::vector<double> values(1 << 16);
    for (std::size_t bits = 0; bits < values.size(); ++bits)
        values[bits] = static_cast<double>(static_cast<int16_t>(static_cast<uint16_t>(bits))) * kStep;
    std::vector<std::vector<uint16_t>> counts;
    std::vector<double> means;
    for (const Recording& r : recordings) {
        std::vector<uint16_t>& c = counts.emplace_back();
        double sum = 0.0;
        for (const double x : r.samples) {
            c.push_back(static_cast<uint16_t>(static_cast<int16_t>(std::clamp(std::round(x / kStep), -32768.0, 32767.0))));
            sum += values[c.back()];
        }
        means.push_back(sum / static_cast<double>(c.size()));
    }
    const auto n = static_cast<int64_t>(counts[0].size());
    const double fs = recordings[0].fs;
    constexpr int64_t kBlock = 1024;
    DetectionResult result;
    for (auto _ : state) {
        ictoscan::StreamedDetector detector(counts.size(), n, fs);
        detector.readsCounts(values.data(), means);
        while (detector.stage() != ictoscan::StreamStage::Done) {
            for (const ictoscan::PositionSpan& span : detector.spans())
                for (int64_t start = span.first; start < span.last; start += kBlock) {
                    const int64_t first = std::max(span.first, start - detector.history());
                    const int64_t end = std::min(span.last, start + kBlock);
                    std::vector<ictoscan::CountedSamples> samples;
                    for (std::size_t k = 0; k < counts.size(); ++k)
                        samples.push_back({std::span<const uint16_t>(counts[k]).subspan(
                                               static_cast<std::size_t>(first), static_cast<std::size_t>(end - first)),
                                           values.data(), means[k]});
                    detector.advance(0, first, samples);
                }
            for (std::size_t k = 0; k < counts.size(); ++k) detector.finish(k);
            detector.nextStage();
        }
        result = detector.takeResult(0);
        benchmark::DoNotOptimize(result);
    }
    state.counters["samples/s"] = benchmark::Counter(static_cast<double>(counts.size() * counts[0].size()),
                                                     benchmark::Counter::kIsIterationInvariantRate);
    Recording converted{fs, {}, recordings[0].times};
    for (const uint16_t c : counts[0]) converted.samples.push_back(values[c] - means[0]);
    checkIdentical(state, converted, result);
}

void BM_Streamed_B_10min_20kHz(benchmark::State& state) { streamed(state, sideBySideB()); }

BENCHMARK(BM_Stages_A_30min_2kHz)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kernel_A_30min_2kHz)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectEvents_A_30min_2kHz)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stages_B_10min_20kHz)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kernel_B_10min_20kHz)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectEvents_B_10min_20kHz)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SideBySide_A_30min_2kHz)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SideBySide_B_10min_20kHz)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Streamed_B_10min_20kHz)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineSearch_A)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiteralBaselineSearch_A)->Unit(benchmark::kMillisecond);

// Console output as usual, and the seconds per iteration of every benchmark
// kept for the figures printed at the end.
class TimingReporter : public benchmark::ConsoleReporter {
public:
    TimingReporter() : benchmark::ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        // The best of the repetitions: on a shared machine the others are the
        // ones slowed by neighbours.
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
            const auto [it, added] = seconds_.emplace(run.run_name.function_name, seconds);
            if (!added) it->second = std::min(it->second, seconds);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Ratio of the two runs' times, NaN when either did not run.
    double ratio(const std::string& slow, const std::string& fast) const {
        const auto s = seconds_.find(slow);
        const auto f = seconds_.find(fast);
        if (s == seconds_.end() || f == seconds_.end()) return std::nan("");
        return s->second / f->second;
    }

    // Million samples a second of one run, NaN when it did not run.
    double megaSamplesPerSecond(const std::string& name, std::size_t samples) const {
        const auto found = seconds_.find(name);
        if (found == seconds_.end()) return std::nan("");
        return static_cast<double>(samples) / found->second * 1e-6;
    }

private:
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TimingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\nM samples/s on one core   stages (old path)   detectChannel   detectEvents   "
                "4 side by side (detectChannels)   side by side/stages\n");
    for (const auto& [label, suffix, samples] :
         {std::tuple{"(a) 30 min at 2 kHz ", "A_30min_2kHz", recordingA().samples.size()},
          std::tuple{"(b) 10 min at 20 kHz", "B_10min_20kHz", recordingB().samples.size()}}) {
        const std::string stagesRun = std::string("BM_Stages_") + suffix;
        const std::string sideBySideRun = std::string("BM_SideBySide_") + suffix;
        std::printf("%s      %14.1f   %13.1f   %12.1f   %31.1f   %18.2fx\n", label,
                    reporter.megaSamplesPerSecond(stagesRun, samples),
                    reporter.megaSamplesPerSecond(std::string("BM_Kernel_") + suffix, samples),
                    reporter.megaSamplesPerSecond(std::string("BM_DetectEvents_") + suffix, samples),
                    reporter.megaSamplesPerSecond(sideBySideRun, ictoscan::kDetectorLanes * samples),
                    reporter.ratio(stagesRun, sideBySideRun) * ictoscan::kDetectorLanes);
    }
    std::printf("On (b), streamed as counts: %.1f M samples/s, %.2fx the time side by side\n",
                reporter.megaSamplesPerSecond("BM_Streamed_B_10min_20kHz",
                                              ictoscan::kDetectorLanes * recordingB().samples.size()),
                reporter.ratio("BM_Streamed_B_10min_20kHz", "BM_SideBySide_B_10min_20kHz"));
    std::printf("\nOn (a), literal baseline search / baseline search: %.0fx\n",
                reporter.ratio("BM_LiteralBaselineSearch_A", "BM_BaselineSearch_A"));
    return 0;
}
