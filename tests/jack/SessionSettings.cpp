// Writes and checks the standalone application's settings file for the audio-device test, with the same
// JUCE classes the application shell reads and writes it with: "audioSetup" selects JACK's "system"
// client for input and output, "shouldMuteInput" is off, and "filterState" holds the processor's own
// saved state with the given parameters set.
//
//   vimbrel_session_settings write FILE RATE [ID=VALUE ...]
//       writes FILE and prints the latency in samples that the processor reports at RATE for that state
//   vimbrel_session_settings check FILE [ID=VALUE ...]
//       passes when FILE was written back by the closing application (it holds the window position),
//       still selects JACK with the input unmuted, and its "filterState" restores every given value
#include "processor/VimbrelProcessor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace
{
using Assignments = std::vector<std::pair<juce::String, float>>;

bool parseAssignments(int argc, char** argv, int first, Assignments& assignments)
{
    for (int i = first; i < argc; ++i)
    {
        const juce::String text(argv[i]);
        if (!text.containsChar('='))
        {
            std::fprintf(stderr, "not an ID=VALUE pair: %s\n", argv[i]);
            return false;
        }
        assignments.emplace_back(text.upToFirstOccurrenceOf("=", false, false),
                                 text.fromFirstOccurrenceOf("=", false, false).getFloatValue());
    }
    return true;
}

juce::RangedAudioParameter* findParameter(vimbrel::VimbrelProcessor& processor, const juce::String& id)
{
    auto* parameter = processor.parameters.getParameter(id);
    if (parameter == nullptr)
        std::fprintf(stderr, "no parameter \"%s\"\n", id.toRawUTF8());
    return parameter;
}

std::unique_ptr<juce::PropertiesFile> openSettings(const char* path)
{
    // The shell's own options: XML, the application's name.
    juce::PropertiesFile::Options options;
    options.applicationName = "Vimbrel";
    options.filenameSuffix = ".settings";
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    return std::make_unique<juce::PropertiesFile>(juce::File::getCurrentWorkingDirectory().getChildFile(path),
                                                  options);
}

int write(const char* path, double sampleRate, const Assignments& assignments)
{
    vimbrel::VimbrelProcessor processor;
    for (const auto& [id, value] : assignments)
    {
        auto* parameter = findParameter(processor, id);
        if (parameter == nullptr)
            return 2;
        parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
    }

    juce::MemoryBlock state;
    processor.getStateInformation(state);

    juce::XmlElement audioSetup("DEVICESETUP");
    audioSetup.setAttribute("deviceType", "JACK");
    audioSetup.setAttribute("audioOutputDeviceName", "system");
    audioSetup.setAttribute("audioInputDeviceName", "system");
    audioSetup.setAttribute("audioDeviceInChans", "11");
    audioSetup.setAttribute("audioDeviceOutChans", "11");

    auto settings = openSettings(path);
    settings->setValue("audioSetup", &audioSetup);
    settings->setValue("shouldMuteInput", false);
    settings->setValue("filterState", state.toBase64Encoding());
    if (!settings->save())
    {
        std::fprintf(stderr, "could not write %s\n", path);
        return 1;
    }

    // Nothing in the chain depends on the block size.
    processor.setRateAndBufferSizeDetails(sampleRate, 256);
    processor.prepareToPlay(sampleRate, 256);
    std::printf("%d\n", processor.getLatencySamples());
    return 0;
}

int check(const char* path, const Assignments& assignments)
{
    auto settings = openSettings(path);
    int failures = 0;
    const auto fail = [&failures](const juce::String& message) {
        std::printf("settings file: %s\n", message.toRawUTF8());
        ++failures;
    };

    if (!settings->containsKey("windowX"))
        fail("no window position: the closing application did not write it");
    const auto audioSetup = settings->getXmlValue("audioSetup");
    if (audioSetup == nullptr || audioSetup->getStringAttribute("deviceType") != "JACK")
        fail("\"audioSetup\" no longer selects JACK");
    if (settings->getBoolValue("shouldMuteInput", true))
        fail("\"shouldMuteInput\" is no longer off");

    juce::MemoryBlock state;
    if (!state.fromBase64Encoding(settings->getValue("filterState")) || state.getSize() == 0)
    {
        fail("no readable \"filterState\"");
        return 1;
    }

    // Every parameter starts away from the value it should be restored to, so a value that the state
    // does not carry shows.
    vimbrel::VimbrelProcessor processor;
    for (const auto& [id, value] : assignments)
        if (auto* parameter = findParameter(processor, id))
            parameter->setValueNotifyingHost(parameter->convertTo0to1(value) > 0.5f ? 0.0f : 1.0f);
    processor.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    for (const auto& [id, value] : assignments)
    {
        auto* parameter = findParameter(processor, id);
        if (parameter == nullptr)
            return 2;
        const float restored = parameter->convertFrom0to1(parameter->getValue());
        if (std::abs(restored - value) > 1e-4f)
            fail("\"" + id + "\" is " + juce::String(restored) + " in the saved state, not " + juce::String(value));
    }
    return failures == 0 ? 0 : 1;
}
} // namespace

int main(int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    Assignments assignments;
    if (argc >= 4 && std::strcmp(argv[1], "write") == 0 && parseAssignments(argc, argv, 4, assignments))
        return write(argv[2], std::atof(argv[3]), assignments);
    if (argc >= 3 && std::strcmp(argv[1], "check") == 0 && parseAssignments(argc, argv, 3, assignments))
        return check(argv[2], assignments);
    std::fprintf(stderr, "usage: %s write FILE RATE [ID=VALUE ...] | check FILE [ID=VALUE ...]\n", argv[0]);
    return 2;
}
