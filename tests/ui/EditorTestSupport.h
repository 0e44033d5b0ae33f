#pragma once

#include "UiTestSupport.h"

#include "ui/Choice.h"
#include "ui/Knob.h"
#include "ui/Readout.h"
#include "ui/Switch.h"
#include "ui/VimbrelEditor.h"

#include <functional>
#include <memory>
#include <vector>

namespace vimbrel::ui::test
{
// A processor with its editor, made the way the application window makes it.
class EditorTest : public ProcessorTest
{
protected:
    std::unique_ptr<VimbrelEditor> editor{makeEditor()};

    std::unique_ptr<VimbrelEditor> makeEditor()
    {
        auto* made = processor.createEditor();
        auto* own = dynamic_cast<VimbrelEditor*>(made);
        if (own == nullptr)
            delete made;
        return std::unique_ptr<VimbrelEditor>(own);
    }

    Section& section(const juce::String& title)
    {
        for (auto& s : editor->sections)
            if (s->title == title)
                return *s;
        ADD_FAILURE() << "no section " << title;
        return *editor->sections.front();
    }

    // Clicks a section's settings button as the mouse would: the click arrives as a message.
    void clickSettings(const juce::String& title)
    {
        section(title).settingsButton.triggerClick();
        juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
    }
};

// Records the areas a component asks to repaint instead of passing them on to its parent.
struct RepaintRecorder : juce::CachedComponentImage
{
    std::vector<juce::Rectangle<int>> areas;
    int wholeRepaints = 0;

    void paint(juce::Graphics&) override {}
    bool invalidateAll() override
    {
        ++wholeRepaints;
        return false;
    }
    bool invalidate(const juce::Rectangle<int>& area) override
    {
        areas.push_back(area);
        return false;
    }
    void releaseResources() override {}

    // Installs a recorder on a component, which owns it from then on.
    static RepaintRecorder& on(juce::Component& component)
    {
        auto* recorder = new RepaintRecorder;
        component.setCachedComponentImage(recorder);
        // Installing it repaints the component once.
        recorder->wholeRepaints = 0;
        recorder->areas.clear();
        return *recorder;
    }
};

// One readable state per bound widget (41 controls and 11 power buttons), to see which widget a
// parameter change moves.
struct WidgetProbe
{
    juce::String name;
    std::function<juce::String()> read;
};

inline std::vector<WidgetProbe> probeWidgets(VimbrelEditor& editor)
{
    std::vector<WidgetProbe> probes;
    auto addRow = [&probes](ControlRow& row, const juce::String& where)
    {
        for (auto& control : row.controls)
        {
            auto* c = control.get();
            const auto name = where + "/" + c->label;
            if (auto* knob = dynamic_cast<Knob*>(c))
                probes.push_back({name, [knob] { return juce::String(knob->slider.getValue()); }});
            else if (auto* choice = dynamic_cast<Choice*>(c))
                probes.push_back({name, [choice] { return juce::String(choice->box.getSelectedId()); }});
            else if (auto* toggle = dynamic_cast<Switch*>(c))
                probes.push_back(
                    {name, [toggle] { return juce::String(int(toggle->button.getToggleState())); }});
            else if (auto* readout = dynamic_cast<Readout*>(c))
                probes.push_back({name, [readout] { return readout->text; }});
            else
                ADD_FAILURE() << "unknown control " << name;
        }
    };
    addRow(editor.inputRow, "input");
    addRow(editor.outputRow, "output");
    for (auto& s : editor.sections)
    {
        addRow(s->main, s->title);
        addRow(s->settings, s->title + " settings");
        auto* power = &s->power;
        probes.push_back(
            {s->title + "/power", [power] { return juce::String(int(power->getToggleState())); }});
    }
    return probes;
}
} // namespace vimbrel::ui::test
