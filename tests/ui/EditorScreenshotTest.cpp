// The whole editor as the window shows it, drawer closed and open, compared with committed images.
// Rendering is JUCE's software renderer, so the images match closely on every platform; the tolerance
// allows for differences in glyph outlines and anti-aliasing of text.
//
// To record new reference images after a deliberate change of the editor's look:
//   VIMBREL_WRITE_EDITOR_REFERENCES=1 vimbrel_ui_tests --gtest_filter='EditorScreenshot*'
#include "EditorTestSupport.h"

#include <cstdlib>

using namespace vimbrel;
using namespace vimbrel::ui;
using namespace vimbrel::ui::test;

namespace
{
using EditorScreenshotTest = EditorTest;

juce::File referenceImage(const char* name)
{
    return juce::File(__FILE__).getSiblingFile("reference").getChildFile(name);
}

juce::Image screenshot(juce::Component& editor)
{
    juce::Image image(juce::Image::RGB, editor.getWidth(), editor.getHeight(), true,
                      juce::SoftwareImageType());
    juce::Graphics g(image);
    editor.paintEntireComponent(g, false);
    return image;
}

// Pixels differing by more than `strong` in a channel may cover at most `share` of the image (text
// edges), and the mean channel difference stays below `mean` steps.
::testing::AssertionResult matchesReference(const juce::Image& actual, const char* name)
{
    const auto file = referenceImage(name);
    if (std::getenv("VIMBREL_WRITE_EDITOR_REFERENCES") != nullptr)
    {
        file.deleteFile();
        juce::FileOutputStream out(file);
        juce::PNGImageFormat().writeImageToStream(actual, out);
        return ::testing::AssertionSuccess() << "written " << file.getFullPathName();
    }

    const auto expected = juce::ImageFileFormat::loadFrom(file);
    if (!expected.isValid())
        return ::testing::AssertionFailure() << "no reference image " << file.getFullPathName();
    if (expected.getBounds() != actual.getBounds())
        return ::testing::AssertionFailure() << name << ": size " << actual.getBounds().toString()
                                             << ", expected " << expected.getBounds().toString();

    constexpr int strong = 24;
    constexpr double share = 0.005;
    constexpr double mean = 0.5;

    long strongPixels = 0;
    double sum = 0.0;
    int worst = 0;
    juce::Point<int> worstAt;
    for (int y = 0; y < actual.getHeight(); ++y)
        for (int x = 0; x < actual.getWidth(); ++x)
        {
            const auto a = actual.getPixelAt(x, y);
            const auto e = expected.getPixelAt(x, y);
            const int dr = std::abs(a.getRed() - e.getRed());
            const int dg = std::abs(a.getGreen() - e.getGreen());
            const int db = std::abs(a.getBlue() - e.getBlue());
            const int d = juce::jmax(dr, dg, db);
            sum += dr + dg + db;
            strongPixels += d > strong ? 1 : 0;
            if (d > worst)
            {
                worst = d;
                worstAt = {x, y};
            }
        }

    const double pixels = double(actual.getWidth()) * actual.getHeight();
    const double meanDifference = sum / (3.0 * pixels);
    const double strongShare = double(strongPixels) / pixels;
    if (strongShare <= share && meanDifference < mean)
        return ::testing::AssertionSuccess();

    auto diffFile = juce::File::getSpecialLocation(juce::File::tempDirectory)
                        .getChildFile(juce::String("actual-") + name);
    diffFile.deleteFile();
    {
        juce::FileOutputStream out(diffFile);
        juce::PNGImageFormat().writeImageToStream(actual, out);
    }
    return ::testing::AssertionFailure()
           << name << ": " << strongPixels << " pixels differ by more than " << strong << " ("
           << strongShare * 100.0 << " %), mean difference " << meanDifference << ", worst " << worst
           << " at " << worstAt.toString() << "; the rendered image is " << diffFile.getFullPathName();
}
} // namespace

TEST_F(EditorScreenshotTest, ClosedEditorLooksAsRecorded)
{
    ASSERT_EQ(editor->getHeight(), 584);
    EXPECT_TRUE(matchesReference(screenshot(*editor), "editor-closed.png"));
}

TEST_F(EditorScreenshotTest, EditorWithTheLimitSettingsOpenLooksAsRecorded)
{
    clickSettings("Limit");
    ASSERT_EQ(editor->getHeight(), 794);
    EXPECT_TRUE(matchesReference(screenshot(*editor), "editor-limit-settings.png"));
}
