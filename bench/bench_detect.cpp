// Throughput of detectEvents on one core, and how far it leaves behind the
// literal baseline search (copy and scan every two-minute window, pass after
// pass), which used to dominate the detector's time.
//
//   (a) 30 minutes at 2 kHz: noise with planted discharge trains and a seizure;
//   (b) 10 minutes at 20 kHz: noise with a few discharge trains.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ictoscan/detect/detect_events.hpp"
#include "ictoscan/detect/stages.hpp"
#include "tests/cpp/detect/literal_baseline_search.hpp"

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

const Recording& recordingA() {
    static const Recording r = [] {
        Recording rec = noisyRecording(2000.0, 30 * 60, 1);
        for (const double at : {300.0, 600.0, 900.0, 1500.0}) plantTrain(rec.samples, rec.fs, at, 5.0, 0.5);
        plantTrain(rec.samples, rec.fs, 1200.0, 40.0, 0.25);
        return rec;
    }();
    return r;
}

const Recording& recordingB() {
    static const Recording r = [] {
        Recording rec = noisyRecording(20000.0, 10 * 60, 2);
        for (const double at : {200.0, 400.0}) plantTrain(rec.samples, rec.fs, at, 5.0, 0.5);
        return rec;
    }();
    return r;
}

void setCounters(benchmark::State& state, const Recording& r, const DetectionResult& result) {
    state.counters["samples/s"] =
        benchmark::Counter(static_cast<double>(r.samples.size()), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["seizures"] = static_cast<double>(result.SzTimes.size());
    state.counters["discharges"] = static_cast<double>(result.DischargeTimes.size());
}

void detect(benchmark::State& state, const Recording& r) {
    DetectionResult result;
    for (auto _ : state) {
        result = ictoscan::detectEvents(r.samples, r.fs, r.times, true);
        benchmark::DoNotOptimize(result);
    }
    setCounters(state, r, result);
}

void BM_DetectEvents_A_30min_2kHz(benchmark::State& state) { detect(state, recordingA()); }
void BM_DetectEvents_B_10min_20kHz(benchmark::State& state) { detect(state, recordingB()); }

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

BENCHMARK(BM_DetectEvents_A_30min_2kHz)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectEvents_B_10min_20kHz)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineSearch_A)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiteralBaselineSearch_A)->Unit(benchmark::kMillisecond);

// Console output as usual, and the seconds per iteration of every run kept
// for the ratios printed at the end.
class TimingReporter : public benchmark::ConsoleReporter {
public:
    TimingReporter() : benchmark::ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                seconds_[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
        ConsoleReporter::ReportRuns(runs);
    }

    // Ratio of the two runs' times, NaN when either did not run.
    double ratio(const std::string& slow, const std::string& fast) const {
        const auto s = seconds_.find(slow);
        const auto f = seconds_.find(fast);
        if (s == seconds_.end() || f == seconds_.end()) return std::nan("");
        return s->second / f->second;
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
    std::printf("\nOn (a), literal baseline search / whole detectEvents: %.0fx\n",
                reporter.ratio("BM_LiteralBaselineSearch_A", "BM_DetectEvents_A_30min_2kHz"));
    std::printf("On (a), literal baseline search / baseline search:     %.0fx\n",
                reporter.ratio("BM_LiteralBaselineSearch_A", "BM_BaselineSearch_A"));
    return 0;
}
