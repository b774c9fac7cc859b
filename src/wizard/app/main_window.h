#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace RezovErizo::Wizard
{
class WebWizardController;

/** Ondrel's one window, "Velko Audio Wizard", holding the page controller as its owned
    content. Closing it asks the application to quit. Message thread only. */
class MainWindow final : public juce::DocumentWindow
{
public:
    static constexpr const char* title = "Velko Audio Wizard";
    static constexpr int initialWidth = 1100;
    static constexpr int initialHeight = 760;
    static constexpr int minimumWidth = 640;
    static constexpr int minimumHeight = 480;

    /** Takes ownership of the controller. */
    explicit MainWindow (std::unique_ptr<WebWizardController> controller);

    void closeButtonPressed() override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
};
} // namespace RezovErizo::Wizard
