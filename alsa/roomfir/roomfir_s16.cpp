// SPDX-License-Identifier: GPL-3.0-or-later
#include "roomfir_s16.h"

#include <cmath>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace roomfir {

namespace {

constexpr float kFullScale = 32768.0f;


#if defined(__SSE2__)
// Four floats to four 32-bit samples, already rounded; beyond the 16-bit
// range they stay beyond it (the packing saturates them). Each lane of
// `clamped` counts down, by one for every sample of its lane clamped.
inline __m128i s32_of(__m128 x, __m128i& clamped)
{
    __m128 s = _mm_mul_ps(x, _mm_set1_ps(kFullScale));
    s = _mm_and_ps(s, _mm_cmpord_ps(s, s));  // NaN to 0
    const __m128 over = _mm_or_ps(_mm_cmpge_ps(s, _mm_set1_ps(32767.5f)), _mm_cmple_ps(s, _mm_set1_ps(-32768.5f)));
    clamped = _mm_add_epi32(clamped, _mm_castps_si128(over));
    // Within reach of a 32-bit conversion, and still beyond 16 bits.
    s = _mm_min_ps(_mm_max_ps(s, _mm_set1_ps(-40000.0f)), _mm_set1_ps(40000.0f));
    __m128i r = _mm_cvttps_epi32(s);
    const __m128 part = _mm_sub_ps(s, _mm_cvtepi32_ps(r));
    // A true comparison is all ones, -1.
    r = _mm_sub_epi32(r, _mm_castps_si128(_mm_cmpge_ps(part, _mm_set1_ps(0.5f))));
    r = _mm_add_epi32(r, _mm_castps_si128(_mm_cmple_ps(part, _mm_set1_ps(-0.5f))));
    return r;
}

// What the lanes of a count of s32_of's have counted; no lane counts more
// than a block of samples.
long long counted(__m128i clamped)
{
    alignas(16) std::int32_t lane[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lane), clamped);
    return -(static_cast<long long>(lane[0]) + lane[1] + lane[2] + lane[3]);
}

// s32_of, eight at a time.
__attribute__((target("avx2"))) inline __m256i s32_of_8(__m256 x, __m256i& clamped)
{
    __m256 s = _mm256_mul_ps(x, _mm256_set1_ps(kFullScale));
    s = _mm256_and_ps(s, _mm256_cmp_ps(s, s, _CMP_ORD_Q));
    const __m256 over = _mm256_or_ps(_mm256_cmp_ps(s, _mm256_set1_ps(32767.5f), _CMP_GE_OQ),
                                     _mm256_cmp_ps(s, _mm256_set1_ps(-32768.5f), _CMP_LE_OQ));
    clamped = _mm256_add_epi32(clamped, _mm256_castps_si256(over));
    s = _mm256_min_ps(_mm256_max_ps(s, _mm256_set1_ps(-40000.0f)), _mm256_set1_ps(40000.0f));
    __m256i r = _mm256_cvttps_epi32(s);
    const __m256 part = _mm256_sub_ps(s, _mm256_cvtepi32_ps(r));
    r = _mm256_sub_epi32(r, _mm256_castps_si256(_mm256_cmp_ps(part, _mm256_set1_ps(0.5f), _CMP_GE_OQ)));
    r = _mm256_add_epi32(r, _mm256_castps_si256(_mm256_cmp_ps(part, _mm256_set1_ps(-0.5f), _CMP_LE_OQ)));
    return r;
}

__attribute__((target("avx2"))) long long stereo_avx2(const float* left, const float* right, std::int16_t* out,
                                                       int n)
{
    __m256i clamped = _mm256_setzero_si256();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i l = s32_of_8(_mm256_loadu_ps(left + i), clamped);
        const __m256i r = s32_of_8(_mm256_loadu_ps(right + i), clamped);
        // Per 128-bit half: l0..l3 r0..r3, then l0 r0 l1 r1 .. of that half;
        // the halves hold frames 0-3 and 4-7.
        const __m256i lr = _mm256_packs_epi32(l, r);
        const __m256i frames = _mm256_shuffle_epi8(
            lr, _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3, 10, 11, 4,
                                 5, 12, 13, 6, 7, 14, 15));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), frames);
    }
    alignas(32) std::int32_t lane[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lane), clamped);
    long long total = 0;
    for (const std::int32_t v : lane)
        total -= v;
    return total + s16_stereo_from_floats_sse2(left + i, right + i, out + 2 * i, n - i);
}

bool avx2_runs() { return __builtin_cpu_supports("avx2"); }
#endif

}  // namespace

std::int16_t s16_of(float x, long long& clamped)
{
    // x * 32768 is exact in float: only the exponent changes.
    const float s = x * kFullScale;
    if (s >= 32767.5f) {
        ++clamped;
        return 32767;
    }
    if (s <= -32768.5f) {
        ++clamped;
        return -32768;
    }
    if (!(s == s))
        return 0;
    // Half away from zero; the conversion truncates, and s - trunc(s) is
    // exact, so the comparison with one half is too.
    const float whole = std::trunc(s);
    const float part = s - whole;
    auto r = static_cast<int>(whole);
    r += (part >= 0.5f) - (part <= -0.5f);
    return static_cast<std::int16_t>(r);
}

long long s16_stereo_from_floats_scalar(const float* left, const float* right, std::int16_t* out, int n)
{
    long long clamped = 0;
    for (int i = 0; i < n; ++i) {
        out[2 * i] = s16_of(left[i], clamped);
        out[2 * i + 1] = s16_of(right[i], clamped);
    }
    return clamped;
}

void floats_from_s16_stereo_scalar(const std::int16_t* in, float* left, float* right, int n)
{
    for (int i = 0; i < n; ++i) {
        left[i] = static_cast<float>(in[2 * i]) / kFullScale;
        right[i] = static_cast<float>(in[2 * i + 1]) / kFullScale;
    }
}

#if defined(__SSE2__)

long long s16_stereo_from_floats(const float* left, const float* right, std::int16_t* out, int n)
{
    static const bool avx2 = avx2_runs();
    return avx2 ? stereo_avx2(left, right, out, n) : s16_stereo_from_floats_sse2(left, right, out, n);
}

long long s16_stereo_from_floats_sse2(const float* left, const float* right, std::int16_t* out, int n)
{
    __m128i clamped = _mm_setzero_si128();
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128i l = s32_of(_mm_loadu_ps(left + i), clamped);
        const __m128i r = s32_of(_mm_loadu_ps(right + i), clamped);
        // l0 l1 l2 l3 l0 .. and r0 r1 r2 r3 r0 .., then l0 r0 l1 r1 ..
        const __m128i frames = _mm_unpacklo_epi16(_mm_packs_epi32(l, l), _mm_packs_epi32(r, r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), frames);
    }
    return counted(clamped) + s16_stereo_from_floats_scalar(left + i, right + i, out + 2 * i, n - i);
}

void floats_from_s16_stereo(const std::int16_t* in, float* left, float* right, int n)
{
    const __m128 scale = _mm_set1_ps(1.0f / kFullScale);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        // Four frames: each 32-bit lane holds the left sample below the right.
        const __m128i frames = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
        const __m128i l = _mm_srai_epi32(_mm_slli_epi32(frames, 16), 16);
        const __m128i r = _mm_srai_epi32(frames, 16);
        _mm_storeu_ps(left + i, _mm_mul_ps(_mm_cvtepi32_ps(l), scale));
        _mm_storeu_ps(right + i, _mm_mul_ps(_mm_cvtepi32_ps(r), scale));
    }
    floats_from_s16_stereo_scalar(in + 2 * i, left + i, right + i, n - i);
}

#else

long long s16_stereo_from_floats(const float* left, const float* right, std::int16_t* out, int n)
{
    return s16_stereo_from_floats_scalar(left, right, out, n);
}

void floats_from_s16_stereo(const std::int16_t* in, float* left, float* right, int n)
{
    floats_from_s16_stereo_scalar(in, left, right, n);
}

#endif

}  // namespace roomfir
