/*
 * Gives out references to the objects that a controller holds through its parts pointer. Each body
 * follows parts, then the pointer to one collaborator, and dereferences both with no null check,
 * so the controller must have made that part beforehand and must outlive the reference. The second
 * include supplies the complete type behind parts, without which no body here would compile. The
 * templates in the header start from these functions and go on to the part's state or methods.
 */
#include "support/controller_probe.h"

#include "wizard/shell/controller_parts.h"

// The one test source that sees the controller's parts: each accessor hands a test the
// collaborator the controller made, which the test then asks through its own header.
namespace RezovErizo::Testing
{
// The const in the signature covers the controller alone, not what its pointers lead to. A test
// with a const controller can therefore still change the part it gets back.
Wizard::StoredArrivalsHydration& ControllerProbe::arrivalsPart (const Controller& controller) { return *controller.parts->arrivals; }
Wizard::MeasurementBundles& ControllerProbe::bundlesPart (const Controller& controller) { return *controller.parts->bundles; }
Wizard::CaptureDeletion& ControllerProbe::captureDeletionPart (const Controller& controller) { return *controller.parts->captureDeletion; }
Wizard::CaptureUpkeep& ControllerProbe::captureUpkeepPart (const Controller& controller) { return *controller.parts->captureUpkeep; }
Wizard::ClockGateRun& ControllerProbe::clockGatePart (const Controller& controller) { return *controller.parts->clockGate; }
Wizard::DesktopHostGate& ControllerProbe::desktopHostGatePart (const Controller& controller) { return *controller.parts->desktopHostGate; }
Wizard::DeviceStateTelemetry& ControllerProbe::deviceTelemetryPart (const Controller& controller) { return *controller.parts->deviceTelemetry; }
Wizard::GeoRowRemeasureShadow& ControllerProbe::geoRemeasureShadowPart (const Controller& controller) { return *controller.parts->geoRemeasureShadow; }
Wizard::GeoRowFinish& ControllerProbe::geoRowFinishPart (const Controller& controller) { return *controller.parts->geoRowFinish; }
Wizard::GeoRowRollback& ControllerProbe::geoRowRollbackPart (const Controller& controller) { return *controller.parts->geoRowRollback; }
Wizard::GeoRowTakeCommit& ControllerProbe::geoRowTakeCommitPart (const Controller& controller) { return *controller.parts->geoRowTakeCommit; }
Wizard::ImportedPositionsRebuild& ControllerProbe::importedPositionsPart (const Controller& controller) { return *controller.parts->importedPositions; }
// JobSubmission holds the job's state and its monitoring(), while JobMonitor below does the pushes
// to the page. The header's jobMonitoring goes through this one and its pushJobUpdate through the
// other.
Wizard::JobSubmission& ControllerProbe::jobPart (const Controller& controller) { return *controller.parts->job; }
Wizard::JobMonitor& ControllerProbe::jobMonitorPart (const Controller& controller) { return *controller.parts->jobMonitor; }
Wizard::MeasurementLibrary& ControllerProbe::libraryPart (const Controller& controller) { return *controller.parts->library; }
Wizard::LiveLocalization& ControllerProbe::liveLocatePart (const Controller& controller) { return *controller.parts->liveLocate; }
Wizard::LoopbackEngineSetup& ControllerProbe::loopbackEnginePart (const Controller& controller) { return *controller.parts->loopbackEngine; }
Wizard::DeviceLossReports& ControllerProbe::lossReportsPart (const Controller& controller) { return *controller.parts->lossReports; }
Wizard::LostDeviceReopen& ControllerProbe::lostDeviceReopenPart (const Controller& controller) { return *controller.parts->lostDeviceReopen; }
Wizard::MicCalibrationFiles& ControllerProbe::micCalFilesPart (const Controller& controller) { return *controller.parts->micCalFiles; }
Wizard::MicrophoneInput& ControllerProbe::microphoneInputPart (const Controller& controller) { return *controller.parts->microphoneInput; }
Wizard::PageNavigator& ControllerProbe::navigatorPart (const Controller& controller) { return *controller.parts->navigator; }
Wizard::PositionCompletion& ControllerProbe::positionCompletionPart (const Controller& controller) { return *controller.parts->positionCompletion; }
// Not the same as sessionRatePart: the reacquire's target rate is asked of this part, the rate
// snapshot and the rate pushes of the other.
Wizard::RatePanel& ControllerProbe::ratePanelPart (const Controller& controller) { return *controller.parts->ratePanel; }
Wizard::ResumeAdoption& ControllerProbe::resumeAdoptionPart (const Controller& controller) { return *controller.parts->resumeAdoption; }
Wizard::ResumeFlow& ControllerProbe::resumeFlowPart (const Controller& controller) { return *controller.parts->resumeFlow; }
Wizard::SensitivityTest& ControllerProbe::sensitivityTestPart (const Controller& controller) { return *controller.parts->sensitivityTest; }
Wizard::SessionFiles& ControllerProbe::sessionFilesPart (const Controller& controller) { return *controller.parts->sessionFiles; }
Wizard::SessionRateInfo& ControllerProbe::sessionRatePart (const Controller& controller) { return *controller.parts->sessionRate; }
Wizard::SessionUpload& ControllerProbe::sessionUploadPart (const Controller& controller) { return *controller.parts->sessionUpload; }
Wizard::WizardSignIn& ControllerProbe::signInPart (const Controller& controller) { return *controller.parts->signIn; }
// The probe also starts stored measurement reads and flushes pending sidecars through this part,
// not only removals.
Wizard::SpeakerRemoval& ControllerProbe::speakerRemovalPart (const Controller& controller) { return *controller.parts->speakerRemoval; }
Wizard::StartOffsetMeasurement& ControllerProbe::startOffsetMeasurementPart (const Controller& controller) { return *controller.parts->startOffsetMeasurement; }
Wizard::StreamWatch& ControllerProbe::streamWatchPart (const Controller& controller) { return *controller.parts->streamWatch; }
// The commit of the listening channels. The nearfield rows have their own in geoRowTakeCommitPart,
// and the two are unrelated types, so a mix-up shows at compile time.
Wizard::ListeningTakeCommit& ControllerProbe::takeCommitPart (const Controller& controller) { return *controller.parts->takeCommit; }
// A new part takes three matching edits: the forward declaration and the static declaration in the
// header, and the definition here. A forgotten definition shows only at link time, once something
// calls it.
Wizard::TimingReferences& ControllerProbe::timingReferencesPart (const Controller& controller) { return *controller.parts->timingReferences; }
} // namespace RezovErizo::Testing
