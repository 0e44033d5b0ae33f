#include "MultiConvolver.h"

#include "Simd.h"

#include <algorithm>

namespace vimbrel::dsp
{

namespace
{
// Copies partitionCount packed spectra into tiles of `tileBins` bins: per tile, each spectrum's real parts,
// then its imaginary parts, at `step` values from one spectrum to the next.
void tileSpectra(const double* spectra, std::size_t partitionCount, std::size_t tileBins, std::size_t step,
                 double* tiles) noexcept
{
    constexpr std::size_t bins = partitioned::bins;
    for (std::size_t t = 0; t < bins / tileBins; ++t)
        for (std::size_t i = 0; i < partitionCount; ++i)
        {
            const double* spectrum = spectra + i * partitioned::spectrumSize + t * tileBins;
            double* tile = tiles + (t * partitionCount + i) * step;
            std::copy_n(spectrum, tileBins, tile);
            std::copy_n(spectrum + bins, tileBins, tile + tileBins);
        }
}
} // namespace

void MultiConvolver::prepare(std::size_t maxLength, std::size_t responseCount, std::size_t channelCount)
{
    fft.prepare(fftSize);
    partitionCount = partitioned::partitionCountFor(maxLength);
    channels = channelCount;
    stride = (responseCount + 3) / 4 * 4;

    responses.resize(responseCount);
    for (auto& response : responses)
    {
        response.active.assign(partitionCount * spectrumSize, 0.0);
        response.pending.assign(partitionCount * spectrumSize, 0.0);
        response.activeTiles.assign(partitionCount * spectrumSize, 0.0);
        response.pendingTiles.assign(partitionCount * spectrumSize, 0.0);
        response.pendingReady = false;
    }
    inputSpectra.assign(channels * partitionCount * spectrumSize, 0.0);
    inputBlocks.assign(channels * fftSize, 0.0);
    outputBlock.assign((blockSize + 1) * channels * stride, 0.0);
    sums.assign(channels * spectrumSize, 0.0);
    inputTiles.assign(channels == 2 ? 2 * partitionCount * spectrumSize : 0, 0.0);
    responseSums.assign(channels == 2 ? responseCount * channels * spectrumSize : 0, 0.0);
    tilePointers.assign(responseCount, nullptr);
    zeros.assign(fftSize, 0.0);
    timeBlock.assign(fftSize, 0.0);
    slotOffsets.assign(partitionCount, 0);

    newestSlot = 0;
    position = 0;
}

void MultiConvolver::setFilter(std::size_t response, const std::vector<double>& impulse, bool pending)
{
    Response& target = responses[response];
    auto& spectra = pending ? target.pending : target.active;
    partitioned::transformPartitions(fft, impulse, partitionCount, timeBlock, spectra.data());
    tileSpectra(spectra.data(), partitionCount, tileBins, tileSize,
                (pending ? target.pendingTiles : target.activeTiles).data());
    target.pendingReady = pending;
}

void MultiConvolver::clearHistory() noexcept
{
    std::fill(inputSpectra.begin(), inputSpectra.end(), 0.0);
    std::fill(inputTiles.begin(), inputTiles.end(), 0.0);
    std::fill(inputBlocks.begin(), inputBlocks.end(), 0.0);
    std::fill(outputBlock.begin(), outputBlock.end(), 0.0);
    newestSlot = 0;
    position = 0;
}

void MultiConvolver::process(const double* input, double* output, std::size_t outputStride) noexcept
{
    using namespace simd;
    const double* out = outputBlock.data() + position * channels * stride;
    for (std::size_t c = 0; c < channels; ++c)
    {
        inputBlocks[c * fftSize + blockSize + position] = input[c];
        for (std::size_t r = 0; r < stride; r += 4)
            at(output + c * outputStride + r) = load(out + c * stride + r);
    }
    if (++position == blockSize)
        processBlock();
}

const double* MultiConvolver::processRow(const double* input) noexcept
{
    const std::size_t rowSize = channels * stride;
    double* row = outputBlock.data() + position * rowSize;
    for (std::size_t c = 0; c < channels; ++c)
        inputBlocks[c * fftSize + blockSize + position] = input[c];
    if (++position == blockSize)
    {
        // The new block overwrites every row: the last one moves to the spare row first.
        double* spare = outputBlock.data() + blockSize * rowSize;
        std::copy_n(row, rowSize, spare);
        processBlock();
        return spare;
    }
    return row;
}

// The spectrum multiply-add of one response over all partitions, into `sums` for every channel. Each
// channel's arithmetic is exactly that of `Convolver::accumulate`; the response's spectra are loaded once
// for two channels.
VIMBREL_AVX2_CLONES void MultiConvolver::accumulate(const std::vector<double>& responseSpectra) noexcept
{
    using namespace simd;
    constexpr std::size_t bins = blockSize;
    const std::size_t slotStride = partitionCount * spectrumSize;
    std::fill(sums.begin(), sums.end(), 0.0);

    auto filter = [&](std::size_t i) { return responseSpectra.data() + i * spectrumSize; };
    auto input = [&](std::size_t channel, std::size_t i) {
        const std::size_t slot = newestSlot + i;
        return inputSpectra.data() + channel * slotStride +
               (slot < partitionCount ? slot : slot - partitionCount) * spectrumSize;
    };

    std::size_t c = 0;
    for (; c + 2 <= channels; c += 2)
    {
        double* sumRe = sums.data() + c * spectrumSize;
        double* sumIm = sumRe + bins;
        double* sumRe2 = sumRe + spectrumSize;
        double* sumIm2 = sumRe2 + bins;
        // Slot 0 packs the two real bins (0 and 256), which multiply as reals; the vector loops treat it as
        // complex and its result is replaced at the end.
        double dc = 0.0, nyquist = 0.0, dc2 = 0.0, nyquist2 = 0.0;

        std::size_t i = 0;
        for (; i + 2 <= partitionCount; i += 2)
        {
            const double* h0 = filter(i);
            const double* h1 = filter(i + 1);
            const double* x0 = input(c, i);
            const double* x1 = input(c, i + 1);
            const double* y0 = input(c + 1, i);
            const double* y1 = input(c + 1, i + 1);
            dc += h0[0] * x0[0] + h1[0] * x1[0];
            nyquist += h0[bins] * x0[bins] + h1[bins] * x1[bins];
            dc2 += h0[0] * y0[0] + h1[0] * y1[0];
            nyquist2 += h0[bins] * y0[bins] + h1[bins] * y1[bins];
            for (std::size_t k = 0; k < bins; k += 4)
            {
                const Double4 ar = load(h0 + k), ai = load(h0 + bins + k);
                const Double4 cr = load(h1 + k), ci = load(h1 + bins + k);
                const Double4 br = load(x0 + k), bi = load(x0 + bins + k);
                const Double4 dr = load(x1 + k), di = load(x1 + bins + k);
                at(sumRe + k) += (ar * br - ai * bi) + (cr * dr - ci * di);
                at(sumIm + k) += (ar * bi + ai * br) + (cr * di + ci * dr);
                const Double4 er = load(y0 + k), ei = load(y0 + bins + k);
                const Double4 fr = load(y1 + k), fi = load(y1 + bins + k);
                at(sumRe2 + k) += (ar * er - ai * ei) + (cr * fr - ci * fi);
                at(sumIm2 + k) += (ar * ei + ai * er) + (cr * fi + ci * fr);
            }
        }
        if (i < partitionCount)
        {
            const double* h0 = filter(i);
            const double* x0 = input(c, i);
            const double* y0 = input(c + 1, i);
            dc += h0[0] * x0[0];
            nyquist += h0[bins] * x0[bins];
            dc2 += h0[0] * y0[0];
            nyquist2 += h0[bins] * y0[bins];
            for (std::size_t k = 0; k < bins; k += 4)
            {
                const Double4 ar = load(h0 + k), ai = load(h0 + bins + k);
                const Double4 br = load(x0 + k), bi = load(x0 + bins + k);
                const Double4 er = load(y0 + k), ei = load(y0 + bins + k);
                at(sumRe + k) += ar * br - ai * bi;
                at(sumIm + k) += ar * bi + ai * br;
                at(sumRe2 + k) += ar * er - ai * ei;
                at(sumIm2 + k) += ar * ei + ai * er;
            }
        }
        sumRe[0] = dc;
        sumIm[0] = nyquist;
        sumRe2[0] = dc2;
        sumIm2[0] = nyquist2;
    }

    // A last odd channel on its own, as `Convolver::accumulate` computes it.
    for (; c < channels; ++c)
        partitioned::multiplyAdd(
            responseSpectra.data(), [&](std::size_t i) { return input(c, i); }, partitionCount,
            sums.data() + c * spectrumSize);
}


// The spectrum multiply-add of `count` responses over all partitions for two channels, into `out` (per
// response, per channel, spectrumSize values), as `accumulate` computes it but with fused multiply-adds
// where the processor has them: every bin's sum is one chain of multiply-adds in the order of the
// partitions, held in a register. The work goes tile by tile, so that the input tiles stay in the
// first-level cache while every response passes over them.
VIMBREL_AVX2_FMA_CLONES void MultiConvolver::accumulateFused(const double* const* responseTiles,
                                                             std::size_t count, double* out) noexcept
{
    using namespace simd;
    constexpr std::size_t bins = blockSize;
    const std::size_t* offsets = slotOffsets.data();
    const std::size_t partitions = partitionCount;

    for (std::size_t t = 0; t < tiles; ++t)
    {
        const double* inputTile = inputTiles.data() + t * partitions * 2 * tileSize;
        for (std::size_t r = 0; r < count; ++r)
        {
            const double* h = responseTiles[r] + t * partitions * tileSize;
            Double4 re0{}, re1{}, im0{}, im1{}, re2{}, re3{}, im2{}, im3{};
            for (std::size_t i = 0; i < partitions; ++i, h += tileSize)
            {
                const std::size_t slot = offsets[i] / spectrumSize;
                const double* x = inputTile + slot * 2 * tileSize;
                const double* y = x + tileSize;
                const Double4 ar0 = load(h), ar1 = load(h + 4);
                const Double4 ai0 = load(h + tileBins), ai1 = load(h + tileBins + 4);
                {
                    const Double4 br0 = load(x), br1 = load(x + 4);
                    const Double4 bi0 = load(x + tileBins), bi1 = load(x + tileBins + 4);
                    re0 += ar0 * br0;
                    im0 += ar0 * bi0;
                    re0 -= ai0 * bi0;
                    im0 += ai0 * br0;
                    re1 += ar1 * br1;
                    im1 += ar1 * bi1;
                    re1 -= ai1 * bi1;
                    im1 += ai1 * br1;
                }
                {
                    const Double4 br0 = load(y), br1 = load(y + 4);
                    const Double4 bi0 = load(y + tileBins), bi1 = load(y + tileBins + 4);
                    re2 += ar0 * br0;
                    im2 += ar0 * bi0;
                    re2 -= ai0 * bi0;
                    im2 += ai0 * br0;
                    re3 += ar1 * br1;
                    im3 += ar1 * bi1;
                    re3 -= ai1 * bi1;
                    im3 += ai1 * br1;
                }
            }
            double* sumRe = out + r * 2 * spectrumSize + t * tileBins;
            double* sumIm = sumRe + bins;
            at(sumRe) = re0;
            at(sumRe + 4) = re1;
            at(sumIm) = im0;
            at(sumIm + 4) = im1;
            at(sumRe + spectrumSize) = re2;
            at(sumRe + spectrumSize + 4) = re3;
            at(sumIm + spectrumSize) = im2;
            at(sumIm + spectrumSize + 4) = im3;
        }
    }

    // Slot 0 packs the two real bins (0 and 256), which multiply as reals. Both lie in the first tile, at
    // its positions 0 and tileBins, the same values as in the packed spectra.
    auto inputTile = [&](std::size_t channel, std::size_t i) {
        return inputTiles.data() + ((offsets[i] / spectrumSize) * 2 + channel) * tileSize;
    };
    for (std::size_t r = 0; r < count; ++r)
    {
        const double* filter = responseTiles[r];
        double dc = 0.0, nyquist = 0.0, dc2 = 0.0, nyquist2 = 0.0;
        std::size_t i = 0;
        for (; i + 2 <= partitions; i += 2)
        {
            const double* h0 = filter + i * tileSize;
            const double* h1 = h0 + tileSize;
            const double* x0 = inputTile(0, i);
            const double* x1 = inputTile(0, i + 1);
            const double* y0 = inputTile(1, i);
            const double* y1 = inputTile(1, i + 1);
            dc += h0[0] * x0[0] + h1[0] * x1[0];
            nyquist += h0[tileBins] * x0[tileBins] + h1[tileBins] * x1[tileBins];
            dc2 += h0[0] * y0[0] + h1[0] * y1[0];
            nyquist2 += h0[tileBins] * y0[tileBins] + h1[tileBins] * y1[tileBins];
        }
        if (i < partitions)
        {
            const double* h0 = filter + i * tileSize;
            const double* x0 = inputTile(0, i);
            const double* y0 = inputTile(1, i);
            dc += h0[0] * x0[0];
            nyquist += h0[tileBins] * x0[tileBins];
            dc2 += h0[0] * y0[0];
            nyquist2 += h0[tileBins] * y0[tileBins];
        }
        double* sum = out + r * 2 * spectrumSize;
        sum[0] = dc;
        sum[bins] = nyquist;
        sum[spectrumSize] = dc2;
        sum[spectrumSize + bins] = nyquist2;
    }
}

// The outputs of every response from the second halves of the inverse transforms in `responseSums` (sample
// 2t of the block in the real parts, 2t + 1 in the imaginary parts, from position blockSize / 2 on) into
// the output rows, four responses of four samples at a time through a transposition in registers.
VIMBREL_AVX2_CLONES void MultiConvolver::writeRows() noexcept
{
    using namespace simd;
    const std::size_t rowSize = channels * stride;
    const std::size_t count = responses.size();
    for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t group = 0; group < stride; group += 4)
        {
            const double* even[4];
            for (std::size_t j = 0; j < 4; ++j)
                even[j] = group + j < count
                              ? responseSums.data() + ((group + j) * channels + c) * spectrumSize + blockSize / 2
                              : zeros.data();
            double* out = outputBlock.data() + c * stride + group;
            for (std::size_t half = 0; half < 2; ++half)
            {
                // The odd samples lie blockSize values after the even ones (zeros.data() is long enough).
                const std::size_t offset = half * blockSize;
                for (std::size_t t = 0; t < blockSize / 2; t += 4)
                {
                    const Double4 a = load(even[0] + offset + t), b = load(even[1] + offset + t);
                    const Double4 e = load(even[2] + offset + t), d = load(even[3] + offset + t);
                    const Double4 t0 = __builtin_shufflevector(a, b, 0, 4, 2, 6);
                    const Double4 t1 = __builtin_shufflevector(a, b, 1, 5, 3, 7);
                    const Double4 t2 = __builtin_shufflevector(e, d, 0, 4, 2, 6);
                    const Double4 t3 = __builtin_shufflevector(e, d, 1, 5, 3, 7);
                    double* row = out + (2 * t + half) * rowSize;
                    at(row) = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
                    at(row + 2 * rowSize) = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
                    at(row + 4 * rowSize) = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
                    at(row + 6 * rowSize) = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
                }
            }
        }
}

// Overlap-save: the second half of each channel's circular convolution is the linear convolution of this
// block. With `fade`, the result replaces the block's output gradually (weights (i + 0.5) / 256).
void MultiConvolver::transformBack(std::size_t response, double* sumsOfResponse, bool fade) noexcept
{
    const std::size_t sampleStride = channels * stride;
    if (fused && channels == 2)
    {
        // The second half straight from the transform's workspace: sample 2t in the real parts, 2t + 1 in
        // the imaginary parts, from position blockSize / 2 on.
        for (std::size_t c = 0; c < channels; ++c)
        {
            double* sum = sumsOfResponse + c * spectrumSize;
            fft.inverseRealSecondHalf(sum, sum + blockSize);
            const double* even = sum + blockSize / 2;
            const double* odd = sum + blockSize + blockSize / 2;
            double* out = outputBlock.data() + c * stride + response;
            for (std::size_t t = 0; t < blockSize / 2; ++t)
            {
                double* pair = out + 2 * t * sampleStride;
                if (fade)
                {
                    const double w0 = partitioned::fadeWeight(2 * t), w1 = partitioned::fadeWeight(2 * t + 1);
                    pair[0] = (1.0 - w0) * pair[0] + w0 * even[t];
                    pair[sampleStride] = (1.0 - w1) * pair[sampleStride] + w1 * odd[t];
                }
                else
                {
                    pair[0] = even[t];
                    pair[sampleStride] = odd[t];
                }
            }
        }
        return;
    }
    for (std::size_t c = 0; c < channels; ++c)
    {
        double* sum = sumsOfResponse + c * spectrumSize;
        fft.inverseReal(sum, sum + blockSize, timeBlock.data());
        double* out = outputBlock.data() + c * stride + response;
        const double* newest = timeBlock.data() + blockSize;
        if (fade)
            for (std::size_t i = 0; i < blockSize; ++i)
            {
                const double w = partitioned::fadeWeight(i);
                out[i * sampleStride] = (1.0 - w) * out[i * sampleStride] + w * newest[i];
            }
        else
            for (std::size_t i = 0; i < blockSize; ++i)
                out[i * sampleStride] = newest[i];
    }
}

void MultiConvolver::processBlock() noexcept
{
    // The delay line advances by stepping its head backwards; slot newestSlot + i then holds the input
    // of i blocks ago, for every channel.
    newestSlot = (newestSlot + partitionCount - 1) % partitionCount;
    for (std::size_t c = 0; c < channels; ++c)
    {
        double* newest = inputSpectra.data() + (c * partitionCount + newestSlot) * spectrumSize;
        double* block = inputBlocks.data() + c * fftSize;
        fft.forwardReal(block, newest, newest + blockSize);
        std::copy(block + blockSize, block + fftSize, block);
    }

    for (std::size_t i = 0; i < partitionCount; ++i)
    {
        const std::size_t slot = newestSlot + i;
        slotOffsets[i] = (slot < partitionCount ? slot : slot - partitionCount) * spectrumSize;
    }

    // Two channels keep their input spectra in tiles too, whichever arithmetic is in use.
    if (channels == 2)
        for (std::size_t c = 0; c < channels; ++c)
            tileSpectra(inputSpectra.data() + (c * partitionCount + newestSlot) * spectrumSize, 1, tileBins,
                        partitionCount * 2 * tileSize, inputTiles.data() + (newestSlot * 2 + c) * tileSize);

    if (fused && channels == 2)
    {
        const std::size_t count = responses.size();
        for (std::size_t r = 0; r < count; ++r)
            tilePointers[r] = responses[r].activeTiles.data();
        accumulateFused(tilePointers.data(), count, responseSums.data());
        for (std::size_t r = 0; r < count; ++r)
            for (std::size_t c = 0; c < channels; ++c)
            {
                double* sum = responseSums.data() + (r * channels + c) * spectrumSize;
                fft.inverseRealSecondHalf(sum, sum + blockSize);
            }
        writeRows();
        for (std::size_t r = 0; r < count; ++r)
        {
            Response& response = responses[r];
            if (response.pendingReady)
            {
                const double* pendingTiles = response.pendingTiles.data();
                accumulateFused(&pendingTiles, 1, sums.data());
                transformBack(r, sums.data(), true);
                response.active.swap(response.pending);
                response.activeTiles.swap(response.pendingTiles);
                response.pendingReady = false;
            }
        }
        position = 0;
        return;
    }

    for (std::size_t r = 0; r < responses.size(); ++r)
    {
        Response& response = responses[r];
        accumulate(response.active);
        transformBack(r, sums.data(), false);
        if (response.pendingReady)
        {
            accumulate(response.pending);
            transformBack(r, sums.data(), true);
            response.active.swap(response.pending);
            response.activeTiles.swap(response.pendingTiles);
            response.pendingReady = false;
        }
    }
    position = 0;
}

} // namespace vimbrel::dsp
