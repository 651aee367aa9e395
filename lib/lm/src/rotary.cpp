/*
 * Computes one rotation frequency per pair of head dimensions up front, then turns token positions
 * into the cosines and sines that rotate queries and keys. Callers run angles for a range of
 * positions first and pass apply the row belonging to each token, pairs() values long.
 */
#include "rotary.h"

#include <cmath>
#include <numbers>

#include "lm/kernels.h"

namespace lm {

Rotary::Rotary(const ModelConfig& config) : positionScale_(1.0 / config.linearRopeFactor) {
    const int half = config.headDim / 2;
    for (int i = 0; i < half; ++i) {
        // Frequencies fall geometrically from 1: with headDim 8 and theta 10000 they are 1, 0.1,
        // 0.01 and 0.001.
        double frequency = 1.0 / std::pow(config.ropeTheta, 2.0 * i / config.headDim);
        if (const auto& scaling = config.llama3RopeScaling) {
            // Llama 3.1: long wavelengths are stretched by the factor, short ones
            // kept, the band between interpolated.
            const double wavelength = 2 * std::numbers::pi / frequency;
            const double lowWavelength = scaling->originalContextLength / scaling->lowFrequencyFactor;
            const double highWavelength = scaling->originalContextLength / scaling->highFrequencyFactor;
            if (wavelength > lowWavelength) {
                frequency /= scaling->factor;
            } else if (wavelength >= highWavelength) {
                // The weight runs from 0 at lowWavelength to 1 at highWavelength, so the bands
                // join without a jump. With context 8192, low 1, high 4 and factor 8, a wavelength
                // of 4096 gives (2 - 1) / 3 = 1/3, and the frequency is scaled by 2/3 / 8 + 1/3 =
                // 5/12.
                const double smooth = (scaling->originalContextLength / wavelength - scaling->lowFrequencyFactor) /
                                      (scaling->highFrequencyFactor - scaling->lowFrequencyFactor);
                frequency = (1 - smooth) * frequency / scaling->factor + smooth * frequency;
            }
        }
        inverseFrequencies_.push_back(frequency);
    }
}

void Rotary::angles(std::int64_t first, std::int64_t count, float* cosines, float* sines) const {
    const int half = pairs();
    for (std::int64_t t = 0; t < count; ++t) {
        // Angles stay in double until the final cast, since float would lose precision at large
        // positions.
        const double position = static_cast<double>(first + t) * positionScale_;
        for (int i = 0; i < half; ++i) {
            const double angle = position * inverseFrequencies_[i];
            cosines[t * half + i] = static_cast<float>(std::cos(angle));
            sines[t * half + i] = static_cast<float>(std::sin(angle));
        }
    }
}

void Rotary::apply(float* heads, int headCount, const float* cosines, const float* sines) const {
    kernels::rotatePairs(heads, headCount, pairs(), cosines, sines);
}

}  // namespace lm
