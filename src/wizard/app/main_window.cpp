/*
 * Builds the window around a controller it takes over, and turns the close button into a quit
 * request instead of deleting the window itself.
 */
#include "wizard/app/main_window.h"

#include "wizard/shell/web_wizard_controller.h"

namespace RezovErizo::Wizard
{
MainWindow::MainWindow (std::unique_ptr<WebWizardController> controller)
    : juce::DocumentWindow (title, juce::Colour (0xff15171c), juce::DocumentWindow::allButtons)
{
    setUsingNativeTitleBar (true);
    // From here the window deletes the controller; false keeps the content from resizing the
    // window.
    setContentOwned (controller.release(), false);
    setResizable (true, true);
    setResizeLimits (minimumWidth, minimumHeight, 10000, 10000);
    centreWithSize (initialWidth, initialHeight);
    setVisible (true);
}

void MainWindow::closeButtonPressed()
{
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}
} // namespace RezovErizo::Wizard
