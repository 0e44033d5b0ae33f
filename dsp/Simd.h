#pragma once

// Small helpers for the hot loops of the building blocks: four-lane double vectors (GCC/Clang vector
// extensions, lowered to whatever the target offers) and a marker that compiles a function a second time
// for AVX2, picked at load time on processors that have it. Values are passed by reference only, so no
// vector ever crosses a function boundary by value.

namespace vimbrel::dsp::simd
{

typedef double Double4 __attribute__((vector_size(32)));

// The same vector at the alignment of a double, allowed to alias plain double arrays.
typedef double UnalignedDouble4 __attribute__((vector_size(32), aligned(8), may_alias));

#if defined(__clang__)
// Clang may still assume a vector's natural alignment for an access through the reduced-alignment type
// once it has inlined the caller, so with clang every access goes through a byte copy instead.
inline Double4 load(const double* p) noexcept
{
    Double4 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

struct Lanes
{
    double* p;

    Lanes& operator=(const Double4& v) noexcept
    {
        __builtin_memcpy(p, &v, sizeof v);
        return *this;
    }

    Lanes& operator+=(const Double4& v) noexcept { return *this = load(p) + v; }

    operator Double4() const noexcept { return load(p); }
};

inline Lanes at(double* p) noexcept
{
    return {p};
}
#else
inline const UnalignedDouble4& load(const double* p) noexcept
{
    return *reinterpret_cast<const UnalignedDouble4*>(p);
}

inline UnalignedDouble4& at(double* p) noexcept
{
    return *reinterpret_cast<UnalignedDouble4*>(p);
}
#endif

/** Reverses the order of the four lanes in place. */
inline void reverse(Double4& v) noexcept
{
    v = __builtin_shufflevector(v, v, 3, 2, 1, 0);
}

inline double sum(const Double4& v) noexcept
{
    return (v[0] + v[2]) + (v[1] + v[3]);
}

} // namespace vimbrel::dsp::simd

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && !defined(__AVX2__)
#define VIMBREL_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VIMBREL_AVX2_CLONES
#endif

// The same for the hottest per-sample paths, with fused multiply-add as well (AVX2 + FMA, x86-64-v3).
// Contraction into FMA changes the last bit of some sums, never more.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && !defined(__AVX2__)
#define VIMBREL_AVX2_FMA_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VIMBREL_AVX2_FMA_CLONES VIMBREL_AVX2_CLONES
#endif
