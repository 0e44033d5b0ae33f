#include "Fft.h"

#include "Simd.h"

#include <cmath>
#include <utility>

namespace vimbrel::dsp
{

namespace
{
constexpr double pi = 3.14159265358979323846;

void fillBitReverse(std::vector<std::size_t>& table, std::size_t n)
{
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < n)
        ++bits;

    table.resize(n);
    for (std::size_t j = 0; j < n; ++j)
    {
        std::size_t reversed = 0;
        for (std::size_t k = 0; k < bits; ++k)
            reversed |= ((j >> k) & 1u) << (bits - 1 - k);
        table[j] = reversed;
    }
}
} // namespace

namespace
{
// The butterfly stages from half-length 4 upwards on split arrays, four butterflies at a time.
template <bool Inverse>
__attribute__((always_inline)) inline void splitStages(double* re, double* im, std::size_t n, const double* cosTable,
                                                       const double* sinTable) noexcept
{
    using namespace simd;
    for (std::size_t half = 4; half < n; half *= 2)
    {
        const double* wr = cosTable + half;
        const double* wi = sinTable + half;
        for (std::size_t s = 0; s < n; s += 2 * half)
        {
            double* ar = re + s;
            double* ai = im + s;
            double* br = ar + half;
            double* bi = ai + half;
            for (std::size_t j = 0; j < half; j += 4)
            {
                const Double4 xr = load(br + j), xi = load(bi + j);
                const Double4 cr = load(wr + j), ci = load(wi + j);
                const Double4 tr = Inverse ? xr * cr + xi * ci : xr * cr - xi * ci;
                const Double4 ti = Inverse ? xi * cr - xr * ci : xi * cr + xr * ci;
                const Double4 ur = load(ar + j), ui = load(ai + j);
                at(br + j) = ur - tr;
                at(bi + j) = ui - ti;
                at(ar + j) = ur + tr;
                at(ai + j) = ui + ti;
            }
        }
    }
}

VIMBREL_AVX2_CLONES void forwardSplitStages(double* re, double* im, std::size_t n, const double* cosTable,
                                            const double* sinTable) noexcept
{
    splitStages<false>(re, im, n, cosTable, sinTable);
}

VIMBREL_AVX2_CLONES void inverseSplitStages(double* re, double* im, std::size_t n, const double* cosTable,
                                            const double* sinTable) noexcept
{
    splitStages<true>(re, im, n, cosTable, sinTable);
}
} // namespace

void Fft::prepare(std::size_t n)
{
    size = n;
    fillBitReverse(bitReverse, n);
    fillBitReverse(halfBitReverse, n / 2);

    // Per-stage tables keep the innermost butterfly loop on contiguous twiddles.
    stageCos.resize(n);
    stageSin.resize(n);
    for (std::size_t half = 1; half < n; half *= 2)
        for (std::size_t j = 0; j < half; ++j)
        {
            const double angle = -pi * static_cast<double>(j) / static_cast<double>(half);
            stageCos[half + j] = std::cos(angle);
            stageSin[half + j] = std::sin(angle);
        }

    // Twiddles of the real transforms by position: position q holds bin halfBitReverse[q].
    realCos.resize(n / 2);
    realSin.resize(n / 2);
    for (std::size_t q = 0; q < n / 2; ++q)
    {
        const double angle =
            -2.0 * pi * static_cast<double>(halfBitReverse[q]) / static_cast<double>(n);
        realCos[q] = std::cos(angle);
        realSin[q] = std::sin(angle);
    }
}

template <bool Inverse, std::size_t Stride>
void Fft::butterflies(double* re, double* im, std::size_t n) const noexcept
{
    if (n < 2)
        return;

    if (n == 2)
    {
        const double r = re[Stride], i = im[Stride];
        re[Stride] = re[0] - r;
        im[Stride] = im[0] - i;
        re[0] += r;
        im[0] += i;
        return;
    }

    // The first two stages together: their twiddles are 1 and -i (i when inverse), no multiplications.
    for (std::size_t s = 0; s < n; s += 4)
    {
        double* r = re + s * Stride;
        double* i = im + s * Stride;
        const double a0r = r[0] + r[Stride], a0i = i[0] + i[Stride];
        const double a1r = r[0] - r[Stride], a1i = i[0] - i[Stride];
        const double a2r = r[2 * Stride] + r[3 * Stride], a2i = i[2 * Stride] + i[3 * Stride];
        const double a3r = r[2 * Stride] - r[3 * Stride], a3i = i[2 * Stride] - i[3 * Stride];
        r[0] = a0r + a2r;
        i[0] = a0i + a2i;
        r[2 * Stride] = a0r - a2r;
        i[2 * Stride] = a0i - a2i;
        if (Inverse)
        {
            r[Stride] = a1r - a3i;
            i[Stride] = a1i + a3r;
            r[3 * Stride] = a1r + a3i;
            i[3 * Stride] = a1i - a3r;
        }
        else
        {
            r[Stride] = a1r + a3i;
            i[Stride] = a1i - a3r;
            r[3 * Stride] = a1r - a3i;
            i[3 * Stride] = a1i + a3r;
        }
    }

    if (Stride == 1)
    {
        if (Inverse)
            inverseSplitStages(re, im, n, stageCos.data(), stageSin.data());
        else
            forwardSplitStages(re, im, n, stageCos.data(), stageSin.data());
        return;
    }

    for (std::size_t half = 4; half < n; half *= 2)
    {
        const double* wr = stageCos.data() + half;
        const double* wi = stageSin.data() + half;
        for (std::size_t s = 0; s < n; s += 2 * half)
        {
            double* ar = re + s * Stride;
            double* ai = im + s * Stride;
            double* br = ar + half * Stride;
            double* bi = ai + half * Stride;
            for (std::size_t j = 0; j < half; ++j)
            {
                const double xr = br[j * Stride], xi = bi[j * Stride];
                const double tr = Inverse ? xr * wr[j] + xi * wi[j] : xr * wr[j] - xi * wi[j];
                const double ti = Inverse ? xi * wr[j] - xr * wi[j] : xi * wr[j] + xr * wi[j];
                const double ur = ar[j * Stride], ui = ai[j * Stride];
                br[j * Stride] = ur - tr;
                bi[j * Stride] = ui - ti;
                ar[j * Stride] = ur + tr;
                ai[j * Stride] = ui + ti;
            }
        }
    }
}

template <bool Inverse>
void Fft::complexTransform(std::complex<double>* data) const noexcept
{
    for (std::size_t j = 0; j < size; ++j)
        if (j < bitReverse[j])
            std::swap(data[j], data[bitReverse[j]]);

    // std::complex<double> is layout-compatible with double[2]; working on the parts avoids the
    // NaN-checking library path of complex multiplication.
    auto* values = reinterpret_cast<double*>(data);
    butterflies<Inverse, 2>(values, values + 1, size);

    if (Inverse && size > 0)
    {
        const double scale = 1.0 / static_cast<double>(size);
        for (std::size_t j = 0; j < 2 * size; ++j)
            values[j] *= scale;
    }
}

void Fft::forward(std::complex<double>* data) const noexcept
{
    complexTransform<false>(data);
}

void Fft::inverse(std::complex<double>* data) const noexcept
{
    complexTransform<true>(data);
}

VIMBREL_AVX2_CLONES void Fft::forwardReal(const double* input, double* real, double* imag) const noexcept
{
    using namespace simd;
    const std::size_t m = size / 2;

    // Even samples as the real part, odd samples as the imaginary part of an m-point signal.
    for (std::size_t j = 0; j < m; ++j)
    {
        real[j] = input[2 * j];
        imag[j] = input[2 * j + 1];
    }

    // Decimation in frequency: natural order in, bit-reversed order out, so no permutation is needed. The
    // stages of half-length h and h / 2 run together on each block of 2h values while the values are in
    // registers: the first pairs values h apart, the second the values h / 2 apart within each half, each
    // exactly as on its own.
    const auto butterfly = [](Double4& ur, Double4& ui, Double4& vr, Double4& vi, const double* wr,
                              const double* wi) {
        const Double4 dr = ur - vr, di = ui - vi;
        const Double4 cr = load(wr), ci = load(wi);
        ur = ur + vr;
        ui = ui + vi;
        vr = dr * cr - di * ci;
        vi = dr * ci + di * cr;
    };
    const auto singleStage = [&](std::size_t half) {
        const double* wr = stageCos.data() + half;
        const double* wi = stageSin.data() + half;
        for (std::size_t s = 0; s < m; s += 2 * half)
            for (std::size_t j = 0; j < half; j += 4)
            {
                Double4 ur = load(real + s + j), ui = load(imag + s + j);
                Double4 vr = load(real + s + half + j), vi = load(imag + s + half + j);
                butterfly(ur, ui, vr, vi, wr + j, wi + j);
                at(real + s + j) = ur;
                at(imag + s + j) = ui;
                at(real + s + half + j) = vr;
                at(imag + s + half + j) = vi;
            }
    };
    std::size_t half = m / 2;
    // Stages whose blocks of 2h values outgrow the first-level cache run one at a time.
    for (; half > 1024; half /= 2)
        singleStage(half);
    for (; half >= 8; half /= 4)
    {
        const std::size_t quarter = half / 2;
        const double* wr = stageCos.data() + half;
        const double* wi = stageSin.data() + half;
        const double* vr = stageCos.data() + quarter;
        const double* vi = stageSin.data() + quarter;
        for (std::size_t s = 0; s < m; s += 2 * half)
            for (std::size_t j = 0; j < quarter; j += 4)
            {
                double* r = real + s + j;
                double* i = imag + s + j;
                Double4 ar = load(r), ai = load(i);
                Double4 br = load(r + quarter), bi = load(i + quarter);
                Double4 cr = load(r + half), ci = load(i + half);
                Double4 dr = load(r + half + quarter), di = load(i + half + quarter);
                butterfly(ar, ai, cr, ci, wr + j, wi + j);
                butterfly(br, bi, dr, di, wr + quarter + j, wi + quarter + j);
                butterfly(ar, ai, br, bi, vr + j, vi + j);
                butterfly(cr, ci, dr, di, vr + j, vi + j);
                at(r) = ar;
                at(i) = ai;
                at(r + quarter) = br;
                at(i + quarter) = bi;
                at(r + half) = cr;
                at(i + half) = ci;
                at(r + half + quarter) = dr;
                at(i + half + quarter) = di;
            }
    }
    // An odd number of paired stages leaves the one of half-length 4 on its own.
    if (half == 4)
        singleStage(half);
    // The last two stages together: twiddles 1 and -i.
    for (std::size_t s = 0; s < m; s += 4)
    {
        double* r = real + s;
        double* i = imag + s;
        const double a0r = r[0] + r[2], a0i = i[0] + i[2];
        const double a2r = r[0] - r[2], a2i = i[0] - i[2];
        const double a1r = r[1] + r[3], a1i = i[1] + i[3];
        const double a3r = i[1] - i[3], a3i = r[3] - r[1]; // (x1 - x3) times -i
        r[0] = a0r + a1r;
        i[0] = a0i + a1i;
        r[1] = a0r - a1r;
        i[1] = a0i - a1i;
        r[2] = a2r + a3r;
        i[2] = a2i + a3i;
        r[3] = a2r - a3r;
        i[3] = a2i - a3i;
    }

    // Separate the spectra of the even and odd samples and combine them into the n-point spectrum. In
    // bit-reversed order bin k and its partner m - k lie in the same octave [b, 2b) of positions, mirrored.
    const double z0r = real[0], z0i = imag[0];
    real[0] = z0r + z0i;
    imag[0] = z0r - z0i;
    imag[1] = -imag[1]; // bin m/2
    auto combine = [&](std::size_t q, std::size_t qr) {
        const double a = real[q], b = imag[q], c = real[qr], d = imag[qr];
        const double er = 0.5 * (a + c), ei = 0.5 * (b - d);
        const double orr = 0.5 * (b + d), oi = 0.5 * (c - a);
        const double tr = realCos[q] * orr - realSin[q] * oi;
        const double ti = realCos[q] * oi + realSin[q] * orr;
        real[q] = er + tr;
        imag[q] = ei + ti;
        real[qr] = er - tr;
        imag[qr] = ti - ei;
    };
    for (std::size_t b = 2; b < m && b < 8; b *= 2)
        for (std::size_t q = b; q < b + b / 2; ++q)
            combine(q, 3 * b - 1 - q);
    for (std::size_t b = 8; b < m; b *= 2)
        for (std::size_t q = b; q < b + b / 2; q += 4)
        {
            const std::size_t qr = 3 * b - 4 - q; // the four partners, in reverse order
            const Double4 a = load(real + q), bq = load(imag + q);
            Double4 c = load(real + qr), d = load(imag + qr);
            reverse(c);
            reverse(d);
            const Double4 er = 0.5 * (a + c), ei = 0.5 * (bq - d);
            const Double4 orr = 0.5 * (bq + d), oi = 0.5 * (c - a);
            const Double4 wr = load(realCos.data() + q), wi = load(realSin.data() + q);
            const Double4 tr = wr * orr - wi * oi;
            const Double4 ti = wr * oi + wi * orr;
            at(real + q) = er + tr;
            at(imag + q) = ei + ti;
            Double4 partnerRe = er - tr, partnerIm = ti - ei;
            reverse(partnerRe);
            reverse(partnerIm);
            at(real + qr) = partnerRe;
            at(imag + qr) = partnerIm;
        }
}

namespace
{

// Undoes the combination of the even and odd half-spectra that `forwardReal` makes (m = n/2 packed bins in the
// forward transform's bit-reversed order), scaling by 1/n on the way. Always inlined, so each caller's
// instruction set (and its contraction into fused multiply-adds) applies.
[[gnu::always_inline]] inline void separateEvenOdd(double* real, double* imag, std::size_t m, double scale,
                                                   const double* cosines, const double* sines) noexcept
{
    using namespace simd;
    const double x0 = real[0], xm = imag[0];
    real[0] = (x0 + xm) * scale;
    imag[0] = (x0 - xm) * scale;
    real[1] *= 2.0 * scale;
    imag[1] *= -2.0 * scale;
    auto separate = [&](std::size_t q, std::size_t qr) {
        const double a = real[q], b = imag[q], c = real[qr], d = imag[qr];
        const double er = (a + c) * scale, ei = (b - d) * scale;
        const double dr = (a - c) * scale, di = (b + d) * scale;
        const double orr = dr * cosines[q] + di * sines[q];
        const double oi = di * cosines[q] - dr * sines[q];
        real[q] = er - oi;
        imag[q] = ei + orr;
        real[qr] = er + oi;
        imag[qr] = orr - ei;
    };
    for (std::size_t b = 2; b < m && b < 8; b *= 2)
        for (std::size_t q = b; q < b + b / 2; ++q)
            separate(q, 3 * b - 1 - q);
    for (std::size_t b = 8; b < m; b *= 2)
        for (std::size_t q = b; q < b + b / 2; q += 4)
        {
            const std::size_t qr = 3 * b - 4 - q;
            const Double4 a = load(real + q), bq = load(imag + q);
            Double4 c = load(real + qr), d = load(imag + qr);
            reverse(c);
            reverse(d);
            const Double4 er = (a + c) * scale, ei = (bq - d) * scale;
            const Double4 dr = (a - c) * scale, di = (bq + d) * scale;
            const Double4 wr = load(cosines + q), wi = load(sines + q);
            const Double4 orr = dr * wr + di * wi;
            const Double4 oi = di * wr - dr * wi;
            at(real + q) = er - oi;
            at(imag + q) = ei + orr;
            Double4 partnerRe = er + oi, partnerIm = orr - ei;
            reverse(partnerRe);
            reverse(partnerIm);
            at(real + qr) = partnerRe;
            at(imag + qr) = partnerIm;
        }
}

} // namespace

VIMBREL_AVX2_CLONES void Fft::inverseReal(double* real, double* imag, double* output) const noexcept
{
    using namespace simd;
    const std::size_t m = size / 2;
    const double scale = 1.0 / static_cast<double>(size);

    // Undo the combination of the even and odd spectra, in the bit-reversed order of the forward transform.
    separateEvenOdd(real, imag, m, scale, realCos.data(), realSin.data());

    // Decimation in time from bit-reversed order back to natural order.
    butterflies<true, 1>(real, imag, m);

    for (std::size_t j = 0; j < m; ++j)
    {
        output[2 * j] = real[j];
        output[2 * j + 1] = imag[j];
    }
}

VIMBREL_AVX2_FMA_CLONES void Fft::inverseRealSecondHalf(double* real, double* imag) const noexcept
{
    using namespace simd;
    const std::size_t m = size / 2;
    const double scale = 1.0 / static_cast<double>(size);

    // Undo the combination of the even and odd spectra, as `inverseReal` does.
    separateEvenOdd(real, imag, m, scale, realCos.data(), realSin.data());

    // Decimation in time from bit-reversed order back to natural order. The first three stages in
    // registers, eight values at a time: the first two (twiddles 1 and i) within each vector of four by
    // shuffles, the third between the two vectors; the same operations as stage by stage.
    const double* w4r = stageCos.data() + 4;
    const double* w4i = stageSin.data() + 4;
    const Double4 c4 = load(w4r), s4 = load(w4i);
    auto firstTwo = [](Double4& r, Double4& i) {
        // Stage one: (x0 + x1, x0 - x1, x2 + x3, x2 - x3).
        const Double4 er = __builtin_shufflevector(r, r, 0, 0, 2, 2), orr = __builtin_shufflevector(r, r, 1, 1, 3, 3);
        const Double4 ei = __builtin_shufflevector(i, i, 0, 0, 2, 2), oi = __builtin_shufflevector(i, i, 1, 1, 3, 3);
        const Double4 sr = er + orr, dr = er - orr, si = ei + oi, di = ei - oi;
        const Double4 ar = __builtin_shufflevector(sr, dr, 0, 5, 2, 7);
        const Double4 ai = __builtin_shufflevector(si, di, 0, 5, 2, 7);
        // Stage two: (a0 + a2, a1 + i a3, a0 - a2, a1 - i a3).
        const Double4 lr = __builtin_shufflevector(ar, ar, 0, 1, 0, 1);
        const Double4 li = __builtin_shufflevector(ai, ai, 0, 1, 0, 1);
        const Double4 mr = __builtin_shufflevector(ar, ai, 2, 7, 2, 7); // a2r, a3i, a2r, a3i
        const Double4 mi = __builtin_shufflevector(ai, ar, 2, 7, 2, 7); // a2i, a3r, a2i, a3r
        const Double4 plusR = lr + mr, minusR = lr - mr, plusI = li + mi, minusI = li - mi;
        r = __builtin_shufflevector(plusR, minusR, 0, 5, 6, 3);
        i = __builtin_shufflevector(plusI, minusI, 0, 1, 6, 7);
    };
    for (std::size_t s = 0; s < m; s += 8)
    {
        double* r = real + s;
        double* i = imag + s;
        Double4 ur = load(r), ui = load(i), xr = load(r + 4), xi = load(i + 4);
        firstTwo(ur, ui);
        firstTwo(xr, xi);
        const Double4 tr = xr * c4 + xi * s4;
        const Double4 ti = xi * c4 - xr * s4;
        at(r + 4) = ur - tr;
        at(i + 4) = ui - ti;
        at(r) = ur + tr;
        at(i) = ui + ti;
    }
    // ... the middle stages two at a time (half-lengths h and 2h in one pass over four quarters, the same
    // butterflies in another order) ...
    const std::size_t last = m / 2;
    std::size_t half = 8;
    for (; 2 * half < last; half *= 4)
    {
        const double* w1r = stageCos.data() + half;
        const double* w1i = stageSin.data() + half;
        const double* w2r = stageCos.data() + 2 * half;
        const double* w2i = stageSin.data() + 2 * half;
        for (std::size_t s = 0; s < m; s += 4 * half)
        {
            double* ar = real + s;
            double* ai = imag + s;
            for (std::size_t j = 0; j < half; j += 4)
            {
                const Double4 cr = load(w1r + j), ci = load(w1i + j);
                Double4 q0r = load(ar + j), q0i = load(ai + j);
                Double4 q1r = load(ar + half + j), q1i = load(ai + half + j);
                Double4 q2r = load(ar + 2 * half + j), q2i = load(ai + 2 * half + j);
                Double4 q3r = load(ar + 3 * half + j), q3i = load(ai + 3 * half + j);
                {
                    const Double4 tr = q1r * cr + q1i * ci;
                    const Double4 ti = q1i * cr - q1r * ci;
                    q1r = q0r - tr;
                    q1i = q0i - ti;
                    q0r = q0r + tr;
                    q0i = q0i + ti;
                }
                {
                    const Double4 tr = q3r * cr + q3i * ci;
                    const Double4 ti = q3i * cr - q3r * ci;
                    q3r = q2r - tr;
                    q3i = q2i - ti;
                    q2r = q2r + tr;
                    q2i = q2i + ti;
                }
                {
                    const Double4 dr = load(w2r + j), di = load(w2i + j);
                    const Double4 tr = q2r * dr + q2i * di;
                    const Double4 ti = q2i * dr - q2r * di;
                    at(ar + 2 * half + j) = q0r - tr;
                    at(ai + 2 * half + j) = q0i - ti;
                    at(ar + j) = q0r + tr;
                    at(ai + j) = q0i + ti;
                }
                {
                    const Double4 dr = load(w2r + half + j), di = load(w2i + half + j);
                    const Double4 tr = q3r * dr + q3i * di;
                    const Double4 ti = q3i * dr - q3r * di;
                    at(ar + 3 * half + j) = q1r - tr;
                    at(ai + 3 * half + j) = q1i - ti;
                    at(ar + half + j) = q1r + tr;
                    at(ai + half + j) = q1i + ti;
                }
            }
        }
    }
    // ... one more single stage where an odd number of them is left ...
    for (; half < last; half *= 2)
    {
        const double* wr = stageCos.data() + half;
        const double* wi = stageSin.data() + half;
        for (std::size_t s = 0; s < m; s += 2 * half)
        {
            double* ar = real + s;
            double* ai = imag + s;
            double* br = ar + half;
            double* bi = ai + half;
            for (std::size_t j = 0; j < half; j += 4)
            {
                const Double4 xr = load(br + j), xi = load(bi + j);
                const Double4 cr = load(wr + j), ci = load(wi + j);
                const Double4 tr = xr * cr + xi * ci;
                const Double4 ti = xi * cr - xr * ci;
                const Double4 ur = load(ar + j), ui = load(ai + j);
                at(br + j) = ur - tr;
                at(bi + j) = ui - ti;
                at(ar + j) = ur + tr;
                at(ai + j) = ui + ti;
            }
        }
    }
    if (last == 4)
        return; // the third stage was the last, done in full above
    // ... and of the last stage only the outputs of the second half.
    const double* wr = stageCos.data() + last;
    const double* wi = stageSin.data() + last;
    for (std::size_t j = 0; j < last; j += 4)
    {
        const Double4 xr = load(real + last + j), xi = load(imag + last + j);
        const Double4 cr = load(wr + j), ci = load(wi + j);
        const Double4 tr = xr * cr + xi * ci;
        const Double4 ti = xi * cr - xr * ci;
        at(real + last + j) = load(real + j) - tr;
        at(imag + last + j) = load(imag + j) - ti;
    }
}

std::size_t Fft::realBinAt(std::size_t position) const noexcept
{
    return halfBitReverse[position];
}

} // namespace vimbrel::dsp
