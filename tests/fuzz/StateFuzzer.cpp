// Feeds arbitrary bytes to the processor's state loader. Half of the inputs are taken as they are; the
// other half are wrapped in a valid header first, so that the XML reader and the migrations are reached.
// A crash, a document read with elements nested deeper than the loader's bound, any parameter left
// non-finite or outside its range, or a saved state that does not load back to the same values, is a failure.

#include "processor/StateFormat.h"
#include "processor/VimbrelProcessor.h"
#include "tests/processor/StateTexts.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
// Made once and kept until the process ends: JUCE's own statics are torn down in an order of their own at
// exit, and a processor must not outlive them. The second one loads what the first saves.
vimbrel::VimbrelProcessor& processor(int which = 0)
{
    static auto* juce = new juce::ScopedJuceInitialiser_GUI();
    static vimbrel::VimbrelProcessor* instances[] = {new vimbrel::VimbrelProcessor(), new vimbrel::VimbrelProcessor()};
    juce::ignoreUnused(juce);
    return *instances[which];
}

// The nesting check before parsing is what keeps JUCE's recursive reader off the end of the stack.
void load(vimbrel::VimbrelProcessor& p, const void* data, int size)
{
    if (auto xml = vimbrel::state::read(data, size, p.parameters.state.getType()))
        if (vimbrel::testing::levels(*xml) > vimbrel::state::maxNesting)
        {
            std::fprintf(stderr, "a document %d levels deep was read\n", vimbrel::testing::levels(*xml));
            std::abort();
        }
    p.setStateInformation(data, size);
}

// Whatever the processor saves loads, into another processor, to the same values.
void checkSavedState(vimbrel::VimbrelProcessor& p, vimbrel::VimbrelProcessor& other)
{
    juce::MemoryBlock saved;
    p.getStateInformation(saved);
    if (vimbrel::state::read(saved.getData(), static_cast<int>(saved.getSize()), p.parameters.state.getType()) == nullptr)
    {
        std::fprintf(stderr, "the saved state (%zu bytes) does not load\n", saved.getSize());
        std::abort();
    }
    other.setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    for (auto* parameter : p.getParameters())
    {
        const auto id = static_cast<juce::RangedAudioParameter*>(parameter)->getParameterID();
        if (parameter->getValue() != other.parameters.getParameter(id)->getValue())
        {
            std::fprintf(stderr, "parameter %s saved at %g loads as %g\n", id.toRawUTF8(),
                         static_cast<double>(parameter->getValue()),
                         static_cast<double>(other.parameters.getParameter(id)->getValue()));
            std::abort();
        }
    }
}

void check(vimbrel::VimbrelProcessor& p)
{
    for (auto* parameter : p.getParameters())
    {
        auto* ranged = static_cast<juce::RangedAudioParameter*>(parameter);
        const float normalised = ranged->getValue();
        const float raw = p.parameters.getRawParameterValue(ranged->getParameterID())->load();
        const auto& range = ranged->getNormalisableRange();
        if (!std::isfinite(normalised) || normalised < 0.0f || normalised > 1.0f || !std::isfinite(raw) ||
            raw < range.start || raw > range.end)
        {
            std::fprintf(stderr, "parameter %s left at %g (normalised %g)\n",
                         ranged->getParameterID().toRawUTF8(), static_cast<double>(raw),
                         static_cast<double>(normalised));
            std::abort();
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto& p = processor();
    if (size > 0 && (data[0] & 1) != 0)
    {
        std::vector<std::uint8_t> wrapped(size + 8, 0);
        const std::uint32_t magic = 0x21324356;
        const auto length = static_cast<std::uint32_t>(size - 1);
        std::memcpy(wrapped.data(), &magic, 4);
        std::memcpy(wrapped.data() + 4, &length, 4);
        std::memcpy(wrapped.data() + 8, data + 1, size - 1);
        load(p, wrapped.data(), static_cast<int>(wrapped.size()));
    }
    else
    {
        load(p, data, static_cast<int>(size));
    }
    check(p);
    checkSavedState(p, processor(1));
    return 0;
}
