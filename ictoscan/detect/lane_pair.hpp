// Two doubles, from two channels, that take every operation side by side.
// Each operation is the IEEE operation of scalar code applied to each lane
// (no fused multiply-add, no reordering), so a lane's result is bit for bit
// the one scalar code gives for its channel alone. LanePair is one SSE2
// vector register where the processor has SSE2 (every x86-64), and
// PlainLanePair, two plain doubles with the same meaning, elsewhere.
#pragma once

#include <cmath>

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#define ICTOSCAN_LANE_PAIR_SSE2 1
#include <emmintrin.h>
#endif

namespace ictoscan::kernel {

class PlainLanePair {
public:
    PlainLanePair() = default;
    static PlainLanePair both(double value) { return {value, value}; }
    static PlainLanePair load(const double* first, const double* second) { return {*first, *second}; }
    double first() const { return a_; }
    double second() const { return b_; }

    friend PlainLanePair operator+(PlainLanePair a, PlainLanePair b) { return {a.a_ + b.a_, a.b_ + b.b_}; }
    friend PlainLanePair operator-(PlainLanePair a, PlainLanePair b) { return {a.a_ - b.a_, a.b_ - b.b_}; }
    friend PlainLanePair operator*(PlainLanePair a, PlainLanePair b) { return {a.a_ * b.a_, a.b_ * b.b_}; }
    friend PlainLanePair operator/(PlainLanePair a, PlainLanePair b) { return {a.a_ / b.a_, a.b_ / b.b_}; }
    friend PlainLanePair magnitude(PlainLanePair a) { return {std::fabs(a.a_), std::fabs(a.b_)}; }
    friend PlainLanePair largerOf(PlainLanePair a, PlainLanePair b) {
        return {a.a_ < b.a_ ? b.a_ : a.a_, a.b_ < b.b_ ? b.b_ : a.b_};
    }
    friend PlainLanePair smallerOf(PlainLanePair a, PlainLanePair b) {
        return {b.a_ < a.a_ ? b.a_ : a.a_, b.b_ < a.b_ ? b.b_ : a.b_};
    }
    friend PlainLanePair peakOr(PlainLanePair value, PlainLanePair before, PlainLanePair after,
                                PlainLanePair otherwise) {
        const auto one = [](double v, double l, double r, double o) { return (v > l) & (v > r) ? v : o; };
        return {one(value.a_, before.a_, after.a_, otherwise.a_), one(value.b_, before.b_, after.b_, otherwise.b_)};
    }

private:
    PlainLanePair(double a, double b) : a_(a), b_(b) {}
    double a_ = 0.0;
    double b_ = 0.0;
};

#if defined(ICTOSCAN_LANE_PAIR_SSE2)

class Sse2LanePair {
public:
    Sse2LanePair() : v_(_mm_setzero_pd()) {}
    static Sse2LanePair both(double value) { return Sse2LanePair(_mm_set1_pd(value)); }
    // {*first, *second}
    static Sse2LanePair load(const double* first, const double* second) {
        return Sse2LanePair(_mm_loadh_pd(_mm_load_sd(first), second));
    }
    double first() const { return _mm_cvtsd_f64(v_); }
    double second() const { return _mm_cvtsd_f64(_mm_unpackhi_pd(v_, v_)); }

    friend Sse2LanePair operator+(Sse2LanePair a, Sse2LanePair b) { return Sse2LanePair(_mm_add_pd(a.v_, b.v_)); }
    friend Sse2LanePair operator-(Sse2LanePair a, Sse2LanePair b) { return Sse2LanePair(_mm_sub_pd(a.v_, b.v_)); }
    friend Sse2LanePair operator*(Sse2LanePair a, Sse2LanePair b) { return Sse2LanePair(_mm_mul_pd(a.v_, b.v_)); }
    friend Sse2LanePair operator/(Sse2LanePair a, Sse2LanePair b) { return Sse2LanePair(_mm_div_pd(a.v_, b.v_)); }
    // std::fabs: the sign bit cleared, NaN included.
    friend Sse2LanePair magnitude(Sse2LanePair a) {
        return Sse2LanePair(_mm_andnot_pd(_mm_set1_pd(-0.0), a.v_));
    }
    // a < b ? b : a, per lane: MAXPD(b, a) yields b exactly when b > a, and a
    // otherwise (NaN and equal zeros included).
    friend Sse2LanePair largerOf(Sse2LanePair a, Sse2LanePair b) { return Sse2LanePair(_mm_max_pd(b.v_, a.v_)); }
    // b < a ? b : a, per lane, as MINPD(b, a) yields it.
    friend Sse2LanePair smallerOf(Sse2LanePair a, Sse2LanePair b) { return Sse2LanePair(_mm_min_pd(b.v_, a.v_)); }
    // value where value > before and value > after, otherwise `otherwise`.
    friend Sse2LanePair peakOr(Sse2LanePair value, Sse2LanePair before, Sse2LanePair after, Sse2LanePair otherwise) {
        const __m128d keep = _mm_and_pd(_mm_cmpgt_pd(value.v_, before.v_), _mm_cmpgt_pd(value.v_, after.v_));
        return Sse2LanePair(_mm_or_pd(_mm_and_pd(keep, value.v_), _mm_andnot_pd(keep, otherwise.v_)));
    }

private:
    explicit Sse2LanePair(__m128d v) : v_(v) {}
    __m128d v_;
};

using LanePair = Sse2LanePair;

#else

using LanePair = PlainLanePair;

#endif

}  // namespace ictoscan::kernel
