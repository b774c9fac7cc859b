/* What the flows and their gates know about the run, in one record. The screens fill
   their part as the user works through them (the comment on each group says who); the
   flows only read it, apart from the flow choice itself. flowPages.pagesFor reads this
   shape. */
function freshFlowState() {
  return {
    // The flow, set by the welcome screen and the resume/fork start.
    currentFlowType: "",              // "measure", "create" or "" (a bundle ingest runs without a flow)
    measureActionMode: null,          // "new", "resume", "fork"
    measureFlowVariant: null,         // "resumeFork" when started from "Resume / Modify / Fork a Measurement"
    deferCalibrationIntent: false,    // save the run without a calibration
    finishInterruptedUpload: false,   // the flow finishes an interrupted upload

    // Audio set-up: screens 21, 3, 22, 23, 24, 25, 26 and 30.
    deviceTopology: null,             // "duplex" or "split"
    sameHardware: false,              // the two devices of a split set-up are one piece of hardware
    deviceIsAggregate: false,         // the one device is an aggregate of several (its clocks may differ)
    deviceOpen: false,                // screen 3: a device selected and open
    inputDeviceOpen: false,           // screen 22
    outputDeviceOpen: false,          // screen 23
    reselectionRateHz: 0,             // the rate a device-choice screen reopens at
    wizardUseLoopback: null,          // screen 24's choice
    loopbackChannelsAvailable: false,
    loopbackLevelDbfs: -3,            // 0, -3 or -15 dBFS
    loopbackTestRunning: false,       // screen 25's test tone
    loopbackMeters: { outputDb: -100, inputDb: -100 },
    loopbackInputChannel: -1,
    loopbackOutputChannel: -1,
    nearfieldTimingRefSkipped: false,
    leftTimingRefMeasured: false,     // screen 26
    startOffsetState: "none",         // the start-offset measurement, "none" while not in use
    startOffsetBlocking: false,       // screen 30: incomplete
    rateCheck: {                      // screen 4
      deviceReleased: false,          // released for the system's rate panel
      clockGateBlocks: false,         // the clock gate blocks recording
      reopenFailed: false,            // its failed reopen (or refusal) is shown: no Next until a check passes
      nextBlocked: false,             // the device lost, the pair's rates apart or its clocks not passed: no Next
      deviceRateHz: 0, inputRateHz: 0, outputRateHz: 0,
      sessionRateHz: 0,               // the latched session rate, 0 while none
    },
    deviceChannelCounts: { inputs: -1, outputs: -1 },
    intendedSessionRateHz: 0,
    splitDeviceListsEmpty: true,      // screens 22 and 23 have no device lists yet
    sessionHasCaptures: false,

    // Speakers: screens 5 and 27.
    speakers: [],                     // {name, type, enabled}
    speakerRemovalsPending: false,
    speakerRemovalCommitting: false,
    speakerReconcileOwed: false,      // native code could not confirm an earlier removal
    speakerProgressBeyond: false,     // the user went on from the speaker screen
    safetyNoticeAccepted: false,
    leftRightPair: { left: -1, right: -1 },
    headroomDb: -30,                  // the sweep level, dB

    // Microphone: screens 6, 7, 13 and 20.
    micPermission: "not_applicable",
    micChannel: -1,
    micLevelGatePassed: false,
    micName: "",
    micGainDb: null,                  // entered on screen 20, or carried over from a resumed measurement
    sensitivityResult: null,          // "good", "tooLow", ...
    sensitivitySnapshot: "",          // the enabled speakers at the last test, as JSON text
    checklist: [false, false, false, false],
    checklistNeedsMic: false,         // a resume or fork that checks the microphone on the checklist
    gainConfirmations: [false, false],

    // Speaker groups: screen 8.
    groups: [],                       // {name, main, main2, phantom, isLfe, support, lfeTimingRef}
    groupProblem: "",                 // why the groups do not validate ("" when they do)
    invalidGroups: [],                // indices of the groups that lack their main speaker

    // Guides: screens 9 and 19, every slide seen.
    guideSlidesViewed: { 9: false, 19: false },

    // Measurements: screens 10 and 18.
    primaryPositions: 0,
    secondaryPositions: 0,
    measurementBusy: false,           // screen 10 counts down or sweeps
    lastPositionRecordedAt: 0,        // when the last position was recorded (ms), 0 before any
    nearfieldCaptures: 0,
    nearfieldSetComplete: false,
    nearfieldPartialExitAllowed: false,
    nearfieldNeedsTimingRef: false,
    reparkOwed: false,                // a re-park of Left or the nearfield timing reference is owed
    arrivalsAsked: false,             // once per session
    resumeImportedPositionsNeeded: false,
    offlineCapture: false,            // the run takes no request to the service; its recordings become a bundle

    // Stored measurements: screens 14, 15 and 16.
    pickedMeasurement: null,          // {measurement_id, row, meta}
    resume: null,                     // {topology, missingSetup, pickDeviceAgain, pickMicAgain, requiresLoopback,
                                      //  requiresNearfieldTiming, rateCheckSkipped, name, micGainDb,
                                      //  expectedSampleRate, expectedInputCount, expectedOutputCount,
                                      //  lastMicInputChannel, calibrationsNeeded}
    resumeCalibrationRequest: 0,
    resumeCalibrations: [],           // the resumed measurement's calibrations, as the service listed them
    resumeSetUp: false,               // native code holds a resume state for this run
    forkInProgress: false,
    lastCloneIds: {},                 // original measurement id -> the id of its last clone
    measurementName: "",
    calibrationName: "",
    devOverrides: [false, false, false, false],

    // Processing: screen 12.
    processingRunning: false,

    // The hold of the desktop host.
    holdState: "none",                // "none", "pending", "busy", "complete", "failed", "cancelled"
  };
}

const flowState = freshFlowState();
