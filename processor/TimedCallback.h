#pragma once

#include <juce_events/juce_events.h>

#include <functional>

namespace vimbrel
{

// A message-thread timer that calls a function: the processor keeps one for the low-latency switch's
// poll. It stops itself on destruction like any juce::Timer.
// JUCE 7.0.5 has no juce::TimedCallback, so this is our own, with the same use.
class TimedCallback final : private juce::Timer
{
public:
    explicit TimedCallback(std::function<void()> callbackToUse) : callback(std::move(callbackToUse)) {}

    ~TimedCallback() override { stopTimer(); }

    using juce::Timer::isTimerRunning;
    using juce::Timer::startTimer;
    using juce::Timer::startTimerHz;
    using juce::Timer::stopTimer;

private:
    void timerCallback() override
    {
        if (callback)
            callback();
    }

    std::function<void()> callback;
};

} // namespace vimbrel
